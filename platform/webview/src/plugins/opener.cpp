// The opener: URLs of four schemes in the desktop's browser, files in the file manager.
#include "platform_webview/plugins/opener.hpp"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fmt/format.h>
#include <vector>

#include "platform_utf8/ascii_case.hpp"
#include "platform_webview/app_handle.hpp"

extern char** environ;

namespace platform::webview {
namespace {

// Starts `program` with `args`, not waiting for it to finish (a browser may run for hours);
// a GLib child watch reaps it whenever it ends, so that no zombie is left behind.
platform::Status launch(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  pid_t pid = 0;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  int rc = posix_spawnp(&pid, raw[0], nullptr, &attr, raw.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return platform::fail(fmt::format("Failed to start {}", argv[0]), std::strerror(rc));
  // xdg-open hands the URL over and ends quickly; reap it on a thread of GLib's own.
  g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  return {};
}

}  // namespace

bool opener_allows(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme = platform::utf8::ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto" || scheme == "tel") return !rest.empty();
  if (scheme == "http" || scheme == "https") return rest.starts_with("//") && rest.size() > 2;
  return false;
}

platform::Status OpenerPlugin::open_url(std::string_view url) {
  if (!opener_allows(url)) {
    return platform::fail(fmt::format("Not allowed to open {}: only http, https, mailto and tel "
                                      "addresses can be opened", url));
  }
  // "--" is not understood by xdg-open; an URL never starts with "-" after the scheme check.
  return launch({"xdg-open", std::string(url)});
}

platform::Status OpenerPlugin::reveal(const std::filesystem::path& file) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(file, ec);
  if (ec) return platform::fail("Failed to reveal the file", ec.message());
  GFile* gfile = g_file_new_for_path(absolute.c_str());
  gchar* uri = g_file_get_uri(gfile);
  g_object_unref(gfile);
  std::string file_uri = uri ? uri : "";
  g_free(uri);

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    const gchar* uris[] = {file_uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  if (error) g_error_free(error);
  // No file manager service: open the folder instead.
  auto folder = absolute.parent_path();
  return launch({"xdg-open", folder.string()});
}

bool OpenerPlugin::handle(const AppHandle&, std::string_view command, CommandCall& call) {
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    auto it = call.args.find(key);
    if (it == call.args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (command == "open_url") {
    auto url = text_arg("url");
    if (!url) {
      call.responder.reject("opener.open_url needs a url");
      return true;
    }
    auto status = open_url(*url);
    if (status) call.responder.resolve(nullptr); else call.responder.reject(status.error());
    return true;
  }
  if (command == "reveal_item") {
    auto path = text_arg("path");
    if (!path) {
      call.responder.reject("opener.reveal_item needs a path");
      return true;
    }
    auto status = reveal(*path);
    if (status) call.responder.resolve(nullptr); else call.responder.reject(status.error());
    return true;
  }
  return false;
}

}  // namespace platform::webview
