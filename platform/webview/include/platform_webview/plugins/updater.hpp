// Self-update from a signed manifest.
//
// The manifest (JSON, fetched over HTTPS from the configured endpoint):
//   {"version": "0.3.11", "date": "2026-12-01T10:00:00Z", "notes": "…",
//    "url": "https://…/velmora-flasher", "signature": "<the .minisig file's text>"}
// The artifact is the new executable itself. It must carry a minisign signature by the
// configured key whose trusted comment names its version ("version:0.3.11"), equal to the
// manifest's and newer than the running one, so that an old signed release cannot be
// replayed to downgrade the application. Nothing is installed before the signature checks
// out; the executable is then replaced by a rename, which needs the folder to be writable by
// the user (a system-wide installation is left to the package manager).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform_webview/plugin.hpp"

namespace platform::webview {

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::string date;
  std::string body;          // the release notes
  std::string download_url;
  std::string signature;     // minisign signature text
  nlohmann::json raw;        // the manifest as fetched
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // default: the application context's
  std::string pubkey;                  // base64 of a minisign public-key file; default: the context's
  std::string current_version;         // default: the context's version
  std::filesystem::path target;        // the executable to replace; default: the running one
  std::string ca_file;                 // a PEM bundle instead of the system roots (tests)
  std::uint64_t max_artifact_bytes = 512ull * 1024 * 1024;
};

// Progress during download_and_install, in order: {"event":"Started","data":{"contentLength":n}}
// (contentLength absent when unknown), then {"event":"Progress","data":{"chunkLength":n}} per
// chunk, then {"event":"Finished"} once the download is complete.
using UpdateProgress = std::function<void(const nlohmann::json&)>;

class UpdaterPlugin : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterSettings settings = {});
  std::string_view name() const override { return "updater"; }
  platform::Status initialize(const AppHandle& app) override;
  // Page calls: "updater.check" {} -> {rid, version, currentVersion, date, body, rawJson} | null;
  // "updater.download_and_install" {rid, onEvent: callback id} -> null.
  bool handle(const AppHandle& app, std::string_view command, CommandCall& call) override;

  // Blocking; call from a worker. nullopt when no newer version is offered.
  platform::Result<std::optional<UpdateInfo>> check() const;
  platform::Status download_and_install(const UpdateInfo& update, const UpdateProgress& progress) const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  UpdaterSettings settings_;
  mutable std::mutex mutex_;
  mutable std::map<std::int64_t, UpdateInfo> found_;
  mutable std::int64_t next_rid_ = 1;
};

}  // namespace platform::webview
