// Entry point of velmora-flasher.
#include <cstdio>

#include <flasher_ops/helper/flash_helper.hpp>
#include <flasher_ops/helper/helper_args.hpp>

int main(int argc, char** argv) {
  // Helper mode is chosen before anything of the GUI exists.
  if (flasher_ops::helper::is_flash_helper_invocation(argc, argv)) {
    return flasher_ops::helper::run_flash_helper(argc, argv);
  }
  std::puts("velmora-flasher");
  return 0;
}
