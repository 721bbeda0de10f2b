// The command channel between the application's pages and the native side.
//
// A user script, injected at document start into the top frame of channel windows only,
// defines the frozen object window.__VELMORA_IPC__ (invoke, registerCallback,
// unregisterCallback). Calls travel as JSON text through a WebKit script message handler and
// carry a random token that only the injected script knows, so a framed outside page that
// reaches the message handler still cannot call commands. Answers and events come back
// through window.__VELMORA_IPC_DELIVER__, always via the main-thread queue, so they reach the
// page in the order they were produced.
#include <fmt/format.h>

#include <exception>

#include "core.hpp"
#include "platform_webview/app_handle.hpp"
#include "platform_webview/main_thread.hpp"

namespace platform::webview::detail {
namespace {

// Carries page calls to native code and brings back answers, events and callback messages.
// on_script_message checks a message, gives it a responder and hands it to route, which picks the
// application's handler, a core call or a plugin. The answer may come later from another thread;
// it is serialised there and posted to the main thread. Everything bound for a page ends in
// deliver_to_page, which looks the window up again by label and compares its generation. In the
// script, each call is entered in pending before it is posted, so its reply finds the promise.
constexpr const char* kScript = R"JS((function () {
  "use strict";
  if (window.top !== window || location.protocol !== "velmora:") return;
  if (Object.prototype.hasOwnProperty.call(window, "__VELMORA_IPC__")) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.velmora;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;  // taken before any page script could replace it
  const token = "@TOKEN@";
  const pending = new Map();
  const callbacks = new Map();
  let nextCall = 1;
  let nextCallback = 1;
  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      const id = nextCall++;
      let text;
      try {
        text = stringify({ token: token, id: id, cmd: String(name),
                                args: args === undefined ? {} : args });
      } catch (e) {
        reject("The command arguments cannot be sent: " + String(e && e.message || e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      try { post(text); } catch (e) {
        pending.delete(id);
        reject("The command could not be sent: " + String(e && e.message || e));
      }
    });
  }
  function registerCallback(fn) {
    const id = nextCallback++;
    callbacks.set(id, fn);
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function call(id, message) {
    const fn = callbacks.get(id);
    if (!fn) return;
    try { fn(message); } catch (e) { console.error(e); }
  }
  function deliver(m) {
    if (m.kind === "reply") {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value); else p.reject(m.error);
    } else if (m.kind === "event") {
      for (const t of m.targets) call(t[0], { event: m.event, id: t[1], payload: m.payload });
    } else if (m.kind === "callback") {
      call(m.id, m.message);
    }
  }
  Object.defineProperty(window, "__VELMORA_IPC__", {
    value: Object.freeze({ invoke: invoke, registerCallback: registerCallback,
                           unregisterCallback: unregisterCallback }),
    writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__VELMORA_IPC_DELIVER__", {
    value: deliver, writable: false, configurable: false, enumerable: false });
})();)JS";

// The character after the origin must be a slash; a plain prefix test would also accept a longer
// host name that merely begins the same way. A view without a URI fails.
bool on_app_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return false;
  std::string_view u(uri);
  std::string_view origin(kAppOrigin);
  return u.size() > origin.size() && u.substr(0, origin.size()) == origin &&
         u[origin.size()] == '/';
}

// The answer may come long after the window has gone, so the closure keeps the label and
// generation rather than a reference to the record. Call ids start again at 1 in each new
// document, so the id alone could match a different call; the generation tells them apart.
Responder make_responder(const std::shared_ptr<Core>& core, const WindowRecord& record,
                         std::string command, std::int64_t id) {
  std::weak_ptr<Core> weak = core;
  return Responder(std::move(command), [weak, label = record.label,
                                         generation = record.generation,
                                         id](platform::Result<nlohmann::ordered_json> outcome) {
    auto core = weak.lock();
    // Checked on the answering thread, before any serialising; the posted work locks the Core
    // again because it may disappear while the message is queued.
    if (!core || core->ended) return;
    // The ok flag decides the promise's fate in the page: true resolves it with "value", false
    // rejects it with "error".
    nlohmann::ordered_json message = {{"kind", "reply"}, {"id", id}, {"ok", outcome.has_value()}};
    if (outcome) {
      message["value"] = std::move(*outcome);
    } else {
      message["error"] = std::move(outcome.error());
    }
    std::string text = script_json(message);
    post_to_main([weak, label, generation, text = std::move(text)] {
      if (auto core = weak.lock()) deliver_to_page(core, label, generation, text);
    });
  });
}

// Framework calls of the core itself: the version query and event listening.
bool handle_core_call(const std::shared_ptr<Core>& core, WindowRecord& record,
                      std::string_view family, std::string_view command, CommandCall& call) {
  if (family == "app" && command == "version") {
    call.responder.resolve(core->context.version);
    return true;
  }
  if (family == "app" && command == "name") {
    call.responder.resolve(core->context.product_name);
    return true;
  }
  if (family != "event") return false;
  if (command == "listen") {
    const auto& args = call.args;
    if (!args.contains("event") || !args["event"].is_string() || !args.contains("handler") ||
        !args["handler"].is_number_integer()) {
      call.responder.reject("event.listen needs an event name and a handler id");
      return true;
    }
    // Two ids are involved: "handler" names the page function from registerCallback, while this
    // one names the subscription and is what unlisten expects. It is counted per window.
    std::int64_t id = record.next_listener++;
    record.listeners[id] = Listener{args["event"].get<std::string>(),
                                    args["handler"].get<std::int64_t>()};
    call.responder.resolve(id);
    return true;
  }
  if (command == "unlisten") {
    const auto& args = call.args;
    // A missing or unknown id is no error: unlisten still resolves with null, so it can be called
    // twice.
    if (args.contains("eventId") && args["eventId"].is_number_integer()) {
      record.listeners.erase(args["eventId"].get<std::int64_t>());
    }
    call.responder.resolve(nullptr);
    return true;
  }
  // An unknown event command is not rejected here; route goes on to the plugins and rejects it at
  // its end.
  return false;
}

// A name without a dot goes to the application's handler and nowhere else; a dotted one never
// reaches that handler. The split is at the first dot, so "updater.check" gives family "updater"
// and command "check", and "a.b.c" gives "a" and "b.c".
void route(const std::shared_ptr<Core>& core, WindowRecord& record, CommandCall& call) {
  AppHandle handle(core);
  auto dot = call.name.find('.');
  if (dot == std::string::npos) {
    bool handled = core->commands && core->commands(handle, call);
    // A handler may return false and still have answered; its own answer then stands.
    if (!handled && !call.responder.answered()) {
      call.responder.reject(fmt::format("Command {} not found", call.name));
    }
    return;
  }
  // Both views point into call.name, which must stay unchanged while they are in use.
  std::string_view family = std::string_view(call.name).substr(0, dot);
  std::string_view command = std::string_view(call.name).substr(dot + 1);
  // Core calls come first, so a plugin cannot take over "app.version" or "event.listen".
  if (handle_core_call(core, record, family, command, call)) return;
  for (const auto& plugin : core->plugins) {
    if (plugin->name() != family) continue;
    // A plugin closed to pages ends in the same rejection as an unknown one, so the page cannot
    // tell the two apart.
    if (!plugin->page_accessible()) break;
    if (plugin->handle(handle, command, call)) return;
    break;
  }
  if (!call.responder.answered()) {
    call.responder.reject(fmt::format("{} is not allowed", call.name));
  }
}

}  // namespace

std::string script_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

std::string channel_script(const std::string& token) {
  std::string script(kScript);
  auto at = script.find("@TOKEN@");
  // The 7 is the length of the placeholder. The token lands inside a quoted script string without
  // escaping, which works because it consists of hex digits.
  script.replace(at, 7, token);
  return script;
}

// Messages that fail the origin, token or shape checks are dropped without a reply. Once the
// responder exists, bad arguments and exceptions are answered with a rejection.
void on_script_message(const std::shared_ptr<Core>& core, WindowRecord& record,
                       const std::string& text) {
  if (!record.channel || !on_app_origin(record.view)) return;
  // With exceptions turned off, malformed text yields a discarded value, which the object test
  // below filters out.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  auto token = message.find("token");
  if (token == message.end() || !token->is_string() || token->get<std::string>() != core->token) {
    return;
  }
  auto id = message.find("id");
  auto cmd = message.find("cmd");
  if (id == message.end() || !id->is_number_integer() || cmd == message.end() ||
      !cmd->is_string()) {
    return;
  }
  CommandCall call;
  call.name = cmd->get<std::string>();
  call.window = record.label;
  // Made before the arguments are examined, so that a bad argument type can be reported to the
  // caller.
  call.responder = make_responder(core, record, call.name, id->get<std::int64_t>());
  auto args = message.find("args");
  // Missing and null arguments both become {}, so handlers can count on an object; an array,
  // string or number is rejected.
  if (args == message.end() || args->is_null()) {
    call.args = nlohmann::json::object();
  } else if (args->is_object()) {
    call.args = std::move(*args);
  } else {
    call.responder.reject(fmt::format("The arguments of {} must be a JSON object", call.name));
    return;
  }
  // The first answer wins: if the handler answered and then threw, the rejection here has no
  // effect.
  try {
    route(core, record, call);
  } catch (const std::exception& e) {
    call.responder.reject(e.what());
  } catch (...) {
    call.responder.reject(fmt::format("Command {} failed", call.name));
  }
}

// Must run on the main thread. A message for a window that has closed, has no channel or has moved
// to another generation is silently dropped.
void deliver_to_page(const std::shared_ptr<Core>& core, const std::string& label,
                     std::uint64_t generation, const std::string& message_json) {
  WindowRecord* record = core->find(label);
  if (!record || !record->channel || record->generation != generation) return;
  // message_json is inserted as source text, so it must already be valid JSON. The test in front
  // makes the script do nothing in a document where the delivery function was not defined.
  std::string script = "window.__VELMORA_IPC_DELIVER__ && window.__VELMORA_IPC_DELIVER__(" +
                       message_json + ");";
  webkit_web_view_evaluate_javascript(record->view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Sends an event to every listener in the channel windows; main thread.
void deliver_event(const std::shared_ptr<Core>& core, const std::string& event,
                   const std::string& payload_json) {
  for (auto& record : core->windows) {
    if (!record->channel) continue;
    // Each window gets one message however many listeners match, so the payload is sent once.
    // Handlers 4 and 7 with subscriptions 1 and 3 give "[4,1],[7,3]", and the page calls each
    // handler with its own subscription id.
    std::string targets;
    for (const auto& [id, listener] : record->listeners) {
      if (listener.event != event) continue;
      if (!targets.empty()) targets += ',';
      targets += fmt::format("[{},{}]", listener.handler, id);
    }
    if (targets.empty()) continue;
    // Doubled braces stand for single ones in fmt. The event name still needs quoting, whereas the
    // payload arrives already serialised and must not be encoded again.
    std::string message = fmt::format(R"({{"kind":"event","event":{},"payload":{},"targets":[{}]}})",
                                      script_json(event), payload_json, targets);
    deliver_to_page(core, record->label, record->generation, message);
  }
}

// Sends a message to one page callback (the updater's progress channel); main thread.
void deliver_callback(const std::shared_ptr<Core>& core, const std::string& label,
                      std::int64_t callback, const std::string& message_json) {
  WindowRecord* record = core->find(label);
  // Needed although deliver_to_page checks too, because the generation is read from the record
  // below.
  if (!record) return;
  std::string message =
      fmt::format(R"({{"kind":"callback","id":{},"message":{}}})", callback, message_json);
  deliver_to_page(core, label, record->generation, message);
}

}  // namespace platform::webview::detail
