// Runs one of the system tools the helper calls (umount, partprobe, eject) with one argument,
// its output discarded and its exit status ignored.
#pragma once

#include <string>

namespace flasher_ops::helper {

void run_quietly(const std::string& program, const std::string& argument);

}  // namespace flasher_ops::helper
