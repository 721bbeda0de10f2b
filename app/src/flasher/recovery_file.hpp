// The recovery-key file: the save dialog, then the text written to the chosen path. The file
// holds a disk-encryption recovery key, so a new file is readable by its owner only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatcher/command_host.hpp"
#include "dispatcher/command_table.hpp"
#include "platform_core/result.hpp"
#include "platform_webview/plugins/dialog.hpp"

namespace velmora_flasher::flasher {

// Shows a save dialog and calls `done` once, from any thread, with the chosen path or nothing.
using SaveDialog = std::function<void(platform::webview::SaveDialogOptions, platform::webview::DialogDone)>;

// Creates or truncates the file (mode 0600 for a new one; an existing one is closed to others
// too) and writes `contents` in one go. "could not write {}: {}".
platform::Status write_recovery_file(const std::filesystem::path& path, std::string_view contents);

// True when written, false when the operator cancelled; "channel closed" when the dialog
// never answers.
asio::awaitable<platform::Result<bool>> save_recovery_file(SaveDialog dialog, std::string default_name,
                                                           std::string contents);

}  // namespace velmora_flasher::flasher

namespace velmora_flasher::dispatcher {

asio::awaitable<Reply> run_save_recovery_file(std::shared_ptr<const CommandHost> host, nlohmann::json args);

}  // namespace velmora_flasher::dispatcher
