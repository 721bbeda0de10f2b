// The GUI module's bytes, built into the executable's read-only data. Helper mode never reads
// them, so their pages stay on disk; GUI mode loads the module from them.
#pragma once

#include <cstddef>
#include <span>

namespace velmora_flasher::launcher {

// The stripped shared object that holds the GUI, as built alongside this executable.
std::span<const std::byte> embedded_gui_module();

}  // namespace velmora_flasher::launcher
