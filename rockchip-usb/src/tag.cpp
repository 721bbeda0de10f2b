// A tag only lets a status block be matched with its own command, so it needs no cryptographic
// strength: a Mersenne Twister (std::mt19937_64) per thread, seeded once from the system's
// random source, keeps commands free of locks and, after the first, of system calls. Tags are
// drawn at random, not counted, so two commands can now and then get the same one; the status
// check compares a status only with the command just sent.
#include "rockchip_usb/tag.hpp"

#include <random>

namespace rockchip_usb {
namespace {

std::uint64_t seed_from_system() {
  try {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  } catch (...) {
    // No random source: every thread then draws the same fixed sequence, which the status check
    // does not mind.
    return 0x9E3779B97F4A7C15ull;
  }
}

}  // namespace

std::uint32_t next_tag() {
  thread_local std::mt19937_64 generator(seed_from_system());
  return static_cast<std::uint32_t>(generator() >> 32);
}

}  // namespace rockchip_usb
