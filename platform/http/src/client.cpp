// The libcurl client. Redirects are followed here rather than by libcurl so that every hop can
// be checked: a hop from https to http is refused, and credentials are not carried to another
// origin. The silence limit is measured by the progress callback from the last byte that moved,
// which libcurl's own low-speed limit (an average) cannot express.
#include "platform_http/client.hpp"
#include "platform_http/url_parts.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <mutex>

#include <fmt/format.h>
#include <platform_utf8/ascii_case.hpp>

namespace platform::http {
namespace {

using Clock = std::chrono::steady_clock;

using platform::utf8::ascii_lower;

// Sends a request as a chain of hops, each run on a fresh libcurl handle, until an answer needs no
// further redirect or an error ends it. Client::send gathers the body in memory on top of the same
// Impl::stream that Client::stream calls. While a hop runs, libcurl calls back into on_header,
// on_body and on_progress, which record in one Transfer what arrived and why the hop was stopped.
// Impl::stream reads those flags before libcurl's own result code. Connections and TLS sessions
// outlive the handles in the share that Impl owns and guards with its mutexes.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

struct CurlGlobal {
  CURLcode code;
  CurlGlobal() : code(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
};

// The function-local static runs curl_global_init once, even when several threads create clients
// together, and keeps its code so that later calls report the same failure.
CURLcode global_init() {
  static CurlGlobal global;
  return global.code;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What one hop (one HTTP exchange) collects while libcurl runs it.
struct Transfer {
  // The caller's request, not the copy that redirects rewrite; the callbacks poll its cancel flag.
  const Request* request = nullptr;
  const StreamHandlers* handlers = nullptr;
  // Borrowed from the hop's Easy, so that on_header can ask for the peer's address.
  CURL* easy = nullptr;
  std::chrono::milliseconds read_timeout{0};
  bool follow_redirects = false;

  ResponseHead head;
  bool head_complete = false;   // the final head was handed to on_head
  bool redirecting = false;     // this hop is a redirect whose body is thrown away
  // Set when on_head or on_data returned false. libcurl itself would report just a write error, so
  // the cause has to be kept here.
  bool stopped_by_caller = false;
  bool cancelled = false;
  bool silent_too_long = false;
  Clock::time_point last_activity = Clock::now();
  // Byte totals seen by the previous progress call; a difference means that data moved.
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
};

// Other 3xx codes, such as 304, are not followed and reach the caller as ordinary answers.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl hands over one header line per call, line end included. A status line starts the head
// anew, a field line adds to it and the blank line closes it. At that point a 1xx head is passed
// over, a redirect to be followed is just marked, and another head goes to on_head. Returning a
// number other than the given length makes libcurl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  t.last_activity = Clock::now();
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new status line: an earlier 1xx head (or a trailer-less reuse) is forgotten.
    t.head.headers.clear();
    t.head.reason.clear();
    auto space = line.find(' ');
    int status = 0;
    if (space != std::string_view::npos) {
      auto rest = line.substr(space + 1);
      // For "HTTP/1.1 404 Not Found" rest starts at "404": three characters give the status and
      // the text from index 4 the reason. An HTTP/2 line has no phrase, so the standard one is
      // filled in at the blank line.
      std::from_chars(rest.data(), rest.data() + std::min<size_t>(3, rest.size()), status);
      if (rest.size() > 4) t.head.reason = std::string(trim(rest.substr(4)));
    }
    t.head.status = status;
    return length;
  }
  if (trim(line).empty()) {
    if (t.head.status >= 100 && t.head.status < 200) return length;
    // A 3xx answer without a Location is not marked and goes to the caller like an ordinary one.
    if (t.follow_redirects && is_redirect(t.head.status) && t.head.header("Location")) {
      t.redirecting = true;
      return length;
    }
    if (t.head.reason.empty()) t.head.reason = std::string(reason_phrase(t.head.status));
    char* peer = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &peer) == CURLE_OK && peer != nullptr) {
      t.head.remote_address = peer;
    }
    t.head_complete = true;
    if (t.handlers->on_head && !t.handlers->on_head(t.head)) {
      t.stopped_by_caller = true;
      return 0;
    }
    return length;
  }
  // Splitting at the first colon leaves later ones, such as those of a URL, inside the value.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t.head.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                std::string(trim(line.substr(colon + 1))));
  }
  return length;
}

// Drops the body of a redirect and passes other pieces to on_data after a look at the cancel flag.
// During a redirect's body, cancelling is noticed by on_progress instead. Returning 0 for a piece
// makes libcurl end the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  t.last_activity = Clock::now();
  if (t.redirecting) return length;
  if (t.request->cancel && t.request->cancel->load()) {
    t.cancelled = true;
    return 0;
  }
  if (t.handlers->on_data &&
      !t.handlers->on_data(std::span(reinterpret_cast<const std::byte*>(data), length))) {
    t.stopped_by_caller = true;
    return 0;
  }
  return length;
}

// libcurl calls this while data moves and about once a second when the line is idle, so a cancel
// or a silent server is noticed without new data. Silence is counted from last_activity: with a
// limit of 20 s, one byte every 15 s keeps a transfer alive. A nonzero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  // Sent bytes count as activity too, so a long upload is not taken for silence.
  if (down != t.last_down || up != t.last_up) {
    t.last_down = down;
    t.last_up = up;
    t.last_activity = now;
  }
  if (t.request->cancel && t.request->cancel->load()) {
    t.cancelled = true;
    return 1;
  }
  if (t.read_timeout.count() > 0 && now - t.last_activity >= t.read_timeout) {
    t.silent_too_long = true;
    return 1;
  }
  return 0;
}

// Called once the connection is made, just before the request goes out: the silence limit
// counts from here, the connect time-out before it.
int on_connected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// stream looks at the Transfer's flags first, so an abort that a callback recorded there does not
// reach this mapping.
ErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::Connect;
    // Covers the connect and total limits; the silence limit is reported through silent_too_long.
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return ErrorKind::Tls;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return ErrorKind::Interrupted;
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorKind::Redirect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::Invalid;
    default:
      return ErrorKind::Other;
  }
}

// 20000 ms becomes "20 s", while 1500 ms stays "1500 ms" rather than being rounded.
std::string format_seconds(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return fmt::format("{} s", ms.count() / 1000);
  return fmt::format("{} ms", ms.count());
}

// The origin (scheme, host, port) of an absolute URL, for the credential rule of redirects.
std::string origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  // An unreadable URL gives an empty text, which differs from a readable one's, since that holds
  // at least the separators.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string origin;
  for (auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    // CURLU_DEFAULT_PORT fills in a port the URL leaves out, so an https URL without a port and
    // one with 443 have the same origin.
    if (curl_url_get(handle.get(), part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) ==
        CURLUE_OK) {
      origin += ascii_lower(text);
      curl_free(text);
    }
    origin += '|';
  }
  return origin;
}

// Field names ignore case, hence the lower-case comparison. A field outside this list stays with
// the request when it moves to another origin.
bool is_credential(std::string_view name) {
  auto n = ascii_lower(name);
  return n == "authorization" || n == "cookie" || n == "proxy-authorization";
}

}  // namespace

struct Client::Impl {
  ClientOptions options;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl_lock_data, so that work on the
  // connection pool does not wait for work on TLS sessions.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The body runs before the members are destroyed, so the mutexes still exist when
  // curl_share_cleanup takes them through the callbacks.
  ~Impl() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  // The access kind is ignored: shared access locks as exclusively as a single writer. The
  // function is static because libcurl takes a plain function pointer and hands the Impl back
  // through user.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }

  Outcome<ResponseHead> stream(const Request& request, const StreamHandlers& handlers) const;
};

ClientOptions shared_client_options() {
  ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.read_timeout = std::chrono::seconds(20);
  options.total_timeout = std::chrono::milliseconds(0);
  options.max_redirects = 10;
  return options;
}

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (ascii_lower(key) == wanted) return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
  auto value = header("Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  // The check on end refuses trailing text, as in "12a", and a number beyond 64 bits gives an
  // error instead of wrapping; both count as no length.
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

// Looks at nothing but the text before the first colon, so "HTTPS:" gives "https" and "/a:b" gives
// nothing. A host with a port, "host:80", gives "host", so callers must compare the result with
// the schemes they accept.
std::string url_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return ascii_lower(url.substr(0, colon));
}

// An https URL passes on its scheme alone. For http, libcurl's own parser picks out the host, and
// a URL it cannot read is refused.
bool is_https_or_loopback(std::string_view url) {
  const std::string scheme = url_scheme(url);
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  const std::string text(url);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* raw = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr) return false;
  const std::string host = ascii_lower(raw);
  curl_free(raw);
  if (host == "localhost" || host == "[::1]") return true;
  in_addr address{};
  // ntohl puts the first octet at the top, so the shift leaves 127 for 127.0.0.1. A host name is
  // not parsed by inet_pton and gives false.
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

platform::Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  if (CURLcode code = global_init(); code != CURLE_OK) {
    return platform::fail(curl_easy_strerror(code));
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->share = curl_share_init();
  if (impl->share == nullptr) return platform::fail("could not create a connection pool");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  // The lock callbacks get this raw pointer. It stays valid when the unique_ptr moves into the
  // Client, because the Impl itself does not move.
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  // libcurl (7.88) binds a local address by looking it up in the DNS cache and reads the
  // entry after it has let go of it; in a shared cache another thread's look-up of the same
  // address frees it in between. A bound client's transfers therefore keep a cache each.
  if (impl->options.local_address.empty()) curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::make_shared<Client>(std::move(impl));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }

Outcome<ResponseHead> Client::stream(const Request& request, const StreamHandlers& handlers) const {
  return impl_->stream(request, handlers);
}

Outcome<Response> Client::send(const Request& request) const {
  Response response;
  StreamHandlers handlers;
  bool too_large = false;
  handlers.on_data = [&](std::span<const std::byte> piece) {
    // The body held does not exceed the cap, so the subtraction cannot wrap. With a cap of 10 and
    // 8 bytes held, a piece of 3 is larger than the 2 left and stops the transfer.
    if (request.max_body_bytes > 0 && piece.size() > request.max_body_bytes - response.body.size()) {
      too_large = true;
      return false;
    }
    response.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  auto head = impl_->stream(request, handlers);
  // A refused piece comes back from stream as Cancelled; too_large tells the cap from a real
  // cancel.
  if (!head && too_large) {
    return std::unexpected(Error{ErrorKind::TooLarge, Stage::Body,
                                 fmt::format("The answer is longer than {} bytes", request.max_body_bytes)});
  }
  if (!head) return std::unexpected(head.error());
  // Assigns the base part alone, which leaves the collected body in place.
  static_cast<ResponseHead&>(response) = std::move(*head);
  return response;
}

// Each turn of the loop sets up and runs one hop, then returns its answer or an error, or rewrites
// the request for the next hop. The work is done on a copy, since a redirect can change the URL,
// method, body and headers while the caller's request is const.
Outcome<ResponseHead> Client::Impl::stream(const Request& original,
                                           const StreamHandlers& handlers) const {
  auto error = [](ErrorKind kind, Stage stage, std::string message) {
    return std::unexpected(Error{kind, stage, std::move(message)});
  };
  Request request = original;
  const std::string first_origin = origin_of(request.url);
  const auto total_limit = request.time_limit.count() > 0 ? request.time_limit : options.total_timeout;
  // Without a total limit this is just the present time, and it is not consulted.
  const auto deadline = Clock::now() + total_limit;
  for (int hop = 0;; ++hop) {
    const std::string scheme = url_scheme(request.url);
    if (scheme != "http" && scheme != "https") {
      return error(ErrorKind::Invalid, Stage::Request,
                   fmt::format("Not an http or https URL: {}", request.url));
    }
    Easy easy(curl_easy_init());
    if (!easy) return error(ErrorKind::Other, Stage::Request, "could not create a request");
    CURL* h = easy.get();
    std::array<char, CURL_ERROR_SIZE> detail{};

    Transfer t;
    t.request = &original;
    t.handlers = &handlers;
    t.easy = h;
    t.read_timeout = options.read_timeout;
    // With false here, a 3xx answer goes through on_head and on_data like a final one.
    t.follow_redirects = options.max_redirects > 0 && request.follow_redirects;

    Slist headers;
    // Fields added below go into this copy, so the next hop starts again from request.headers.
    auto fields = request.headers;
    // libcurl would hold a larger body back for up to a second waiting for "100 Continue".
    if (request.body && std::ranges::none_of(fields, [](const auto& f) { return ascii_lower(f.first) == "expect"; })) {
      fields.emplace_back("Expect", "");
    }
    // libcurl would call a POST without a body a form; a request without a body has no type.
    const bool untyped = !request.body && std::ranges::none_of(fields, [](const auto& f) { return ascii_lower(f.first) == "content-type"; });
    if (untyped) fields.emplace_back("Content-Type", "");
    for (const auto& [name, value] : fields) {
      // "Name:" removes a header libcurl would add; "Name;" sends it empty.
      const bool removal = ascii_lower(name) == "expect" || (untyped && ascii_lower(name) == "content-type");
      // An empty X-Note becomes "X-Note;" and is sent without a value, while an empty Expect
      // becomes "Expect:" and is left out.
      std::string line = value.empty() ? (removal ? name + ":" : name + ";") : name + ": " + value;
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown == nullptr) return error(ErrorKind::Other, Stage::Request, "out of memory");
      // grown heads the same list that headers still owns, so ownership is given up first; reset
      // would otherwise free nodes that grown needs. When the append fails, headers keeps the old
      // list and frees it.
      static_cast<void>(headers.release());
      headers.reset(grown);
    }

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // What is meant for this computer never goes through a proxy (http_proxy and the like),
    // which would read a plain-http local service's credentials in the clear. Decided per hop,
    // so that a redirect to loopback is reached directly too.
    if (auto host = url_host(request.url); host && is_loopback_host(*host)) {
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    // Keeps libcurl from using signals for time-outs in name look-ups, which do not suit a program
    // with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // With this off, libcurl reports the target through CURLINFO_REDIRECT_URL, which the end of
    // the loop reads.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail.data());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // libcurl calls the progress callback just when this is 0; cancelling on an idle line and the
    // silence limit depend on it.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    if (options.connect_timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    }
    if (total_limit.count() > 0) {
      // The limit spans the redirect hops: each hop gets what is left of it.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // A rest of 0 must not reach libcurl, which takes it as no limit. With 5000 ms in all and
      // 3200 ms used by earlier hops, this one gets 1800 ms.
      if (left.count() <= 0) {
        return error(ErrorKind::Timeout, Stage::Request,
                     fmt::format("The request took longer than {}", format_seconds(total_limit)));
      }
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (!options.local_address.empty()) {
      // "host!" makes libcurl take the text as an address, never as an interface name.
      const std::string bind = "host!" + options.local_address;
      curl_easy_setopt(h, CURLOPT_INTERFACE, bind.c_str());
      // An address without a colon is taken as IPv4. A socket bound to it cannot reach an IPv6
      // peer, so names are resolved to IPv4 alone.
      if (options.local_address.find(':') == std::string::npos) {
        curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
      }
    }
    if (!options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());

    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      // With HEAD set as a mere custom method, libcurl would wait for a body that the answer does
      // not carry.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!request.body && request.method == "POST") request.body.emplace();
    if (request.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      // libcurl keeps the pointer and does not copy the bytes, so request.body must stay unchanged
      // until the transfer ends. The size set beforehand lets the body contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    }

    CURLcode code = curl_easy_perform(h);
    const Stage stage = t.head_complete ? Stage::Body : Stage::Request;
    // The flags are read before code, because an abort by a callback shows there as a mere write
    // or callback error.
    if (t.cancelled || t.stopped_by_caller) {
      return error(ErrorKind::Cancelled, stage, "Request cancelled");
    }
    if (t.silent_too_long) {
      return error(ErrorKind::Timeout, stage,
                   fmt::format("No data received for {}", format_seconds(options.read_timeout)));
    }
    if (code != CURLE_OK) {
      // The error buffer holds the more precise text when libcurl filled it; otherwise the code's
      // general text is used.
      std::string message = detail[0] != '\0' ? std::string(trim(detail.data())) : curl_easy_strerror(code);
      return error(classify(code), stage, message);
    }

    if (!t.redirecting) {
      char* effective = nullptr;
      curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
      // When on_header delivered the head, on_head saw it without effective_url, which is set on
      // the returned head alone.
      t.head.effective_url = effective ? effective : request.url;
      if (!t.head_complete) {
        // A response without a final blank header line cannot happen with HTTP; be safe anyway.
        if (t.head.reason.empty()) t.head.reason = std::string(reason_phrase(t.head.status));
        if (handlers.on_head && !handlers.on_head(t.head)) {
          return error(ErrorKind::Cancelled, Stage::Request, "Request cancelled");
        }
      }
      return t.head;
    }

    char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr || *next == '\0') {
      return error(ErrorKind::Redirect, Stage::Request,
                   fmt::format("Redirect from {} without a usable Location", request.url));
    }
    // The text belongs to the handle, which is cleaned up at the end of this turn, so it is
    // copied.
    std::string target = next;
    // With a maximum of 10, hop 9 may still lead to hop 10, but a redirect answered by hop 10
    // fails.
    if (hop + 1 > options.max_redirects) {
      return error(ErrorKind::Redirect, Stage::Request,
                   fmt::format("Too many redirects (more than {})", options.max_redirects));
    }
    const std::string next_scheme = url_scheme(target);
    if (scheme == "https" && next_scheme == "http") {
      return error(ErrorKind::Redirect, Stage::Request,
                   fmt::format("Refused a redirect from https to http ({})", target));
    }
    // Checked here so that the failure is reported as Redirect; the check at the top of the loop
    // would call it Invalid.
    if (next_scheme != "http" && next_scheme != "https") {
      return error(ErrorKind::Redirect, Stage::Request, fmt::format("Refused a redirect to {}", target));
    }
    const int status = t.head.status;
    // A 303 turns methods other than HEAD into GET, a 301 or 302 just POST, and the body is
    // dropped. A PUT answered with 302 stays a PUT and keeps its body, and 307 and 308 repeat the
    // request as it was.
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      if (request.method != "HEAD") request.method = "GET";
      request.body.reset();
    }
    // The comparison is with the first origin, not the previous hop. Once erased, the fields stay
    // away even if a later hop returns to the first origin.
    if (origin_of(target) != first_origin) {
      std::erase_if(request.headers, [](const auto& field) { return is_credential(field.first); });
    }
    request.url = std::move(target);
  }
}

}  // namespace platform::http
