// GUI mode of the executable: load the GUI module from beside the executable and hand it the
// process. The module is looked for only relative to the running executable, never through
// PATH, LD_LIBRARY_PATH or the current directory.
#pragma once

#include <filesystem>
#include <vector>

namespace velmora_flasher::launcher {

// Where the module may be, in the order tried: beside the executable (build tree), then
// ../lib/velmora-flasher/ (installed layout). `executable` is the executable's absolute path.
std::vector<std::filesystem::path> gui_module_candidates(const std::filesystem::path& executable);

// Loads the module and runs its entry; returns the entry's exit code, or 101 with a line on
// standard error when the module cannot be found or loaded.
int run_gui_module(int argc, char** argv);

}  // namespace velmora_flasher::launcher
