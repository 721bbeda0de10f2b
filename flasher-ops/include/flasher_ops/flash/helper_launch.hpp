// Starting the privileged flash helper (this executable in its helper mode, through pkexec
// when the GUI is not root), following its progress file while it runs, and turning what it
// left there into the job's result.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "flasher_core/velmorad/outcome.hpp"
#include "flasher_ops/flash/flasher_state.hpp"
#include "flasher_ops/flash/progress.hpp"
#include "platform_core/result.hpp"
#include "platform_process/running_child.hpp"

namespace flasher_ops::flash {

inline constexpr const char* elevated_flash_failed =
    "Elevated flash failed (authorization declined or write error)";

// What a job may do to the helper it started: end pkexec while it still waits for the
// operator's authorization, so that a cancelled job leaves no dialog behind that could still
// start a write.
class HelperControl {
 public:
  void started(std::shared_ptr<platform::process::RunningChild> child, bool through_pkexec);
  void ended();
  // Sends SIGTERM to pkexec's process group while pkexec has not been reaped; once pkexec has
  // started the root helper, an unprivileged GUI may not signal it and nothing happens. True
  // when the signal was delivered.
  bool end_pkexec();

 private:
  std::mutex lock_;
  std::shared_ptr<platform::process::RunningChild> child_;
  bool through_pkexec_ = false;
};

// Where and how the helper is started; tests point these at a built executable and fakes.
struct HelperLaunchOptions {
  // The running executable; the helper is the same program.
  std::function<platform::Result<std::filesystem::path>()> current_exe;
  // Whether the GUI already runs as root (then pkexec is not used).
  std::function<bool()> is_root;
  // Where the progress and provision files are made (and old provision files swept): the
  // private temporary directory, since the root helper takes them only from a folder of the
  // caller's own that nobody else may write to.
  std::function<platform::Result<std::filesystem::path>()> exchange_dir;
  // Told the child process of this run; optional.
  std::shared_ptr<HelperControl> control;
};

HelperLaunchOptions default_helper_launch_options();

// The eleven arguments after the program path, in their fixed order.
std::vector<std::string> helper_command_args(const std::string& device, const std::string& image,
                                             const std::string& progress_file,
                                             const std::string& provision_file,
                                             const std::string& ready_file);

// Removes a file at the path, then creates it exclusively, mode 0600, and writes the bytes.
// "Failed to create {}: {}" / "Failed to write {}: {}".
platform::Status write_provision_file(const std::filesystem::path& path, std::string_view bytes);

// Removes "velmora-provision-*" entries of `dir` last modified an hour or more ago.
void remove_stale_provision_files(const std::filesystem::path& dir,
                                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// What the helper left in its progress file once it has exited.
struct HelperReport {
  std::optional<std::string> error;  // the first "error" line's text
  std::optional<flasher_core::velmorad::VelmoradOutcome> velmorad;  // the first readable one
};
HelperReport read_helper_report(std::string_view progress_text);

// Runs the helper to its end. Result: the daemon package outcome the helper reported, if any,
// or one error message; on an error of a launched helper `cancel_worker` is set, which stops
// a preparation of the same job that still runs.
asio::awaitable<platform::Result<std::optional<flasher_core::velmorad::VelmoradOutcome>>> flash_elevated(
    std::string device, std::string image, std::string ready_file, std::string provision_text,
    SharedSink sink, CancelFlag cancel_worker, HelperLaunchOptions options = default_helper_launch_options());

}  // namespace flasher_ops::flash
