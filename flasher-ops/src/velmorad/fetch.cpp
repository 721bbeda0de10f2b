// The daemon package fetch. Every failure is a message naming its step; nothing is retried.
#include <flasher_ops/velmorad/fetch.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <flasher_core/velmorad/package_choice.hpp>
#include <flasher_ops/app_dirs/app_dirs.hpp>
#include <flasher_ops/blocking_pool/run_blocking.hpp>
#include <flasher_ops/http_clients/http_clients.hpp>
#include <flasher_ops/validation/random_names.hpp>
#include <platform_utf8/utf8.hpp>

namespace flasher_ops::velmorad {
namespace {

namespace fs = std::filesystem;
using flasher_core::provision::VelmoradUpdate;
using flasher_core::velmorad::VelmoradOutcome;

// Text from the remote index that becomes part of a file name.
bool usable_in_file_name(std::string_view part) {
  // A slash would let the text reach into another directory, and a NUL would cut the name short
  // once it is passed on as a C string.
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos &&
         part.find('\0') == std::string_view::npos;
}

// The path as text for the provision record; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& path) { return platform::utf8::replace_invalid_bytes(path.string()); }

// A client supplied in the context takes precedence over the shared one.
platform::Result<std::shared_ptr<platform::http::Client>> client_of(const FetchContext& context) {
  if (context.client) return context.client;
  return http_clients::shared_http_client();
}

// O_EXCL makes an existing name, even a symbolic link, an error, so nothing already there is
// overwritten. The new file is accessible to its owner only.
platform::Status write_new_file(const fs::path& path, std::string_view body) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return platform::fail(std::strerror(errno));
  std::size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the cause of the failed write is saved first.
      const int saved = errno;
      ::close(fd);
      return platform::fail(std::strerror(saved));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a write error only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return platform::fail(std::strerror(errno));
  return {};
}

// Clears out packages of other versions. Errors are swallowed, since a leftover file does not
// affect the package just kept.
void sweep_other_packages(const fs::path& dir, const fs::path& keep) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    // Exactly the ".deb" extension: "x.deb" counts, ".deb" and "x.deb.part" do not.
    if (dot == std::string::npos || dot == 0 || name.substr(dot) != ".deb") continue;
    if (it->path().filename() == keep.filename()) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

}  // namespace

// Peels the URL from the outside in: "user@host:8080/apt" loses its path, then the user part, then
// the port, and leaves "host". A bracketed IPv6 host is handled before the port is cut, since it
// contains colons itself.
std::string url_host(std::string_view url) {
  auto rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

// Reads the suite's index, picks a package, and returns its record from the cache or after a
// checked download. The version, digest and path in the result all come from the chosen stanza, so
// a cached package still needs the index to be reachable.
platform::Result<VelmoradUpdate> fetch_velmorad_package(std::string_view suite, const FetchContext& context) {
  const std::string host = url_host(context.repository_url);
  auto client = client_of(context);
  if (!client) return platform::fail("couldn't reach " + host);

  // 1-4: the index.
  platform::http::Request index_request;
  index_request.url = fmt::format("{}/dists/{}/main/binary-arm64/Packages", context.repository_url, suite);
  // Stays 0 until a response head arrives, which separates "no answer" from "answered with a
  // refusal" below.
  int status = 0;
  std::string index;
  platform::http::StreamHandlers index_handlers;
  index_handlers.on_head = [&](const platform::http::ResponseHead& head) {
    status = head.status;
    return head.success();
  };
  bool index_too_long = false;
  index_handlers.on_data = [&](std::span<const std::byte> piece) {
    // The index never grows beyond the limit, so this subtraction cannot wrap. With a limit of 100
    // and 90 bytes held, a piece of 11 is refused and one of 10 still fits.
    if (piece.size() > velmorad_index_limit - index.size()) {
      index_too_long = true;
      return false;
    }
    index.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  auto head = (*client)->stream(index_request, index_handlers);
  // The status and length findings of the handlers are tested before the stream's own result, so
  // that a refusal made there gets its specific message and not a general one.
  if (status != 0 && (status < 200 || status > 299)) {
    return platform::fail(fmt::format("{} has no {} velmorad (HTTP {})", host, suite, status));
  }
  if (index_too_long) {
    return platform::fail(fmt::format("couldn't read the {} velmorad index (longer than {} bytes)", suite,
                                      velmorad_index_limit));
  }
  if (!head) {
    if (head.error().stage == platform::http::Stage::Request) return platform::fail("couldn't reach " + host);
    return platform::fail(fmt::format("couldn't read the {} velmorad index", suite));
  }

  // 5: the choice.
  const auto stanza = flasher_core::velmorad::select_velmorad_package(index);
  if (!stanza) return platform::fail(fmt::format("{} has no arm64 velmorad in {}", host, suite));
  const std::string& version = stanza->version_tag;

  // 6: where it is kept.
  fs::path dir;
  if (context.package_dir) {
    dir = *context.package_dir;
  } else {
    auto cache = app_dirs::images_cache_dir();
    if (!cache) return platform::fail("This system has no cache directory");
    dir = *cache / "velmorad";
  }
  // Sixteen digits of the digest in the name keep two builds with the same version apart. A
  // shorter digest is taken whole, and an empty one is refused below.
  const std::string digest_start = stanza->sha256.substr(0, 16);
  if (!usable_in_file_name(version) || !usable_in_file_name(digest_start)) {
    return platform::fail("couldn't keep the velmorad download (the index names an unusable version)");
  }
  const fs::path cached = dir / fmt::format("velmorad_{}_{}.deb", version, digest_start);
  VelmoradUpdate update{flasher_core::velmorad::release_version_label(version), stanza->sha256, path_text(cached)};

  // 7: a package kept from an earlier download carries its version and digest in its name.
  std::error_code ec;
  // With the error code passed in, a failed lookup does not throw; it counts as not cached and
  // leads to a download.
  if (fs::is_regular_file(cached, ec)) return update;

  // 8: download, check, keep, sweep.
  platform::http::Request package_request;
  package_request.url = fmt::format("{}/{}", context.repository_url, stanza->filename);
  std::string body;
  bool too_large = false;
  int package_status = 0;
  platform::http::StreamHandlers package_handlers;
  package_handlers.on_head = [&](const platform::http::ResponseHead& h) {
    package_status = h.status;
    if (h.status >= 400 && h.status <= 599) return false;
    // Refuses early when the server announces too large a body. The header may be absent, so
    // on_data counts the bytes as well.
    if (auto length = h.content_length(); length && *length > context.max_package_bytes) {
      too_large = true;
      return false;
    }
    return true;
  };
  package_handlers.on_data = [&](std::span<const std::byte> piece) {
    if (body.size() + piece.size() > context.max_package_bytes) {
      too_large = true;
      return false;
    }
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  auto got = (*client)->stream(package_request, package_handlers);
  if (!got || too_large || (package_status >= 400 && package_status <= 599)) {
    return platform::fail(fmt::format("couldn't download velmorad {}", version));
  }
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  // Nothing has been written to disk yet, so a mismatch leaves the cache directory as it was.
  if (flasher_core::velmorad::velmorad_download_digest(bytes) != stanza->sha256) {
    return platform::fail(fmt::format("the velmorad {} download didn't match its checksum", version));
  }
  fs::create_directories(dir, ec);
  if (ec) return platform::fail(fmt::format("couldn't keep the velmorad download ({})", ec.message()));
  fs::path temporary = cached;
  // Only the final ".deb" is replaced, giving a name that ends like ".1f2e3d4c.part". The random
  // part keeps concurrent downloads from colliding on O_EXCL, and the shared directory lets the
  // rename stay within one file system.
  temporary.replace_extension("." + validation::random_bytes(4) + ".part");
  if (auto r = write_new_file(temporary, body); !r) {
    return platform::fail(fmt::format("couldn't keep the velmorad download ({})", r.error()));
  }
  // The final name appears only now, with the file fully written and its digest matched; the cache
  // test above relies on that, since it goes by the name.
  fs::rename(temporary, cached, ec);
  if (ec) return platform::fail(fmt::format("couldn't keep the velmorad download ({})", ec.message()));
  // Sweeping comes last, so an older package is not removed until its replacement is in place.
  sweep_other_packages(dir, cached);
  return update;
}

// A fetch failure is not an error for the caller: it becomes a skipped outcome carrying the
// message. An image without a supported suite is built_in, and no network request is made for it.
VelmoradOutcome prepare_velmorad(std::string_view image, const FetchContext& context) {
  const auto suite = flasher_core::velmorad::image_supports_velmorad(image);
  if (!suite) return VelmoradOutcome::built_in();
  auto update = fetch_velmorad_package(*suite, context);
  if (!update) return VelmoradOutcome::skipped(update.error());
  return VelmoradOutcome::added(update->version);
}

// Named locals, not temporaries inside the co_await expression: g++ 12 mishandles the
// lifetime of temporaries there.
asio::awaitable<VelmoradOutcome> prepare_velmorad_async(std::string image, FetchContext context) {
  // The lambda holds its own copies of the image name and context, so the blocking work does not
  // depend on the coroutine's parameters.
  std::function<VelmoradOutcome()> work = [image, context] { return prepare_velmorad(image, context); };
  std::optional<VelmoradOutcome> outcome;
  outcome = co_await blocking_pool::run_blocking<VelmoradOutcome>(std::move(work));
  co_return *outcome;
}

// Takes the suite as a string, not a view like the blocking version, because a view could outlive
// the caller's text while the coroutine is suspended.
asio::awaitable<platform::Result<VelmoradUpdate>> fetch_velmorad_package_async(std::string suite,
                                                                               FetchContext context) {
  std::function<platform::Result<VelmoradUpdate>()> work = [suite, context] {
    return fetch_velmorad_package(suite, context);
  };
  std::optional<platform::Result<VelmoradUpdate>> update;
  update = co_await blocking_pool::run_blocking<platform::Result<VelmoradUpdate>>(std::move(work));
  co_return *update;
}

}  // namespace flasher_ops::velmorad
