// The command table: names in byte order, where each runs and its body.
#include "dispatcher/command_table.hpp"

#include <algorithm>
#include <array>

#include "dispatcher/command_bodies.hpp"
#include "flasher/download_image_command.hpp"
#include "flasher/flash_image_job.hpp"
#include "flasher/recovery_file.hpp"

namespace velmora_flasher::dispatcher {
namespace {

// Ties each command name that the front end can send to the function that serves it and to the
// place where it runs. The array is built at compile time, and the static_asserts below it stop
// the build when the count or the order of names is off. command_table() hands out a view of that
// array, while find_command() searches the view it is given, so the dispatcher can work on another
// table as well.
constexpr Runs main_thread = Runs::main_thread;
constexpr Runs task = Runs::task;

// The third field is the plain body and the fourth the async one, so a coroutine needs the nullptr
// before it: backup_device has no plain body, while cancel_flash leaves async_body at its default
// null. An async body must be paired with task, because the dispatcher calls the plain body of a
// main_thread entry without looking at async_body.
constexpr std::array commands{
    Command{"allow_wifi_names", main_thread, run_allow_wifi_names},
    Command{"backup_device", task, nullptr, run_backup_device},
    Command{"cancel_flash", task, run_cancel_flash},
    Command{"cloud_account", main_thread, run_cloud_account},
    Command{"cloud_create_keyset", task, nullptr, run_cloud_create_keyset},
    Command{"cloud_list_cards", task, nullptr, run_cloud_list_cards},
    Command{"cloud_mark_lost", task, nullptr, run_cloud_mark_lost},
    Command{"cloud_provision_device", task, nullptr, run_cloud_provision_device},
    Command{"cloud_sign_in_poll", task, nullptr, run_cloud_sign_in_poll},
    Command{"cloud_sign_in_start", task, nullptr, run_cloud_sign_in_start},
    Command{"cloud_sign_out", main_thread, run_cloud_sign_out},
    Command{"debug_reply", main_thread, run_debug_reply},
    Command{"delete_backup", main_thread, run_delete_backup},
    Command{"detect_ssh_keys", main_thread, run_detect_ssh_keys},
    Command{"download_image", task, nullptr, run_download_image},
    Command{"fetch_tang_adv", task, nullptr, run_fetch_tang_adv},
    Command{"flash_image", task, nullptr, run_flash_image},
    Command{"headscale_users", task, nullptr, run_headscale_users},
    Command{"identify_public_key", main_thread, run_identify_public_key},
    Command{"join_wifi", task, nullptr, run_join_wifi},
    Command{"list_backups", main_thread, run_list_backups},
    Command{"list_block_devices", task, nullptr, run_list_block_devices},
    Command{"list_boards", main_thread, run_list_boards},
    Command{"list_releases", task, nullptr, run_list_releases},
    Command{"list_running_boards", task, run_list_running_boards},
    Command{"list_wifi_networks", task, nullptr, run_list_wifi_networks},
    Command{"local_tailscale", task, nullptr, run_local_tailscale},
    Command{"mint_auth_key", task, nullptr, run_mint_auth_key},
    Command{"open_device_window", task, run_open_device_window},
    Command{"prepare_image", task, nullptr, run_prepare_image},
    Command{"prepare_velmorad", task, nullptr, run_prepare_velmorad},
    Command{"probe_device", task, nullptr, run_probe_device},
    Command{"probe_devices", task, nullptr, run_probe_devices},
    Command{"read_public_key", main_thread, run_read_public_key},
    Command{"read_settings", main_thread, run_read_settings},
    Command{"reveal_event_log", main_thread, run_reveal_event_log},
    Command{"save_recovery_file", task, nullptr, run_save_recovery_file},
    Command{"set_background_backups", main_thread, run_set_background_backups},
    Command{"set_device_control_server", task, nullptr, run_set_device_control_server},
    Command{"tailscale_login", task, nullptr, run_tailscale_login},
    Command{"tailscale_status", task, nullptr, run_tailscale_status},
    Command{"test_wifi", task, nullptr, run_test_wifi},
    Command{"track", main_thread, run_track},
    Command{"update_settings", main_thread, run_update_settings},
};

// Strict less-than between neighbours rejects a repeated name as well as a wrong order. A name
// sorts before its own extensions, so probe_device comes before probe_devices.
constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < commands.size(); ++i)
    if (!(commands[i - 1].name < commands[i].name)) return false;
  return true;
}
// Adding or removing a command means changing this count too.
static_assert(commands.size() == 44);
static_assert(sorted_and_unique(), "keep the names in byte order, each once");

}  // namespace

// The span views an array with static storage, so pointers to its entries stay valid in tasks that
// outlive the dispatching call.
std::span<const Command> command_table() {
  return commands;
}

// A linear scan that does not rely on the order, so a table passed in by a caller may be unsorted;
// the first match wins. The result points into that table, which must outlive it.
const Command* find_command(std::span<const Command> table, std::string_view name) {
  auto it = std::find_if(table.begin(), table.end(), [name](const Command& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace velmora_flasher::dispatcher
