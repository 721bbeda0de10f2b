// The managed state of the tray: whether the icon is present.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace velmora_flasher::background {

struct Tray {
  std::atomic<bool> present{false};
  // The indicator libraries probed, in order; tests name missing ones.
  std::vector<std::string> libraries{"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
};

}  // namespace velmora_flasher::background
