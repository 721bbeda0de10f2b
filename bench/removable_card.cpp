// Runs a command with a loop device shown as a removable card, the way the flash helper's tests
// show it (a private mount namespace of this process, the device's sysfs "removable" attribute
// reading 1), so that a benchmark script can run the real helper onto it.
// Usage: bench_removable_card_tool LOOP_DEVICE COMMAND [ARGS...]
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform_testing/loop_device.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LOOP_DEVICE COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  struct stat st {};
  if (::stat(argv[1], &st) != 0 || !S_ISBLK(st.st_mode)) {
    std::fprintf(stderr, "%s is not a block device\n", argv[1]);
    return 1;
  }
  std::string why;
  if (!platform::testing::present_as_removable(st.st_rdev, &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  ::execvp(argv[2], argv + 2);
  std::perror(argv[2]);
  return 127;
}
