// The download_image command: arguments, the managed cancel flags, the "download" event.
#include "flasher/download_image_command.hpp"

#include "dispatcher/command_args.hpp"
#include "flasher_ops/download/download.hpp"
#include "flasher_ops/flash/flasher_state.hpp"
#include "platform_core/try.hpp"
#include "platform_webview/app_handle.hpp"
#include "telemetry/job_events.hpp"

namespace velmora_flasher::dispatcher {

// Decodes the arguments, runs the image download as a coroutine and turns its outcome into the
// command's reply. Progress reports pass through a callback to the application's pages while the
// download runs. Once it ends, its figures go into a telemetry event before the result is
// examined, so a failed download is recorded too. A bad argument or an absent flash state returns
// earlier and records nothing.
asio::awaitable<Reply> run_download_image(std::shared_ptr<const CommandHost> host, nlohmann::json args) {
  const CommandArgs decoded("download_image", args);
  CO_TRY(auto job_id, decoded.text("jobId"));
  CO_TRY(auto download_url, decoded.text("downloadUrl"));
  CO_TRY(auto checksum_url, decoded.text("checksumUrl"));
  auto* state = host->state<flasher_ops::flash::FlasherState>();
  if (!state) co_return platform::fail("The flash state is not set up in this build");

  // Captures the shared pointer by value, so the host lives as long as the callback does; without
  // a window the report is dropped.
  flasher_ops::download::ProgressCallback progress = [host](const flasher_ops::download::DownloadProgress& p) {
    if (const auto* app = host->app()) {
      (void)app->emit(flasher_ops::download::download_progress_event, flasher_ops::download::to_json(p));
    }
  };
  const flasher_ops::flash::FlasherState flags = *state;
  std::string url = std::move(download_url);
  std::string sum = std::move(checksum_url);
  auto run = co_await flasher_ops::download::download_image(flags, std::move(url), std::move(sum), std::move(progress));

  auto context = host->telemetry();
  telemetry::DownloadEvent event;
  // The error text is copied here because the reply below still needs it and moves it out.
  event.head = telemetry::new_telemetry_event("download", job_id, context.app_version, run.outcome, run.duration_ms,
                                              run.result ? std::nullopt : std::optional<std::string>(run.result.error()));
  event.bytes = run.bytes;
  event.cached = run.cached;
  event.mbps = run.mbps;
  event.retries = run.stats.retries;
  event.restarts = run.stats.restarts;
  event.resumed_bytes = run.stats.resumed_bytes;
  telemetry::track_download_event(context, event);

  if (!run.result) co_return std::unexpected(std::move(run.result.error()));
  co_return flasher_ops::download::to_json(*run.result);
}

}  // namespace velmora_flasher::dispatcher
