// What the command bodies get from the running application, behind one small interface so
// that the dispatcher and its bodies run in tests without a window.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <typeindex>

#include <asio/awaitable.hpp>

#include "platform_webview/app_handle.hpp"
#include "platform_core/result.hpp"
#include "settings/settings_store.hpp"
#include "telemetry/telemetry_context.hpp"

namespace velmora_flasher::dispatcher {

class CommandHost {
 public:
  virtual ~CommandHost() = default;

  // Starts a task on the shared task run time; the dispatcher drops it and never waits.
  virtual void spawn(std::function<void()> task) const = 0;
  // Starts a coroutine on the same run time; nobody waits for it either.
  virtual void spawn_coroutine(asio::awaitable<void> work) const = 0;

  // A managed state of the application by its type; null when it is not registered.
  template <typename T>
  T* state() const {
    return static_cast<T*>(find_state(typeid(T)));
  }
  virtual void* find_state(std::type_index type) const = 0;

  // The running application (events, windows, plugins, managed states); null where the
  // commands run without one.
  virtual const platform::webview::AppHandle* app() const = 0;

  // The settings store in the application's configuration directory.
  virtual settings::SettingsStore settings_store() const = 0;

  // Where telemetry events go and how a sender run starts.
  virtual telemetry::TelemetryContext telemetry() const = 0;

  // Shows a file in the desktop's file manager (its folder, with the file selected).
  virtual platform::Status reveal_file(const std::filesystem::path& file) const = 0;
};

// The host of the GUI process: everything goes through the application's handle.
class ApplicationHost final : public CommandHost {
 public:
  explicit ApplicationHost(platform::webview::AppHandle app) : app_(std::move(app)) {}

  void spawn(std::function<void()> task) const override;
  void spawn_coroutine(asio::awaitable<void> work) const override;
  void* find_state(std::type_index type) const override;
  const platform::webview::AppHandle* app() const override { return &app_; }
  settings::SettingsStore settings_store() const override;
  telemetry::TelemetryContext telemetry() const override;
  platform::Status reveal_file(const std::filesystem::path& file) const override;

 private:
  platform::webview::AppHandle app_;
};

}  // namespace velmora_flasher::dispatcher
