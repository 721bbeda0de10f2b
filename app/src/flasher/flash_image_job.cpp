// The flash_image command's body: the decoded arguments handed to the flash job, its progress
// sent to every webview, and its telemetry event recorded when it ends.
#include "flasher/flash_image_job.hpp"

#include "dispatcher/command_bodies.hpp"
#include "dispatcher/flash_image_command.hpp"
#include "flasher/flash_event.hpp"
#include "flasher_ops/flash/flash_job.hpp"
#include "platform_core/try.hpp"
#include "platform_webview/app_handle.hpp"

namespace velmora_flasher::dispatcher {

// Connects a flash job to the application: decoded arguments become the job's request, an emitter
// forwards its events to the pages, and a recording service turns its final record into telemetry.
// The coroutine then waits for the job and converts its result into the reply. The emitter and the
// recorder each hold the host by shared pointer, so it stays alive while either exists.
flasher_ops::flash::EventEmitter window_emitter(std::shared_ptr<const CommandHost> host) {
  return [host = std::move(host)](std::string_view event, const nlohmann::ordered_json& payload) {
    if (const auto* app = host->app()) (void)app->emit(event, payload);
  };
}

asio::awaitable<Reply> run_flash_image(std::shared_ptr<const CommandHost> host, nlohmann::json args) {
  // Bad arguments return here, before a job or its services exist.
  CO_TRY(auto decoded, decode_flash_image_args(CommandArgs("flash_image", args)));
  auto* state = host->state<flasher_ops::flash::FlasherState>();
  if (!state) co_return platform::fail("The flash state is not set up in this build");

  flasher_ops::flash::FlashRequest request = std::move(decoded);

  flasher_ops::flash::EventEmitter emit = window_emitter(host);
  auto services = flasher_ops::flash::default_flash_job_services();
  services.record = [host](const flasher_ops::flash::FlashJobRecord& record) {
    // One context serves both uses, so the event carries the version from the same context it is
    // tracked with.
    auto context = host->telemetry();
    telemetry::track_flash_event(context, flasher::flash_event(record, context.app_version));
  };
  auto result = co_await flasher_ops::flash::run_flash_job(*state, std::move(request), std::move(emit),
                                                           std::move(services));
  co_return flash_image_reply(std::move(result));
}

}  // namespace velmora_flasher::dispatcher
