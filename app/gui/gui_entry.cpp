// The entry of the GUI module: the whole GUI (window layer, front-end assets, commands) lives in
// this module so that the flash helper, which shares the executable, never maps GTK or WebKit.
#include "gui/gui_entry.hpp"

#include <cstdio>
#include <exception>
#include <type_traits>

#include "startup/startup.hpp"

extern "C" __attribute__((visibility("default"))) int velmora_flasher_gui_main(int argc, char** argv) {
  // Nothing thrown crosses into the executable: it only knows this function's C signature.
  try {
    return velmora_flasher::startup::run_gui(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "The application failed to start: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "The application failed to start\n");
  }
  std::fflush(nullptr);
  return 101;
}

// The executable calls the entry through GuiEntry, so the two must not drift apart.
static_assert(std::is_same_v<decltype(velmora_flasher_gui_main), velmora_flasher::gui::GuiEntry>);
