// GUI mode of the executable: load the GUI module that is embedded in the executable and hand
// it the process. The module is never looked for on disk, so an update that replaces the one
// executable file replaces the GUI with it, and no file beside it can stand in for the GUI.
#pragma once

namespace velmora_flasher::launcher {

// Loads the embedded module and runs its entry; returns the entry's exit code, or 101 with a
// line on standard error when the module cannot be loaded.
int run_gui_module(int argc, char** argv);

}  // namespace velmora_flasher::launcher
