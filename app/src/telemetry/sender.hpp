// Delivery of the unsent part of the event log to the analytics service, one batch per run,
// only while the operator allows it. Runs queue behind one process-wide lock, first come first
// served; the sent count in events.sent is their only memory.
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform_core/result.hpp"

namespace platform::webview {
class AppHandle;
}

namespace velmora_flasher::telemetry {

// One request at most this long, so a stuck service cannot hold the lock for ever.
inline constexpr std::chrono::milliseconds sender_request_limit{30000};

struct SenderConfig {
  // The installId while telemetry is allowed; nothing otherwise. Asked before and again after
  // the lock is taken.
  std::function<std::optional<std::string>()> install_id;
  std::function<platform::Result<std::filesystem::path>()> log_path;
  // The batch endpoint (an https URL ending in /batch/) and the project key; with either empty
  // nothing is sent.
  std::string endpoint;
  std::string api_key;
  // A PEM bundle to trust instead of the system roots (tests only).
  std::string ca_file;
  std::chrono::milliseconds request_limit = sender_request_limit;
};

enum class SendOutcome { NotAllowed, NoLog, NothingToSend, Sent, Refused };

// The request body: {"api_key":…,"batch":[{"distinct_id":…,"event":…,"properties":…},…]}.
std::string build_batch_body(std::string_view api_key, std::string_view distinct_id,
                             const std::vector<nlohmann::json>& lines);

// The lines of the log text from the sent count on that parse as JSON.
std::vector<nlohmann::json> unsent_lines(std::string_view log_text, std::uint64_t sent_count);

// One run: what happened, for tests; callers ignore it. It awaits the process-wide FIFO lock on
// the run time; the file reads and the request itself are ordinary blocking calls.
asio::awaitable<SendOutcome> send_telemetry_batch(SenderConfig config);

// The endpoint and key this build was configured with (empty unless set at build time).
std::string built_in_batch_endpoint();
std::string built_in_api_key();

// Starts one run as a task on the async run time and returns at once.
void spawn_telemetry_sender(const platform::webview::AppHandle& app);

}  // namespace velmora_flasher::telemetry
