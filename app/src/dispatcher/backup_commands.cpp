// Bodies of the backup store's commands on the main thread: the list and deleting one.
#include "dispatcher/command_bodies.hpp"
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

}  // namespace velmora_flasher::dispatcher
