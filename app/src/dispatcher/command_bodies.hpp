// The bodies of the 44 commands, one function each, named after the command. A body decodes
// its arguments in the order of the command table, calls the work and returns the reply; a body
// that waits is a coroutine.
#pragma once

#include "dispatcher/command_table.hpp"

namespace velmora_flasher::dispatcher {

// Two signatures are used. A body that returns Reply finishes before its caller goes on, so it can
// borrow the host and the decoded arguments. A body that returns an awaitable may be suspended
// after its caller has returned, so it shares ownership of the host and owns its JSON; changing
// those parameters to references could leave them dangling.
Reply run_allow_wifi_names(const CommandHost& host, const CommandArgs& args);
// Reads `url` first, then needs the InFlight state registered on the host and fails without it.
// The reply describes the stored backup.
asio::awaitable<Reply> run_backup_device(std::shared_ptr<const CommandHost> host, nlohmann::json args);
Reply run_cancel_flash(const CommandHost& host, const CommandArgs& args);
// Answers null when there is no account, which differs from the error given when the host has no
// CloudState.
Reply run_cloud_account(const CommandHost& host, const CommandArgs& args);
// Decodes `label` before looking up CloudState, so a bad argument is the error reported when both
// are wrong.
asio::awaitable<Reply> run_cloud_create_keyset(std::shared_ptr<const CommandHost> host, nlohmann::json args);
asio::awaitable<Reply> run_cloud_list_cards(std::shared_ptr<const CommandHost> host, nlohmann::json args);
// Takes `id` and answers null on success; a failure of the cloud call is passed on as the error.
asio::awaitable<Reply> run_cloud_mark_lost(std::shared_ptr<const CommandHost> host, nlohmann::json args);
// Reads the key `deviceName`. The reply is parsed back from the text of the card's enrollment
// writer into ordered JSON, so members keep the order in which they were written.
asio::awaitable<Reply> run_cloud_provision_device(std::shared_ptr<const CommandHost> host, nlohmann::json args);
// Takes `token` and passes CloudState to the poll, so the host must have that state registered,
// while starting a sign-in does not need it.
asio::awaitable<Reply> run_cloud_sign_in_poll(std::shared_ptr<const CommandHost> host, nlohmann::json args);
asio::awaitable<Reply> run_cloud_sign_in_start(std::shared_ptr<const CommandHost> host, nlohmann::json args);
// Sets the stored session to none and answers null; it fails if CloudState is absent or the
// session can't be set.
Reply run_cloud_sign_out(const CommandHost& host, const CommandArgs& args);
Reply run_debug_reply(const CommandHost& host, const CommandArgs& args);
// Takes `id` and answers null once the store has deleted that backup; the store's error is
// returned unchanged.
Reply run_delete_backup(const CommandHost& host, const CommandArgs& args);
Reply run_detect_ssh_keys(const CommandHost& host, const CommandArgs& args);
asio::awaitable<Reply> run_fetch_tang_adv(std::shared_ptr<const CommandHost> host, nlohmann::json args);
asio::awaitable<Reply> run_flash_image(std::shared_ptr<const CommandHost> host, nlohmann::json args);
asio::awaitable<Reply> run_headscale_users(std::shared_ptr<const CommandHost> host, nlohmann::json args);
Reply run_identify_public_key(const CommandHost& host, const CommandArgs& args);
asio::awaitable<Reply> run_join_wifi(std::shared_ptr<const CommandHost> host, nlohmann::json args);
// Reads no arguments and answers an array with one row per backup summary, or the store's error if
// listing fails.
Reply run_list_backups(const CommandHost& host, const CommandArgs& args);
asio::awaitable<Reply> run_list_block_devices(std::shared_ptr<const CommandHost> host, nlohmann::json args);
Reply run_list_boards(const CommandHost& host, const CommandArgs& args);
asio::awaitable<Reply> run_list_releases(std::shared_ptr<const CommandHost> host, nlohmann::json args);
Reply run_list_running_boards(const CommandHost& host, const CommandArgs& args);
asio::awaitable<Reply> run_list_wifi_networks(std::shared_ptr<const CommandHost> host, nlohmann::json args);
asio::awaitable<Reply> run_local_tailscale(std::shared_ptr<const CommandHost> host, nlohmann::json args);
asio::awaitable<Reply> run_mint_auth_key(std::shared_ptr<const CommandHost> host, nlohmann::json args);
Reply run_open_device_window(const CommandHost& host, const CommandArgs& args);
asio::awaitable<Reply> run_prepare_image(std::shared_ptr<const CommandHost> host, nlohmann::json args);
asio::awaitable<Reply> run_prepare_velmorad(std::shared_ptr<const CommandHost> host, nlohmann::json args);
asio::awaitable<Reply> run_probe_device(std::shared_ptr<const CommandHost> host, nlohmann::json args);
asio::awaitable<Reply> run_probe_devices(std::shared_ptr<const CommandHost> host, nlohmann::json args);
Reply run_read_public_key(const CommandHost& host, const CommandArgs& args);
Reply run_read_settings(const CommandHost& host, const CommandArgs& args);
Reply run_reveal_event_log(const CommandHost& host, const CommandArgs& args);
Reply run_set_background_backups(const CommandHost& host, const CommandArgs& args);
asio::awaitable<Reply> run_set_device_control_server(std::shared_ptr<const CommandHost> host, nlohmann::json args);
asio::awaitable<Reply> run_tailscale_login(std::shared_ptr<const CommandHost> host, nlohmann::json args);
asio::awaitable<Reply> run_tailscale_status(std::shared_ptr<const CommandHost> host, nlohmann::json args);
asio::awaitable<Reply> run_test_wifi(std::shared_ptr<const CommandHost> host, nlohmann::json args);
Reply run_track(const CommandHost& host, const CommandArgs& args);
Reply run_update_settings(const CommandHost& host, const CommandArgs& args);

}  // namespace velmora_flasher::dispatcher
