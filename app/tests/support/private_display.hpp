// Window tests need an X server: without one, the test process runs itself again, with the
// same arguments, inside a private one.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform_webview/plugins/process.hpp"

namespace velmora_flasher::testing {

inline void ensure_display() {
  const char* display = std::getenv("DISPLAY");
  if (display && *display) return;
  std::vector<std::string> args = platform::webview::ProcessPlugin::own_arguments();
  std::string helper = VELMORA_SOURCE_DIR "/platform/webview/tests/with-xvfb";
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv{helper.data(), self.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(helper.c_str(), argv.data());
  FAIL() << "cannot start " << helper;
}

}  // namespace velmora_flasher::testing
