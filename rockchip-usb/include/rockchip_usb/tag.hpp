// Command tags: uniformly random 32-bit values from a fast generator of each thread, seeded
// once per thread from the system's random source.
#pragma once

#include <cstdint>

namespace rockchip_usb {

std::uint32_t next_tag();

}  // namespace rockchip_usb
