// The updater: manifest, download, signature check, atomic replacement.
#include "platform_webview/plugins/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "platform_core/try.hpp"
#include "platform_http/client.hpp"
#include "platform_semver/version.hpp"
#include "platform_webview/app_handle.hpp"
#include "platform_webview/minisign.hpp"
#include "platform_webview/runtime.hpp"

namespace platform::webview {
namespace {

// Finds a newer release through a manifest and puts it in place of the running executable.
// handle() takes both commands from the page and runs the work on spawn(): check() walks the
// endpoints and stores a find under a number, and download_and_install() later works from that
// stored find, so check has to come first. The download goes to a temporary file beside the
// target, is verified there against the public key, and only then renamed over the target. The
// table of finds is shared between tasks and guarded by mutex_.
constexpr const char* kNotInstalled = "The update was not installed";
// The manifest names one version, its URL and signature; a longer answer is not one.
constexpr std::size_t manifest_body_limit = 1 << 20;

// The same options serve the small manifest request and the long artifact download, hence a total
// timeout of half an hour.
platform::Result<std::shared_ptr<platform::http::Client>> client_for(const UpdaterSettings& s) {
  platform::http::ClientOptions options = platform::http::shared_client_options();
  options.total_timeout = std::chrono::minutes(30);
  options.ca_file = s.ca_file;
  return platform::http::Client::create(options);
}

bool is_https(std::string_view url) { return platform::http::url_scheme(url) == "https"; }

// A missing key and a value of another type both give nullopt, so callers need one test for
// either.
std::optional<std::string> text_field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// "version:0.3.11" among the trusted comment's blank- or tab-separated words.
std::optional<std::string> signed_version(const std::string& trusted_comment) {
  // Traced on "file:app version:0.3.11": the first word ends at 8 and does not match, start moves
  // to 9, and the second word loses its 8 characters of "version:" to give "0.3.11". Two blanks in
  // a row only yield an empty word, and the first match wins.
  std::size_t start = 0;
  while (start < trusted_comment.size()) {
    auto end = trusted_comment.find_first_of(" \t", start);
    if (end == std::string::npos) end = trusted_comment.size();
    std::string_view word(trusted_comment.data() + start, end - start);
    if (word.starts_with("version:")) return std::string(word.substr(8));
    start = end + 1;
  }
  return std::nullopt;
}

// A file created exclusively beside the target, removed unless it was put in place.
class TempBeside {
 public:
  // The directory has to be the target's own, since rename() is atomic only within one file
  // system. For /opt/app/tool the pattern is /opt/app/.tool.update-XXXXXX; mkstemp writes the
  // chosen name into the buffer, which is why a mutable copy is made. On failure path_ stays empty
  // and error() holds the errno.
  explicit TempBeside(const std::filesystem::path& target) {
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    fd_ = mkstemp(buf.data());
    if (fd_ >= 0) path_ = buf.data();
    else error_ = errno;
  }
  ~TempBeside() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty() && !kept_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  int error() const { return error_; }
  const std::string& path() const { return path_; }
  // Called after the rename, when the temporary name no longer exists and must not be unlinked.
  void keep() { kept_ = true; }
  // The descriptor is forgotten even when close() reports an error, because Linux has released it
  // by then and the destructor must not close that number again.
  int close_fd() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_ = -1;
  int error_ = 0;
  std::string path_;
  bool kept_ = false;
};

}  // namespace

UpdaterPlugin::UpdaterPlugin(UpdaterSettings settings) : settings_(std::move(settings)) {}

// Settings given to the constructor win; only those left empty are filled from the application's
// context.
platform::Status UpdaterPlugin::initialize(const AppHandle& app) {
  const auto& ctx = app.context();
  if (settings_.endpoints.empty()) settings_.endpoints = ctx.updater.endpoints;
  if (settings_.pubkey.empty()) settings_.pubkey = ctx.updater.pubkey;
  if (settings_.current_version.empty()) settings_.current_version = ctx.version;
  if (settings_.target.empty()) {
    std::error_code ec;
    // Read at start-up, because after a replacement the link names the deleted file. If it cannot
    // be read the target stays empty, and download_and_install refuses to go on.
    settings_.target = std::filesystem::read_symlink("/proc/self/exe", ec);
  }
  return {};
}

// An empty optional means there is nothing newer; an error means the question could not be
// answered. A failed request or status moves on to the next endpoint, while the first manifest
// received decides the result, even when it is malformed.
platform::Result<std::optional<UpdateInfo>> UpdaterPlugin::check() const {
  if (settings_.pubkey.empty()) return platform::fail("Updates are not available in this build (no update key)");
  auto current = platform::semver::Version::parse(settings_.current_version);
  if (!current) return platform::fail("The running version is not a semantic version");
  auto client = TRY_STEP("Failed to check for updates", client_for(settings_));
  // Overwritten by each endpoint that fails, so the final message gives the cause of the last one;
  // this text remains only when the list is empty.
  std::string last_error = "no update endpoint is configured";
  for (const auto& endpoint : settings_.endpoints) {
    if (!is_https(endpoint)) {
      last_error = fmt::format("the endpoint {} is not https", endpoint);
      continue;
    }
    platform::http::Request request;
    request.url = endpoint;
    request.headers = {{"Accept", "application/json"}};
    request.max_body_bytes = manifest_body_limit;
    auto response = client->send(request);
    if (!response) {
      last_error = response.error().message;
      continue;
    }
    // 204 is the server's way to say that it has no update, so the remaining endpoints are not
    // asked.
    if (response->status == 204) return std::nullopt;
    if (!response->success()) {
      last_error = platform::http::status_text(response->status);
      continue;
    }
    // With exceptions turned off, unparsable text becomes a discarded value, which is not an
    // object and so fails the next test.
    auto manifest = nlohmann::json::parse(response->body, nullptr, false);
    if (!manifest.is_object()) return platform::fail("The update manifest is not a JSON object");
    auto version = text_field(manifest, "version");
    auto url = text_field(manifest, "url");
    auto signature = text_field(manifest, "signature");
    if (!version || !url || !signature) {
      return platform::fail("The update manifest lacks its version, url or signature");
    }
    auto offered = platform::semver::Version::parse(*version);
    if (!offered) return platform::fail(fmt::format("The update manifest's version {} is not a semantic version", *version));
    if (!is_https(*url)) return platform::fail("The update's download address is not https");
    // Semantic precedence compares numbers, not text: 0.3.11 is newer than 0.3.9. An equal or
    // older offer counts as no update.
    if (offered->precedence(*current) != std::strong_ordering::greater) return std::nullopt;
    UpdateInfo info;
    info.version = *version;
    info.current_version = settings_.current_version;
    info.date = text_field(manifest, "date").value_or("");
    info.body = text_field(manifest, "notes").value_or("");
    info.download_url = *url;
    info.signature = *signature;
    info.raw = manifest;
    return info;
  }
  return platform::fail("Failed to check for updates", last_error);
}

// Blocks until the update is in place or has failed, so it belongs on a worker. Cheap checks come
// first, so that a bad key, signature or folder is reported before anything is downloaded. Until
// the rename the target is untouched, and every early return removes the temporary file through
// TempBeside.
platform::Status UpdaterPlugin::download_and_install(const UpdateInfo& update,
                                                     const UpdateProgress& progress) const {
  auto fail = [](std::string_view cause) { return platform::fail(kNotInstalled, cause); };
  auto key = TRY_STEP(kNotInstalled, minisign::parse_public_key_base64(settings_.pubkey));
  auto signature = TRY_STEP(kNotInstalled, minisign::parse_signature(update.signature));
  if (!is_https(update.download_url)) return fail("the download address is not https");
  auto current = platform::semver::Version::parse(settings_.current_version);
  auto offered = platform::semver::Version::parse(update.version);
  if (!current || !offered) return fail("the versions cannot be compared");

  const auto& target = settings_.target;
  if (target.empty()) return fail("the running executable cannot be found");
  // Renaming over a file needs write permission on its directory, not on the file itself.
  if (::access(target.parent_path().c_str(), W_OK) != 0) {
    return fail(fmt::format("{} is not writable by you — update the Flasher with the package "
                            "manager that installed it", target.parent_path().string()));
  }
  TempBeside temp(target);
  if (temp.fd() < 0) {
    return fail(fmt::format("cannot create a file in {}: {}", target.parent_path().string(),
                            std::strerror(temp.error())));
  }

  auto client = TRY_STEP(kNotInstalled, client_for(settings_));
  std::uint64_t received = 0;
  std::string write_error;
  bool too_big = false;
  platform::http::StreamHandlers handlers;
  handlers.on_head = [&](const platform::http::ResponseHead& head) {
    if (!head.success()) return true;  // the status is reported below
    nlohmann::json data = nlohmann::json::object();
    if (auto length = head.content_length()) data["contentLength"] = *length;
    if (progress) progress({{"event", "Started"}, {"data", data}});
    return true;
  };
  handlers.on_data = [&](std::span<const std::byte> chunk) {
    // Counted before writing, so the chunk that crosses the limit never reaches the disk: with a
    // limit of 100 and 90 received, a chunk of 20 makes 110 and ends the transfer with 90 bytes
    // written.
    received += chunk.size();
    if (received > settings_.max_artifact_bytes) {
      too_big = true;
      return false;
    }
    const auto* p = reinterpret_cast<const char*>(chunk.data());
    std::size_t left = chunk.size();
    while (left > 0) {
      // write() may take fewer bytes than asked, so the loop goes on from where it stopped; an
      // interrupted call is simply repeated.
      ssize_t n = ::write(temp.fd(), p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = std::strerror(errno);
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    if (progress) progress({{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
    return true;
  };
  platform::http::Request request;
  request.url = update.download_url;
  auto head = client->stream(request, handlers);
  // The handlers' own causes are tested before the stream's result, since a transfer they stopped
  // would otherwise be reported without the real reason.
  if (!write_error.empty()) return fail("failed to write the download: " + write_error);
  if (too_big) return fail("the download is larger than any release could be");
  if (!head) return fail("the download failed: " + head.error().message);
  if (!head->success()) return fail("the download failed: " + platform::http::status_text(head->status));
  if (progress) progress({{"event", "Finished"}});

  // The data must be on disk before the rename, or a power cut could leave the target's name on an
  // incomplete file.
  if (::fsync(temp.fd()) != 0) return fail(std::string("failed to write the download: ") + std::strerror(errno));
  // Verification reads the finished file by its path, so what is checked is what was written, not
  // what passed through memory.
  auto trusted = TRY_STEP(kNotInstalled, minisign::verify_file(key, signature, temp.path()));
  auto signed_text = signed_version(trusted);
  if (!signed_text) return fail("its signature does not name the version it signs");
  auto signed_ver = platform::semver::Version::parse(*signed_text);
  // The manifest's version is only a claim, while this one comes with the signature. If the
  // manifest offers 0.4.0 but the signature names 0.3.11, the older file is refused although its
  // signature is valid.
  if (!signed_ver || signed_ver->precedence(*offered) != std::strong_ordering::equal) {
    return fail(fmt::format("the signed version {} is not the offered {}", *signed_text, update.version));
  }
  // Repeated here because this method can be called with an UpdateInfo that did not come from
  // check().
  if (signed_ver->precedence(*current) != std::strong_ordering::greater) {
    return fail(fmt::format("the signed version {} is not newer than the running {}", *signed_text,
                            settings_.current_version));
  }

  struct stat st {};
  // mkstemp creates the file as 0600, so the old executable's permission bits are carried over,
  // with 0755 when it is gone. Owner read and execute are always added: 0644 becomes 0744.
  mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  // Closed before the rename, since Linux refuses to execute a file that is still open for
  // writing.
  if (::fchmod(temp.fd(), mode | S_IRUSR | S_IXUSR) != 0 || temp.close_fd() != 0) {
    return fail(std::string("failed to prepare the new executable: ") + std::strerror(errno));
  }
  if (::rename(temp.path().c_str(), target.c_str()) != 0) {
    return fail(std::string("failed to put the new executable in place: ") + std::strerror(errno));
  }
  temp.keep();
  // Syncing the directory makes the rename itself durable. Its result is ignored, because the new
  // executable is already in place.
  if (int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Returns true for a command it knows, even when the answer is a rejection, and false for other
// names. Both commands answer later from a task, through a copy of the responder.
bool UpdaterPlugin::handle(const AppHandle& app, std::string_view command, CommandCall& call) {
  auto responder = call.responder;
  if (command == "check") {
    spawn([this, responder] {
      auto found = check();
      if (!found) return responder.reject(found.error());
      if (!*found) return responder.resolve(nullptr);
      std::int64_t rid;
      {
        std::lock_guard lock(mutex_);
        // Each find gets a new number, so an earlier one keeps meaning the same update after
        // another check.
        rid = next_rid_++;
        found_[rid] = **found;
      }
      const auto& u = **found;
      responder.resolve({{"rid", rid}, {"version", u.version}, {"currentVersion", u.current_version},
                         {"date", u.date}, {"body", u.body}, {"rawJson", u.raw}});
    });
    return true;
  }
  if (command == "download_and_install") {
    auto rid = call.args.find("rid");
    if (rid == call.args.end() || !rid->is_number_integer()) {
      responder.reject("updater.download_and_install needs the rid of a found update");
      return true;
    }
    std::optional<UpdateInfo> update;
    {
      std::lock_guard lock(mutex_);
      // The page hands back only the number; address and signature come from the stored find. The
      // copy lets the lock go before the long download starts.
      if (auto it = found_.find(rid->get<std::int64_t>()); it != found_.end()) update = it->second;
    }
    if (!update) {
      responder.reject("That update is not known; check for updates again");
      return true;
    }
    // Progress is optional: without an integer onEvent the installation runs the same way, only
    // silently.
    std::optional<std::int64_t> channel;
    if (auto cb = call.args.find("onEvent"); cb != call.args.end() && cb->is_number_integer()) {
      channel = cb->get<std::int64_t>();
    }
    std::string window = call.window;
    spawn([this, app, responder, update = *update, channel, window] {
      auto status = download_and_install(update, [&](const nlohmann::json& message) {
        if (channel) (void)app.call_page_callback(window, *channel, message);
      });
      if (status) responder.resolve(nullptr); else responder.reject(status.error());
    });
    return true;
  }
  return false;
}

}  // namespace platform::webview
