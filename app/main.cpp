// Entry point of velmora-flasher.
#include <cstdio>

int main() {
  std::puts("velmora-flasher");
  return 0;
}
