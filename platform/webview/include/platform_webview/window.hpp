// Windows: their configuration, their events, and a thread-safe handle to one of them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform_core/result.hpp"

namespace platform::webview {

struct WindowConfig {
  std::string label;
  std::string title;
  // An application page ("index.html", served from the embedded assets on the app scheme), or
  // an absolute http(s) URL of an outside page. Outside pages get no command channel and no
  // events, and share nothing with the application's pages.
  std::string url = "index.html";
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool resizable = true;
  bool dark = false;      // prefer the dark variant of the GTK theme
  bool visible = true;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused, Resized };
  Kind kind;
  // Only meaningful for CloseRequested: keeps the window open.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  int width = 0;   // current size of the window's content, logical pixels
  int height = 0;
  std::string uri; // what the window's webview shows
};

namespace detail { struct Core; }
class AppHandle;

// A handle to a window by label. Operations from another thread are carried out on the main
// thread (the caller waits for them); they fail with a message when the window is gone.
class Window {
 public:
  Window(std::shared_ptr<detail::Core> core, std::string label);
  const std::string& label() const { return label_; }
  AppHandle app() const;  // the application the window belongs to

  platform::Status show() const;
  platform::Status hide() const;
  platform::Status minimize() const;
  platform::Status unminimize() const;
  platform::Status set_focus() const;
  platform::Status close() const;   // asks to close, as the window manager's close button does
  platform::Status destroy() const; // closes without a close request
  platform::Status set_title(std::string title) const;
  platform::Result<WindowState> state() const;
  // Runs a script in the window's top frame; the result is dropped. For tests and tools.
  platform::Status eval(std::string script) const;

 private:
  std::shared_ptr<detail::Core> core_;
  std::string label_;
};

}  // namespace platform::webview
