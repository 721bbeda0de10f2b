// The application's shared core. Fields marked "main thread" are only touched there; the
// rest is fixed once the application is built or guarded by `mutex`.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "platform_webview/builder.hpp"

namespace platform::webview::detail {

inline constexpr const char* kAppScheme = "velmora";
inline constexpr const char* kAppOrigin = "velmora://localhost";
inline constexpr const char* kMessageHandler = "velmora";

struct Listener {
  std::string event;
  std::int64_t handler = 0;  // the page's callback id
};

struct WindowRecord {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool app_page = false;   // shows the application's own pages (app scheme)
  bool channel = false;    // has the command channel and receives events
  std::uint64_t generation = 0;  // bumped on every committed load; stale replies are dropped
  std::map<std::int64_t, Listener> listeners;
  std::int64_t next_listener = 1;
  gint64 last_crash_us = 0;  // monotonic time of the last web process crash
  int recent_crashes = 0;
  std::shared_ptr<Core> core;  // for the GTK callbacks
};

struct Core : std::enable_shared_from_this<Core> {
  Context context;
  std::vector<std::shared_ptr<Plugin>> plugins;
  std::map<std::type_index, std::shared_ptr<void>> states;
  SetupHook setup;
  WindowEventHandler window_events;
  CommandHandler commands;
  std::string token;  // shared by the channel's user script and the message handler

  WebKitWebContext* app_web = nullptr;      // serves the app scheme (main thread)
  WebKitWebContext* outside_web = nullptr;  // for outside pages, created on demand

  std::vector<std::unique_ptr<WindowRecord>> windows;  // main thread
  std::mutex mutex;
  std::vector<std::string> labels;  // copy of the labels, for lookups from any thread
  std::atomic<int> exit_code{0};
  std::atomic<bool> running{false};
  std::atomic<bool> ended{false};

  WindowRecord* find(std::string_view label);  // main thread
  void sync_labels();                          // main thread
};

// Creates the GTK window and webview; main thread.
platform::Result<WindowRecord*> open_window(const std::shared_ptr<Core>& core,
                                            const WindowConfig& config);
void register_app_scheme(const std::shared_ptr<Core>& core);
std::string channel_script(const std::string& token);
void on_script_message(const std::shared_ptr<Core>& core, WindowRecord& record,
                       const std::string& text);
void deliver_to_page(const std::shared_ptr<Core>& core, const std::string& label,
                     std::uint64_t generation, const std::string& message_json);
void deliver_event(const std::shared_ptr<Core>& core, const std::string& event,
                   const std::string& payload_json);
void deliver_callback(const std::shared_ptr<Core>& core, const std::string& label,
                      std::int64_t callback, const std::string& message_json);
void quit_loop(Core& core, int code);
// JSON text safe to embed in a script (ASCII only, invalid UTF-8 replaced).
std::string script_json(const nlohmann::ordered_json& value);

}  // namespace platform::webview::detail
