// The thread-safe handle to a running application: events, windows, exit, per-user paths,
// managed state, plugins and tasks. Copies are cheap and share one application.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform_core/result.hpp"
#include "platform_webview/context.hpp"
#include "platform_webview/window.hpp"

namespace platform::webview {

class Plugin;

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::Core> core);

  // Delivers `payload` under `event` to every listener in the application's own pages, in the
  // order of the emit calls. Outside pages never receive events.
  platform::Status emit(std::string_view event, nlohmann::ordered_json payload) const;

  // Sends `message` to the callback a page registered with registerCallback() (for example a
  // progress channel), in the window `window`. Dropped when that page is gone.
  platform::Status call_page_callback(std::string_view window, std::int64_t callback,
                                      nlohmann::ordered_json message) const;

  std::optional<Window> window(std::string_view label) const;
  std::vector<Window> windows() const;
  // Creates a window at run time (for outside pages, such as a device's dashboard). Fails
  // when a window with that label exists.
  platform::Result<Window> create_window(WindowConfig config) const;

  // Ends the event loop; App::run() then returns `code`.
  void exit(int code) const;

  const Context& context() const;

  // Per-user directories named after the application identifier:
  // $XDG_CONFIG_HOME/<id> (else ~/.config/<id>), $XDG_DATA_HOME/<id> (else ~/.local/share/<id>),
  // $XDG_CACHE_HOME/<id> (else ~/.cache/<id>). They are not created here.
  platform::Result<std::filesystem::path> config_dir() const;
  platform::Result<std::filesystem::path> data_dir() const;
  platform::Result<std::filesystem::path> cache_dir() const;

  // Managed state registered with Builder::manage<T>(). state<T>() aborts when T was never
  // registered: that is a wiring fault of the program, not a run-time condition.
  template <typename T>
  T& state() const {
    return *static_cast<T*>(state_or_abort(typeid(T)));
  }
  template <typename T>
  T* try_state() const {
    return static_cast<T*>(find_state(typeid(T)));
  }
  // The same look-up by the state's type, for code that holds only a type index.
  void* find_state(std::type_index type) const;

  template <typename P>
  P* plugin() const {
    for (const auto& p : plugins()) {
      if (auto* found = dynamic_cast<P*>(p.get())) return found;
    }
    return nullptr;
  }

  void spawn(std::function<void()> task) const;           // on the async workers
  void spawn_blocking(std::function<void()> task) const;  // on the blocking pool
  void run_on_main(std::function<void()> work) const;     // post to the main thread

  const std::shared_ptr<detail::Core>& core() const { return core_; }

 private:
  void* state_or_abort(std::type_index type) const;
  const std::vector<std::shared_ptr<Plugin>>& plugins() const;

  std::shared_ptr<detail::Core> core_;
};

}  // namespace platform::webview
