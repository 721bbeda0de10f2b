// Loading the GUI module. The first candidate that exists is the one loaded: a broken module
// beside the executable is reported, not silently replaced by another one found further away.
#include "launcher/gui_loader.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <system_error>

#include "gui/gui_entry.hpp"

namespace velmora_flasher::launcher {
namespace fs = std::filesystem;
namespace {

// The exit code of a start-up that fails before the GUI exists.
constexpr int kStartFailed = 101;

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  return kStartFailed;
}

}  // namespace

std::vector<fs::path> gui_module_candidates(const fs::path& executable) {
  const fs::path dir = executable.parent_path();
  return {dir / gui::kGuiModuleFileName,
          (dir / ".." / "lib" / "velmora-flasher" / gui::kGuiModuleFileName).lexically_normal()};
}

int run_gui_module(int argc, char** argv) {
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !executable.is_absolute()) {
    return fail("Failed to start the application: cannot find the running executable: " +
                (ec ? ec.message() : executable.string()));
  }
  const auto candidates = gui_module_candidates(executable);
  for (const auto& module : candidates) {
    if (!fs::exists(module, ec)) continue;
    // RTLD_LOCAL keeps the module's symbols out of the global scope; the path holds a slash,
    // so the loader takes it as it is and searches nowhere.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      return fail("Failed to start the application: cannot load " + module.string() + ": " +
                  (why ? why : "unknown error"));
    }
    // Never unloaded: the GUI's threads and exit handlers live in it until the process ends.
    auto* entry = reinterpret_cast<gui::GuiEntry*>(::dlsym(handle, gui::kGuiEntrySymbol));
    if (entry == nullptr) {
      return fail("Failed to start the application: " + module.string() + " has no entry " +
                  gui::kGuiEntrySymbol);
    }
    return entry(argc, argv);
  }
  return fail("Failed to start the application: the GUI module " + std::string(gui::kGuiModuleFileName) +
              " is neither in " + candidates[0].parent_path().string() + " nor in " +
              candidates[1].parent_path().string());
}

}  // namespace velmora_flasher::launcher
