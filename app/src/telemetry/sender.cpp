// The telemetry sender.
#include "telemetry/sender.hpp"

#include <fstream>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "flasher_ops/async_lock/fifo_lock.hpp"
#include "platform_http/client.hpp"
#include "platform_webview/app_handle.hpp"
#include "platform_webview/runtime.hpp"
#include "settings/settings_store.hpp"
#include "telemetry/event_log.hpp"
#include "telemetry/telemetry_context.hpp"
#include "telemetry/text_utf8.hpp"

#ifndef VELMORA_ANALYTICS_URL
// Sends the part of the event log that lies past a stored byte count. A run reads the log, turns
// each line that parses as JSON into one batch item, posts them in one request and stores a new
// count only after a success response. Spawned runs line up on one process-wide lock, held from
// reading the count to writing it, so two of them do not send the same lines. Endpoint and key
// come from build-time macros; while either is empty, a run ends before it touches the log.
#define VELMORA_ANALYTICS_URL ""
#endif
#ifndef VELMORA_ANALYTICS_KEY
#define VELMORA_ANALYTICS_KEY ""
#endif

namespace velmora_flasher::telemetry {
namespace fs = std::filesystem;

namespace {

// Waiting runs queue here without holding a thread; the one holding it does its request on an
// async worker, so a slow service never ties up the blocking pool that decompression needs.
flasher_ops::async_lock::FifoLock& telemetry_sender_lock() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together, so all runs meet the same lock.
  static flasher_ops::async_lock::FifoLock lock;
  return lock;
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets failbit on `text`, not on `in`, so an empty log comes back as empty text
  // rather than as absent.
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace

// The count is a byte offset, not a number of lines. With a log of 120 bytes, a count of 120
// leaves nothing and a count of 130 starts again at 0; without that reset substr would throw.
std::vector<nlohmann::json> unsent_lines(std::string_view log_text, std::uint64_t sent_count) {
  // A count beyond the log's end belongs to a generation that was rotated away: the whole
  // current log is new.
  const std::size_t start = sent_count > log_text.size() ? 0 : static_cast<std::size_t>(sent_count);
  std::vector<nlohmann::json> lines;
  std::string_view rest = log_text.substr(start);
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view piece = rest.substr(0, lf);
    // Parsing without exceptions gives a discarded value for a blank or broken line, which is
    // skipped while the lines after it still go out.
    auto value = nlohmann::json::parse(piece, nullptr, false);
    if (!value.is_discarded()) lines.push_back(std::move(value));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return lines;
}

std::string build_batch_body(std::string_view api_key, std::string_view distinct_id,
                             const std::vector<nlohmann::json>& lines) {
  nlohmann::json batch = nlohmann::json::array();
  for (const auto& line : lines) {
    nlohmann::json item = nlohmann::json::object();
    item["distinct_id"] = std::string(distinct_id);
    const bool named = line.is_object() && line.contains("event") && line["event"].is_string();
    // A line without a text "event" member is still sent, under the fixed name "event".
    item["event"] = named ? line["event"] : nlohmann::json("event");
    item["properties"] = line;
    batch.push_back(std::move(item));
  }
  nlohmann::json body = nlohmann::json::object();
  body["api_key"] = std::string(api_key);
  body["batch"] = std::move(batch);
  // The replace handler keeps dump from throwing if the key or the id holds ill-formed UTF-8.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<SendOutcome> send_telemetry_batch(SenderConfig config) {
  if (config.endpoint.empty() || config.api_key.empty() ||
      platform::http::url_scheme(config.endpoint) != "https") {
    co_return SendOutcome::NotAllowed;
  }
  // Asked before queueing, so a run that is not allowed never takes a place in the lock's line.
  if (!config.install_id || !config.install_id()) co_return SendOutcome::NotAllowed;

  auto turn = telemetry_sender_lock().lock();
  // The guard lives until the coroutine ends. The count must be read under it, so that a waiting
  // run sees what the run before it stored.
  auto held = co_await std::move(turn);
  // The operator may have switched telemetry off while this run waited for its turn.
  const auto distinct_id = config.install_id();
  if (!distinct_id) co_return SendOutcome::NotAllowed;

  const auto path = config.log_path ? config.log_path() : platform::fail("no log");
  if (!path) co_return SendOutcome::NoLog;
  const auto text = read_whole(*path);
  if (!text || !is_valid_utf8(*text)) co_return SendOutcome::NoLog;

  const auto lines = unsent_lines(*text, telemetry_read_sent_count(*path));
  if (lines.empty()) co_return SendOutcome::NothingToSend;

  platform::http::ClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(10000);
  options.total_timeout = config.request_limit;
  options.ca_file = config.ca_file;
  auto client = platform::http::Client::create(options);
  if (!client) co_return SendOutcome::Refused;

  platform::http::Request request;
  request.method = "POST";
  request.url = config.endpoint;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = build_batch_body(config.api_key, *distinct_id, lines);
  const auto response = (*client)->send(request);
  // The count stays as it was, so the next run offers the same lines again.
  if (!response || !response->success()) co_return SendOutcome::Refused;

  // Counts the bytes that were read, not the file's present size: lines appended during the
  // request stay unsent.
  write_sent_count(*path, text->size());
  co_return SendOutcome::Sent;
}

std::string built_in_batch_endpoint() {
  std::string base = VELMORA_ANALYTICS_URL;
  // Without this an unset URL would become "/batch/", which is not empty and would pass the check
  // in spawn_telemetry_sender.
  if (base.empty()) return {};
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/batch/";
}

std::string built_in_api_key() { return VELMORA_ANALYTICS_KEY; }

void spawn_telemetry_sender(const platform::webview::AppHandle& app) {
  SenderConfig config;
  config.endpoint = built_in_batch_endpoint();
  config.api_key = built_in_api_key();
  if (config.endpoint.empty() || config.api_key.empty()) return;
  config.install_id = [] { return settings::SettingsStore::for_application().read_settings_field(); };
  config.log_path = [context = telemetry_context(app)] { return telemetry_log_path(context); };
  auto run = send_telemetry_batch(std::move(config));
  asio::co_spawn(platform::webview::executor(), std::move(run), asio::detached);
}

}  // namespace velmora_flasher::telemetry
