// Builder, App and AppHandle: assembling the application and running its event loop.
#include "platform_webview/builder.hpp"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "core.hpp"
#include "main_queue_control.hpp"
#include "platform_core/try.hpp"
#include "platform_webview/runtime.hpp"
#include "runtime_control.hpp"

namespace platform::webview {

using detail::Core;

// Collects the application's parts, moves them into one shared Core, and runs the GTK loop around
// it. The builder's setters only store values; build() prepares GTK, the main thread, the Core and
// the app scheme before it initialises the plugins. run() then opens the configured windows and
// calls the setup hook from inside the loop. Once the loop ends it tears down windows, main queue
// and worker threads in that order. AppHandle methods reach the same Core, and those that touch
// pages go through the main-thread queue.
struct Builder::Parts {
  std::vector<std::shared_ptr<Plugin>> plugins;
  std::map<std::type_index, std::shared_ptr<void>> states;
  SetupHook setup;
  WindowEventHandler window_events;
  CommandHandler commands;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
// Defaulted here, where Parts is complete, because unique_ptr needs the full type to delete it.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

// Order matters: plugins are initialised in the order added, and of two with the same name only
// the first receives page calls.
Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
// One state per type: registering a type again replaces the earlier object.
Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  parts_->states[type] = std::move(state);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_->window_events = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_->commands = std::move(handler);
  return *this;
}

namespace {

// Draws 24 random bytes and writes each as two hex digits (10 becomes "0a"), giving 48 characters
// that need no escaping inside a script string.
platform::Result<std::string> random_token() {
  unsigned char bytes[24];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it already has.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::fail("Failed to read the system's random source");
    }
    got += static_cast<std::size_t>(n);
  }
  std::string token;
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

void set_default_icon(const Icon& icon) {
  // The pixels must be tightly packed RGBA, so a 32 by 32 icon needs exactly 4,096 bytes; on any
  // other size the default icon is left unset, as a wrong length would let GdkPixbuf read past the
  // data.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
}

}  // namespace

// Consumes the builder: its parts are moved out, so it cannot be built from again. A failure at
// any step returns an error instead of an App.
platform::Result<App> Builder::build(Context context) && {
  if (!gtk_init_check(nullptr, nullptr)) {
    return platform::fail("Failed to initialise GTK: cannot open the display");
  }
  detail::claim_main_thread();
  auto core = std::make_shared<Core>();
  auto token = TRY(random_token());
  core->token = std::move(token);
  core->context = std::move(context);
  core->plugins = std::move(parts_->plugins);
  core->states = std::move(parts_->states);
  core->setup = std::move(parts_->setup);
  core->window_events = std::move(parts_->window_events);
  core->commands = std::move(parts_->commands);
  if (core->context.default_window_icon) set_default_icon(*core->context.default_window_icon);
  detail::register_app_scheme(core);
  AppHandle handle(core);
  // Plugins come last because initialize() receives a handle to the Core, whose context, states
  // and handlers must already be in place. The first failure stops the rest.
  for (const auto& plugin : core->plugins) {
    if (auto status = plugin->initialize(handle); !status) {
      return platform::fail(fmt::format("Failed to initialise the {} plugin", plugin->name()),
                            status.error());
    }
  }
  return App(core);
}

App::App(std::shared_ptr<Core> core) : handle_(std::move(core)) {}

namespace {

[[noreturn]] void fatal_setup(const std::string& cause) {
  std::fprintf(stderr, "Failed to setup app: %s\n", cause.c_str());
  std::fflush(nullptr);
  // Leaves without running destructors or exit handlers, which is why the streams are flushed by
  // hand just before.
  std::_Exit(101);
}

struct StartData {
  std::shared_ptr<Core> core;
  App* app;
};

// Runs once, as an idle callback inside the loop. Windows open before the setup hook so that the
// hook can already look them up.
gboolean start_windows(gpointer data) {
  auto* start = static_cast<StartData*>(data);
  auto core = start->core;
  for (const auto& config : core->context.windows) {
    auto opened = detail::open_window(core, config);
    if (!opened) fatal_setup(opened.error());
  }
  if (core->setup) {
    platform::Status status;
    // An exception must not travel up through GLib's C code, so it is turned into a failed status
    // here.
    try {
      status = core->setup(*start->app);
    } catch (const std::exception& e) {
      status = platform::fail(e.what());
    }
    if (!status) fatal_setup(status.error());
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

int App::run() {
  auto core = handle_.core();
  // Set before the loop starts, so that an exit() from the setup hook really quits the loop;
  // quit_loop ignores the loop while this is false.
  core->running = true;
  // The idle callback gets a pointer to this local, which stays valid because run() does not
  // return while gtk_main() is running.
  StartData start{core, this};
  g_idle_add_full(G_PRIORITY_HIGH_IDLE, start_windows, &start, nullptr);
  gtk_main();
  core->running = false;
  // Relies on the destruction of a window removing its record from core->windows; otherwise the
  // loop would not end.
  while (!core->windows.empty()) {
    gtk_widget_destroy(core->windows.back()->window);
  }
  // From here on emit() and call_page_callback() fail and late command answers are dropped.
  core->ended = true;
  detail::close_main_queue();
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  int code = core->exit_code;
  // The workers get two seconds to finish.
  if (!detail::stop_runtime(std::chrono::seconds(2))) {
    // A task did not stop in time; end the process rather than hang on it.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

namespace detail {

// Records the code even when the loop is not running, but calls gtk_main_quit() once per run: a
// second call finds running false and only changes the code.
void quit_loop(Core& core, int code) {
  core.exit_code = code;
  if (core.running) {
    core.running = false;
    gtk_main_quit();
  }
}

}  // namespace detail

AppHandle::AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Serialises on the calling thread and queues the text for the main thread. Success means the
// event was queued, not that a page received it.
platform::Status AppHandle::emit(std::string_view event, nlohmann::ordered_json payload) const {
  if (core_->ended) return platform::fail("The application has ended");
  std::string text;
  try {
    // Strict mode throws on invalid UTF-8, which becomes an error for the caller; page callbacks
    // use script_json instead, which substitutes the bad bytes.
    text = payload.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return platform::fail(fmt::format("Failed to emit {}", event), e.what());
  }
  // A weak reference, so that queued work does not keep the Core alive; if it is gone by then, the
  // event is dropped.
  std::weak_ptr<Core> weak = core_;
  post_to_main([weak, name = std::string(event), text = std::move(text)] {
    if (auto core = weak.lock()) detail::deliver_event(core, name, text);
  });
  return {};
}

platform::Status AppHandle::call_page_callback(std::string_view window, std::int64_t callback,
                                               nlohmann::ordered_json message) const {
  if (core_->ended) return platform::fail("The application has ended");
  std::string text = detail::script_json(message);
  std::weak_ptr<Core> weak = core_;
  post_to_main([weak, label = std::string(window), callback, text = std::move(text)] {
    if (auto core = weak.lock()) detail::deliver_callback(core, label, callback, text);
  });
  return {};
}

// Searches the label list under the mutex, so it works from any thread without touching widgets.
// The window may still close after the handle is returned.
std::optional<Window> AppHandle::window(std::string_view label) const {
  std::lock_guard lock(core_->mutex);
  for (const auto& l : core_->labels) {
    if (l == label) return Window(core_, l);
  }
  return std::nullopt;
}

std::vector<Window> AppHandle::windows() const {
  std::lock_guard lock(core_->mutex);
  std::vector<Window> out;
  for (const auto& l : core_->labels) out.emplace_back(core_, l);
  return out;
}

platform::Result<Window> AppHandle::create_window(WindowConfig config) const {
  auto core = core_;
  // The work captures the Core and the configuration by value, so it does not depend on the
  // caller's objects.
  return detail::call_on_main([core, config]() -> platform::Result<Window> {
    auto opened = TRY(detail::open_window(core, config));
    return Window(core, config.label);
  });
}

void AppHandle::exit(int code) const {
  std::weak_ptr<Core> weak = core_;
  auto quit = [weak, code] {
    if (auto core = weak.lock()) detail::quit_loop(*core, code);
  };
  // On the main thread the loop is told to quit at once; from another thread the request waits its
  // turn behind work already queued.
  if (on_main_thread()) {
    quit();
  } else {
    post_to_main(quit);
  }
}

const Context& AppHandle::context() const { return core_->context; }

// Returns null when the type was not registered. The pointer is borrowed: the Core keeps
// ownership.
void* AppHandle::find_state(std::type_index type) const {
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second.get();
}

void* AppHandle::state_or_abort(std::type_index type) const {
  void* found = find_state(type);
  if (!found) {
    std::fprintf(stderr, "No managed state of type %s was registered\n", type.name());
    std::abort();
  }
  return found;
}

const std::vector<std::shared_ptr<Plugin>>& AppHandle::plugins() const { return core_->plugins; }

void AppHandle::spawn(std::function<void()> task) const { platform::webview::spawn(std::move(task)); }
void AppHandle::spawn_blocking(std::function<void()> task) const {
  platform::webview::spawn_blocking(std::move(task));
}
void AppHandle::run_on_main(std::function<void()> work) const { post_to_main(std::move(work)); }

}  // namespace platform::webview
