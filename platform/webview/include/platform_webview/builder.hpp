// Building and running an application:
//
//   Builder b;
//   b.plugin(std::make_shared<OpenerPlugin>());
//   b.manage(std::make_shared<MyState>());
//   b.setup([](App& app) -> platform::Status { ...; return {}; });
//   b.on_window_event([](const Window& w, WindowEvent& e) { ... });
//   b.invoke_handler([](const AppHandle& app, CommandCall& call) { ...; return true; });
//   auto app = std::move(b).build(std::move(context));   // on the main thread
//   int code = app->run();
//
// run() creates the context's windows once the event loop is ready, then calls the setup
// hook, then dispatches window events and command calls until exit() or until the last
// window has closed (exit code 0).
#pragma once

#include <functional>
#include <memory>
#include <typeindex>
#include <vector>

#include "platform_core/result.hpp"
#include "platform_webview/app_handle.hpp"
#include "platform_webview/context.hpp"
#include "platform_webview/plugin.hpp"
#include "platform_webview/responder.hpp"
#include "platform_webview/window.hpp"

namespace platform::webview {

class App;

using SetupHook = std::function<platform::Status(App&)>;
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(std::shared_ptr<Plugin> plugin);  // initialised in the order added
  template <typename T>
  Builder& manage(std::shared_ptr<T> state) {
    return manage_erased(typeid(T), std::shared_ptr<void>(std::move(state)));
  }
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(CommandHandler handler);

  // Initialises GTK and the plugins. Must run on the thread that will call App::run().
  // Fails when no display can be opened or a plugin fails to initialise.
  platform::Result<App> build(Context context) &&;

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> state);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

class App {
 public:
  explicit App(std::shared_ptr<detail::Core> core);
  const AppHandle& handle() const { return handle_; }
  // Runs the event loop on the calling (main) thread; returns the exit code. A failure to
  // create a configured window or a failing setup hook ends the process with
  // "Failed to setup app: <cause>" and exit code 101.
  int run();

 private:
  AppHandle handle_;
};

}  // namespace platform::webview
