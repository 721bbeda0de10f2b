// GTK windows with their webviews, the navigation rules, and the Window handle.
#include <fmt/format.h>

#include "core.hpp"
#include "main_queue_control.hpp"
#include "platform_webview/app_handle.hpp"

namespace platform::webview::detail {
namespace {

// True only when the origin is followed by a slash. The size test keeps the index in range, so the
// bare origin is refused, and the slash test refuses a longer host name that merely begins with
// the same text.
bool is_app_uri(std::string_view uri) {
  std::string_view origin(kAppOrigin);
  return uri.size() > origin.size() && uri.substr(0, origin.size()) == origin &&
         uri[origin.size()] == '/';
}

bool is_outside_url(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// Runs the application's handler on behalf of the GTK callbacks below. The handler gets a Window
// made from the label, not the record, and may change the event, which is how on_delete learns of
// a veto.
void send_window_event(WindowRecord* record, WindowEvent& event) {
  // A copy, because the handler may destroy the window and free the record; the core must outlive
  // the call.
  auto core = record->core;
  if (!core->window_events) return;
  Window window(core, record->label);
  try {
    core->window_events(window, event);
  } catch (const std::exception& e) {
    // The callers are C signal callbacks, and an exception must not unwind through GTK's C frames.
    g_printerr("The window-event handler failed: %s\n", e.what());
  }
}

// TRUE stops GTK's default, which would destroy the window; FALSE lets it go on, and on_destroy
// follows. After the handler has run only the local event is read, since the record may be gone by
// then.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  send_window_event(record, event);
  return event.close_prevented ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEvent event{WindowEvent::Kind::Focused};
  send_window_event(static_cast<WindowRecord*>(data), event);
  // FALSE passes the event on, so GTK still does its own focus handling.
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEvent event{WindowEvent::Kind::Unfocused};
  send_window_event(static_cast<WindowRecord*>(data), event);
  return FALSE;
}

// The one place where a record is freed. The handler is told first, while the window can still be
// found by its label; then the signals that carry the raw record pointer are cut, and only then is
// the record erased.
void on_destroy(GtkWidget*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  // This copy keeps the core usable after the erase below has freed the record together with its
  // own pointer.
  auto core = record->core;
  WindowEvent event{WindowEvent::Kind::Destroyed};
  send_window_event(record, event);
  if (record->view) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(record->view);
    if (content) g_signal_handlers_disconnect_by_data(content, record);
    // The view or its content manager may live on for a while if something else holds a reference,
    // and a late signal would then reach a freed record.
    g_signal_handlers_disconnect_by_data(record->view, record);
  }
  g_signal_handlers_disconnect_by_data(record->window, record);
  // The record is freed here, so nothing below may touch it.
  std::erase_if(core->windows, [&](const auto& r) { return r.get() == record; });
  core->sync_labels();
  // The default behaviour: the application ends with its last window.
  if (core->windows.empty() && core->running) quit_loop(*core, core->exit_code);
}

// Anything but a string is dropped without an answer. The text from jsc_value_to_string belongs to
// the caller, so it is copied and released before the command runs.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string copy(text ? text : "");
  g_free(text);
  auto core = record->core;
  on_script_message(core, *record, copy);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      auto* request = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(request);
      // A missing address becomes empty text, which neither rule accepts, so the navigation is
      // refused.
      std::string_view u = uri ? uri : "";
      bool allowed = record->app_page ? is_app_uri(u)
                                      : (is_outside_url(u) || u == "about:blank");
      if (!allowed) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no pop-up windows of any kind
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Until the commit the old document is still showing. A navigation that is refused or fails
  // earlier must leave its listeners working.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* record = static_cast<WindowRecord*>(data);
  // A new document: its listeners and pending answers belong to the old one.
  record->generation++;
  record->listeners.clear();
}

// A crashed page is reloaded, but a page that keeps crashing is left alone rather than
// reloaded in a tight loop.
gboolean on_web_process_crash(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  auto now = g_get_monotonic_time();
  // The gap is measured from the previous crash, not the first. Starting from a zero count,
  // crashes at 0, 50, 100 and 150 seconds count 1, 2, 3 and 4, so the fourth isn't reloaded; a
  // pause of more than 60 seconds starts the count again.
  if (now - record->last_crash_us > 60 * G_USEC_PER_SEC) record->recent_crashes = 0;
  record->last_crash_us = now;
  if (++record->recent_crashes > 3) {
    g_printerr("The page of window %s keeps crashing; not reloading it again\n", record->label.c_str());
    return TRUE;
  }
  g_printerr("The web content process of window %s ended unexpectedly; reloading\n",
             record->label.c_str());
  webkit_web_view_reload(view);
  return TRUE;
}

// Outside pages (drones' dashboards) get a web context of their own, with their cookies and
// caches in folders of their own, so nothing of theirs mixes with the application's pages.
WebKitWebContext* outside_context(const std::shared_ptr<Core>& core) {
  // Made for the first outside window and kept in the core, so later outside windows share the
  // same cookies and cache.
  if (core->outside_web) return core->outside_web;
  AppHandle app(core);
  auto data = app.data_dir();
  auto cache = app.cache_dir();
  if (data && cache) {
    std::string data_dir = (*data / "outside-pages").string();
    std::string cache_dir = (*cache / "outside-pages").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    core->outside_web = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager.
    g_object_unref(manager);
  } else {
    // Without both folders the context lives in memory only, so outside pages still open but their
    // data is lost at exit.
    core->outside_web = webkit_web_context_new_ephemeral();
  }
  return core->outside_web;
}

}  // namespace

// Checks the request, builds the view and window, connects the signals, lists the record and only
// then loads the page. Every refusal comes before the first GTK or WebKit object is made, so there
// is nothing to undo. It must run on the GTK thread. The returned pointer is borrowed and ends
// with on_destroy.
platform::Result<WindowRecord*> open_window(const std::shared_ptr<Core>& core,
                                            const WindowConfig& config) {
  if (config.label.empty()) return platform::fail("A window needs a label");
  if (core->find(config.label)) {
    return platform::fail(fmt::format("A window labelled {} exists already", config.label));
  }
  bool outside = is_outside_url(config.url);
  std::string uri;
  if (outside) {
    uri = config.url;
  } else if (config.url.find(':') != std::string::npos) {
    return platform::fail(fmt::format("Windows can only show application pages or http(s) "
                                      "pages, not {}", config.url));
  } else {
    uri = std::string(kAppOrigin) + AssetSet::key_for_path(config.url);
  }

  auto record = std::make_unique<WindowRecord>();
  record->label = config.label;
  record->core = core;
  record->app_page = !outside;
  auto& allowed = core->context.channel_windows;
  // Both conditions are needed: a listed label showing an outside page gets no channel, nor does
  // an application page whose label isn't listed.
  record->channel = !outside && std::find(allowed.begin(), allowed.end(), config.label) != allowed.end();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (record->channel) {
    std::string script = channel_script(core->token);
    // The script carries the core's token, so it is limited to application addresses and, below,
    // to the top frame. Injection at document start makes the channel available before the page's
    // own scripts run.
    const gchar* allow[] = {"velmora://localhost/*", nullptr};
    WebKitUserScript* user_script = webkit_user_script_new(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    // Connected before the handler is registered, so no message can arrive unheard. The part after
    // "::" must equal the name registered through kMessageHandler.
    g_signal_connect(content, "script-message-received::velmora", G_CALLBACK(on_message),
                     record.get());
    webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
  }
  WebKitWebContext* web = outside ? outside_context(core) : core->app_web;
  // The context and content manager can only be given at construction, so the script and handler
  // are prepared first. The view takes its own reference to the manager.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Only the presence of the variable counts; even the value 0 turns console output on.
  if (g_getenv("VELMORA_WEBVIEW_CONSOLE")) {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  if (config.min_size) {
    GdkGeometry hints{};
    hints.min_width = config.min_size->first;
    hints.min_height = config.min_size->second;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.dark) {
    // These settings are shared by the whole process, so one dark window affects the others too.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  gtk_window_set_role(GTK_WINDOW(window), config.label.c_str());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  record->window = window;
  record->view = view;
  // Moving the unique_ptr into the list, or the list growing, doesn't move the record itself, so
  // this pointer stays good for the signals.
  WindowRecord* raw = record.get();
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), raw);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(view, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_crash), raw);

  // Listed before the load starts, so the window can be found by label as soon as its page runs.
  core->windows.push_back(std::move(record));
  core->sync_labels();
  webkit_web_view_load_uri(view, uri.c_str());
  // The view is shown even in a hidden window, so Window::show only has to show the window itself.
  gtk_widget_show(GTK_WIDGET(view));
  if (config.visible) gtk_widget_show(window);
  return raw;
}

// Gives a borrowed pointer, or null if no label matches. The list is read without the mutex, so
// callers stay on the main thread, as with_window does.
WindowRecord* Core::find(std::string_view label) {
  for (auto& r : windows) {
    if (r->label == label) return r.get();
  }
  return nullptr;
}

// Must follow every change to the window list, as in open_window and on_destroy; otherwise the
// copy guarded by the mutex goes stale.
void Core::sync_labels() {
  std::lock_guard lock(mutex);
  labels.clear();
  for (auto& r : windows) labels.push_back(r->label);
}

}  // namespace platform::webview::detail

namespace platform::webview {

using detail::call_on_main;
using detail::WindowRecord;

// The handle holds a label, not a record, so it may outlive its window. Calls then fail, or reach
// a newer window opened under the same label.
Window::Window(std::shared_ptr<detail::Core> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

namespace {

// Looks up the record and uses it within one main-thread task, so the window can't be destroyed
// between the two. Everything is captured by value. Success means the request was made, not that
// the desktop has carried it out.
template <typename Fn>
platform::Status with_window(const std::shared_ptr<detail::Core>& core, const std::string& label,
                             Fn fn) {
  return call_on_main([core, label, fn]() -> platform::Status {
    WindowRecord* record = core->find(label);
    if (!record) return platform::fail(fmt::format("There is no window labelled {}", label));
    fn(*record);
    return {};
  });
}

}  // namespace

AppHandle Window::app() const { return AppHandle(core_); }

platform::Status Window::show() const {
  return with_window(core_, label_, [](WindowRecord& r) {
    gtk_widget_show(r.window);
    gtk_window_present(GTK_WINDOW(r.window));
  });
}

platform::Status Window::hide() const {
  return with_window(core_, label_, [](WindowRecord& r) { gtk_widget_hide(r.window); });
}

platform::Status Window::minimize() const {
  return with_window(core_, label_, [](WindowRecord& r) { gtk_window_iconify(GTK_WINDOW(r.window)); });
}

platform::Status Window::unminimize() const {
  return with_window(core_, label_,
                     [](WindowRecord& r) { gtk_window_deiconify(GTK_WINDOW(r.window)); });
}

platform::Status Window::set_focus() const {
  return with_window(core_, label_, [](WindowRecord& r) {
    gtk_window_present(GTK_WINDOW(r.window));
    // Moves keyboard input to the page, not just to the window around it.
    gtk_widget_grab_focus(GTK_WIDGET(r.view));
  });
}

platform::Status Window::close() const {
  // Goes through the delete-event, so on_delete may still keep the window open even though this
  // call succeeded.
  return with_window(core_, label_, [](WindowRecord& r) { gtk_window_close(GTK_WINDOW(r.window)); });
}

platform::Status Window::destroy() const {
  // Skips the delete-event, so the handler can't prevent it. on_destroy runs within this call and
  // frees the record, so r must not be used afterwards.
  return with_window(core_, label_, [](WindowRecord& r) { gtk_widget_destroy(r.window); });
}

platform::Status Window::set_title(std::string title) const {
  return with_window(core_, label_, [title](WindowRecord& r) {
    gtk_window_set_title(GTK_WINDOW(r.window), title.c_str());
  });
}

platform::Status Window::eval(std::string script) const {
  return with_window(core_, label_, [script](WindowRecord& r) {
    // No completion callback is passed, so neither the script's result nor an error it throws gets
    // back to the caller.
    webkit_web_view_evaluate_javascript(r.view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

platform::Result<WindowState> Window::state() const {
  auto core = core_;
  auto label = label_;
  // Does its own lookup because with_window can only return a status, not a value.
  return call_on_main([core, label]() -> platform::Result<WindowState> {
    WindowRecord* r = core->find(label);
    if (!r) return platform::fail(fmt::format("There is no window labelled {}", label));
    WindowState s;
    s.visible = gtk_widget_get_visible(r->window);
    GdkWindow* gdk = gtk_widget_get_window(r->window);
    // A window that has never been shown may have no GdkWindow yet; minimized then keeps its
    // initial value.
    if (gdk) s.minimized = (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    s.focused = gtk_window_is_active(GTK_WINDOW(r->window));
    gtk_window_get_size(GTK_WINDOW(r->window), &s.width, &s.height);
    const char* uri = webkit_web_view_get_uri(r->view);
    // WebKit gives null while no address is set, and a std::string can't be built from null.
    s.uri = uri ? uri : "";
    return s;
  });
}

}  // namespace platform::webview
