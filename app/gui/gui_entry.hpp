// The one symbol that the GUI module exports, and its type: the executable looks it up by this
// name after loading the module, so both sides take them from here.
#pragma once

namespace velmora_flasher::gui {

// Runs the GUI start-up with the process's arguments and returns the process's exit code.
using GuiEntry = int(int argc, char** argv);

inline constexpr const char* kGuiEntrySymbol = "velmora_flasher_gui_main";

// The name of the in-memory file the executable loads its embedded module from, as it shows
// in /proc/<pid>/maps.
inline constexpr const char* kGuiModuleMemoryName = "velmora-flasher-gui";

}  // namespace velmora_flasher::gui
