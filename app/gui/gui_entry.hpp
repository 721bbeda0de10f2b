// The one symbol that the GUI module exports, and its type: the executable looks it up by this
// name after loading the module, so both sides take them from here.
#pragma once

namespace velmora_flasher::gui {

// Runs the GUI start-up with the process's arguments and returns the process's exit code.
using GuiEntry = int(int argc, char** argv);

inline constexpr const char* kGuiEntrySymbol = "velmora_flasher_gui_main";

// The module's file name, beside the executable or in ../lib/velmora-flasher/.
inline constexpr const char* kGuiModuleFileName = "velmora-flasher-gui.so";

}  // namespace velmora_flasher::gui
