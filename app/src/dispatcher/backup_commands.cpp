// Bodies of the backup commands: the store's list and deleting one (quick, on the main thread)
// and a drone's backup (a task).
#include "dispatcher/command_bodies.hpp"
#include "flasher_ops/backup/backup_download.hpp"
#include "flasher_ops/backup/in_flight.hpp"
#include "flasher_ops/backup/store.hpp"

namespace velmora_flasher::dispatcher {

Reply run_list_backups(const CommandHost&, const CommandArgs&) {
  auto summaries = flasher_ops::backup::list_backups();
  if (!summaries) return std::unexpected(std::move(summaries.error()));
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& summary : *summaries) rows.push_back(flasher_ops::backup::to_value(summary));
  return rows;
}

Reply run_delete_backup(const CommandHost&, const CommandArgs& args) {
  auto id = args.text("id");
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto removed = flasher_ops::backup::delete_backup(*id); !removed) return std::unexpected(std::move(removed.error()));
  return nullptr;
}

asio::awaitable<Reply> run_backup_device(std::shared_ptr<const CommandHost> host, nlohmann::json args) {
  auto url = CommandArgs("backup_device", args).text("url");
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto* in_flight = host->state<flasher_ops::backup::InFlight>();
  if (!in_flight) co_return platform::fail("The backup state is not set up in this build");
  auto backing_up = flasher_ops::backup::backup_device(std::move(*url), *in_flight);
  auto stored = co_await std::move(backing_up);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return flasher_ops::backup::to_value(*stored);
}

}  // namespace velmora_flasher::dispatcher
