// A tag only has to differ from the last few the board saw, so a per-thread xoshiro-class
// generator is plenty; it keeps commands free of locks and system calls.
#include "rockchip_usb/tag.hpp"

#include <random>

namespace rockchip_usb {
namespace {

std::uint64_t seed_from_system() {
  try {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  } catch (...) {
    // No random source: a fixed seed still gives distinct tags within the thread.
    return 0x9E3779B97F4A7C15ull;
  }
}

}  // namespace

std::uint32_t next_tag() {
  thread_local std::mt19937_64 generator(seed_from_system());
  return static_cast<std::uint32_t>(generator() >> 32);
}

}  // namespace rockchip_usb
