// The app scheme: velmora://localhost/<path> answers the embedded asset with that exact key,
// decompressed for this one request, or 404.
#include <fmt/format.h>
#include <libsoup/soup.h>

#include "core.hpp"

namespace platform::webview::detail {
namespace {

void finish(WebKitURISchemeRequest* request, int status, const char* reason,
            std::string body, std::string_view type) {
  // VELMORA_WEBVIEW_TRACE=1 lists every request on standard error, for diagnosing a page
  // that does not come up.
  static const bool trace = g_getenv("VELMORA_WEBVIEW_TRACE") != nullptr;
  if (trace) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    g_printerr("app scheme: %d %s\n", status, path ? path : "");
  }
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  std::string content_type(type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // WebKit treats the custom scheme's origin as foreign to itself for fetch and module
  // scripts; only our own origin is let in.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kAppOrigin);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The application being served. One per process; kept alive until the next one is built.
std::shared_ptr<Core>& served() {
  static std::shared_ptr<Core> core;
  return core;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::shared_ptr<Core> core = served();
  if (!core) {
    finish(request, 404, "Not Found", "Not found", "text/plain");
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view u = uri ? uri : "";
  std::string_view origin(kAppOrigin);
  if (!u.starts_with(origin) || (u.size() > origin.size() && u[origin.size()] != '/')) {
    finish(request, 404, "Not Found", "Not found", "text/plain");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string key = AssetSet::key_for_path(path ? path : "");
  auto compressed = core->context.assets.compressed(key);
  if (!compressed) {
    finish(request, 404, "Not Found", fmt::format("No asset {}", key), "text/plain");
    return;
  }
  auto body = brotli_decompress(*compressed);
  if (!body) {
    finish(request, 500, "Internal Server Error", body.error(), "text/plain");
    return;
  }
  finish(request, 200, "OK", std::move(*body), content_type_for(key));
}

}  // namespace

void register_app_scheme(const std::shared_ptr<Core>& core) {
  core->app_web = webkit_web_context_get_default();
  served() = core;
  static bool registered = false;
  if (registered) return;
  registered = true;
  webkit_web_context_register_uri_scheme(core->app_web, kAppScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->app_web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_local(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

}  // namespace platform::webview::detail
