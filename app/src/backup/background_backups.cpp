// The GUI's background backups: the passes of flasher_ops on the task run time.
#include "backup/background_backups.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "flasher_ops/backup/background_backups.hpp"
#include "flasher_ops/backup/in_flight.hpp"
#include "platform_webview/runtime.hpp"

namespace velmora_flasher::backup {

void spawn_background_backups(const platform::webview::AppHandle& app) {
  auto* in_flight = app.try_state<flasher_ops::backup::InFlight>();
  if (!in_flight) return;
  auto services = flasher_ops::backup::application_backup_services(*in_flight, [app] {
    (void)app.emit("flasher:backups-changed", nullptr);  // a failed emission is ignored
  });
  auto passes = flasher_ops::backup::run_background_backups(std::move(services),
                                                            flasher_ops::backup::steady_schedule_clock());
  asio::co_spawn(platform::webview::executor(), std::move(passes), asio::detached);
}

}  // namespace velmora_flasher::backup
