// Bodies of the backup commands: the store's list and deleting one (quick, on the main thread)
// and a drone's backup (a task).
#include "dispatcher/command_bodies.hpp"
#include "flasher_ops/backup/backup_download.hpp"
#include "flasher_ops/backup/in_flight.hpp"
#include "flasher_ops/backup/store.hpp"
#include "platform_core/try.hpp"

namespace velmora_flasher::dispatcher {

// The rows keep the order in which the store lists them, and an empty store answers [] rather than
// null.
Reply run_list_backups(const CommandHost&, const CommandArgs&) {
  auto summaries = TRY(flasher_ops::backup::list_backups());
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& summary : summaries) rows.push_back(flasher_ops::backup::to_value(summary));
  return rows;
}

Reply run_delete_backup(const CommandHost&, const CommandArgs& args) {
  // A missing or non-string id returns here, before the store is touched.
  auto id = TRY(args.text("id"));
  TRY(flasher_ops::backup::delete_backup(id));
  return nullptr;
}

// Host and arguments are held by value because the coroutine can outlive the call that started it.
// The shared pointer keeps the host alive while the download is suspended, and CommandArgs only
// refers to `args`.
asio::awaitable<Reply> run_backup_device(std::shared_ptr<const CommandHost> host, nlohmann::json args) {
  CO_TRY(auto url, CommandArgs("backup_device", args).text("url"));
  auto* in_flight = host->state<flasher_ops::backup::InFlight>();
  if (!in_flight) co_return platform::fail("The backup state is not set up in this build");
  auto backing_up = flasher_ops::backup::backup_device(std::move(url), *in_flight);
  CO_TRY(auto stored, co_await std::move(backing_up));
  co_return flasher_ops::backup::to_value(stored);
}

}  // namespace velmora_flasher::dispatcher
