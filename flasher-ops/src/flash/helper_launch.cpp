// The helper launch: provision file, progress file, the helper's command line and its result.
#include "flasher_ops/flash/helper_launch.hpp"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "flasher_core/velmorad/outcome_reader.hpp"
#include "helper/utf8.hpp"
#include "flasher_ops/flash/progress_reader.hpp"
#include "flasher_ops/validation/private_temp.hpp"
#include "flasher_ops/validation/random_names.hpp"
#include "platform_process/run.hpp"
#include "platform_process/running_child.hpp"
#include "platform_utf8/utf8.hpp"
#include "helper/errno_text.hpp"
#include <platform_core/try.hpp>

namespace flasher_ops::flash {
namespace {

namespace fs = std::filesystem;
using flasher_core::velmorad::VelmoradOutcome;
using LaunchResult = platform::Result<std::optional<VelmoradOutcome>>;

using helper::errno_text;

// The progress file is made fresh in the private directory: created exclusively, never through
// a link, readable and writable by this user only (root's helper appends to it regardless).
platform::Status create_progress_file(const fs::path& path) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return platform::fail("Failed to create progress file", errno_text(errno));
  ::close(fd);
  return {};
}

// A file that cannot be opened reads as empty text, the same as a helper that reported nothing;
// the result then rests on how the child ended.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the child's run came to.
struct Launch {
  // With no failure and succeeded false, the child did run but left with another code, by a signal
  // or by time-out.
  std::optional<std::string> failure;  // could not start or be awaited
  bool succeeded = false;              // exited normally with code 0
};

// Keeps the cause from carrying two introductions: "Failed to run pkexec: X" becomes "X", which
// run_child puts behind its own wording. A message without that exact prefix comes back whole.
std::string strip_run_prefix(const std::string& message, const std::string& program) {
  std::string prefix = fmt::format("Failed to run {}: ", program);
  if (message.rfind(prefix, 0) == 0) return message.substr(prefix.size());
  return message;
}

}  // namespace

// Called from the command's on_start hook. The child and the pkexec flag change under one lock, so
// end_pkexec never pairs a new child with an old flag.
void HelperControl::started(std::shared_ptr<platform::process::RunningChild> child, bool through_pkexec) {
  std::lock_guard guard(lock_);
  child_ = std::move(child);
  through_pkexec_ = through_pkexec;
}

// run_child calls this as soon as run_async returns; from then on end_pkexec finds no child and
// returns false.
void HelperControl::ended() {
  std::lock_guard guard(lock_);
  child_.reset();
}

// Acts only on a child started through pkexec; a helper started directly as root is left to read
// "abort" from the ready file. write_card keeps the answer, because it decides whether a plain
// elevated_flash_failed counts as a requested stop.
bool HelperControl::end_pkexec() {
  std::lock_guard guard(lock_);
  if (!child_ || !through_pkexec_) return false;
  // Never after the run has reaped pkexec: its id may belong to another process by then.
  return child_->signal_group(SIGTERM);
}

HelperLaunchOptions default_helper_launch_options() {
  HelperLaunchOptions options;
  options.current_exe = []() -> platform::Result<fs::path> {
    std::error_code ec;
    // The link names the running binary, so the helper is this same program started again with
    // --flash-helper.
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return platform::fail("Failed to find current exe", ec.message());
    return path;
  };
  // The effective user id decides, so a process started through sudo counts as root and skips
  // pkexec.
  options.is_root = [] { return ::geteuid() == 0; };
  options.exchange_dir = [] { return validation::private_temp_dir(); };
  return options;
}

std::vector<std::string> helper_command_args(const std::string& device, const std::string& image,
                                             const std::string& progress_file,
                                             const std::string& provision_file,
                                             const std::string& ready_file) {
  // The provision text itself stays off the command line, where other users could list it; only
  // the path of its file is passed.
  return {"--flash-helper", "--device",         device,         "--image",
          image,            "--progress-file",  progress_file,  "--provision-file",
          provision_file,   "--image-ready-file", ready_file};
}

platform::Status write_provision_file(const fs::path& path, std::string_view bytes) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return platform::fail(fmt::format("Failed to create {}: {}", path.string(), errno_text(errno)));
  std::size_t written = 0;
  std::string failure;
  // A write may take only part of the buffer: if 4096 of 5000 bytes go out, the next turn sends
  // the remaining 904 from offset 4096. An interrupted call is simply repeated.
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = errno_text(errno);
      break;
    }
    // Without this case a write that makes no progress would keep the loop turning for ever.
    if (n == 0) {
      failure = "failed to write whole buffer";
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!failure.empty()) return platform::fail(fmt::format("Failed to write {}: {}", path.string(), failure));
  return {};
}

// Clears provision files left by runs that ended before removing their own. A younger file is
// kept, since another running instance may still need it. A folder that cannot be listed is passed
// over silently.
void remove_stale_provision_files(const fs::path& dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    if (entry.path().filename().string().rfind("velmora-provision-", 0) != 0) continue;
    struct stat st {};
    // lstat takes the age of a link itself, not of the file it points to.
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // A time ahead of the clock gives no usable age, so the file stays.
    if (modified > now) continue;
    // The limit is inclusive: at 12:00:00 a file from 11:00:00 goes and one from 11:00:01 stays.
    if (now - modified >= std::chrono::seconds(3600)) fs::remove(entry.path(), ec);
  }
}

// Takes the first string "error" and the first "velmorad" value that parses, possibly from
// different lines; later ones are ignored. Blank lines, broken JSON such as a half-written last
// line, and values that are not objects are skipped.
HelperReport read_helper_report(std::string_view progress_text) {
  HelperReport report;
  std::size_t start = 0;
  while (start <= progress_text.size()) {
    std::size_t nl = progress_text.find('\n', start);
    std::size_t stop = nl == std::string_view::npos ? progress_text.size() : nl;
    std::string_view line = progress_text.substr(start, stop - start);
    start = stop + 1;
    line = platform::utf8::trim_white_space(line);
    if (!line.empty()) {
      // With exceptions turned off, malformed text gives a discarded value instead of a throw.
      auto value = nlohmann::json::parse(line, nullptr, false);
      if (!value.is_discarded() && value.is_object()) {
        if (!report.error) {
          if (auto e = value.find("error"); e != value.end() && e->is_string()) report.error = e->get<std::string>();
        }
        if (!report.velmorad) {
          if (auto v = value.find("velmorad"); v != value.end()) {
            // A value that does not parse leaves the field empty, so a later line can still fill
            // it.
            if (auto outcome = flasher_core::velmorad::parse_velmorad_outcome(v->dump()); outcome) {
              report.velmorad = std::move(*outcome);
            }
          }
        }
      }
    }
    if (nl == std::string_view::npos) break;
  }
  return report;
}

// Runs from before the image is ready until the helper has exited. An empty optional means that
// the helper succeeded without reporting an outcome, which run_flash_job turns into a skipped one.
asio::awaitable<LaunchResult> flash_elevated(std::string device, std::string image, std::string ready_file,
                                             std::string provision_text, SharedSink sink,
                                             CancelFlag cancel_worker, HelperLaunchOptions options) {
  using namespace asio::experimental::awaitable_operators;

  CO_TRY(auto exe, options.current_exe());
  CO_TRY(auto exchange_dir, options.exchange_dir());
  // A random part besides the process id: a late helper of an aborted job never meets the
  // next job's file.
  const fs::path progress =
      exchange_dir / fmt::format("velmora-flash-progress-{}-{}.jsonl", ::getpid(), validation::random_bytes(8));
  CO_TRY_OK(create_progress_file(progress));

  auto stop = std::make_shared<std::atomic<bool>>(false);
  remove_stale_provision_files(exchange_dir);
  const fs::path provision =
      exchange_dir / fmt::format("velmora-provision-{}.b64", validation::random_bytes(8));
  if (auto written = write_provision_file(provision, provision_text); !written) {
    std::error_code ec;
    fs::remove(progress, ec);
    co_return std::unexpected(written.error());
  }

  const bool direct = options.is_root();
  platform::process::Command command;
  // The helper's and pkexec's own messages (a usage text, an authorisation prompt on a
  // terminal) belong on this process's terminal.
  command.inherit_stdio = true;
  auto args = helper_command_args(device, image, progress.string(), provision.string(), ready_file);
  if (direct) {
    command.program = exe.string();
    command.args = std::move(args);
  } else {
    command.program = "pkexec";
    // pkexec takes the program to run as its first argument, then that program's own arguments.
    command.args = {exe.string()};
    command.args.insert(command.args.end(), args.begin(), args.end());
  }

  // The child runs while the reader follows its progress file; the reader stops after the
  // child has exited and the provision file is gone.
  if (options.control) {
    command.on_start = [control = options.control, direct](const std::shared_ptr<platform::process::RunningChild>& child) {
      control->started(child, !direct);
    };
  }
  // Captures by reference, which holds because both coroutines are awaited to their end while this
  // frame is alive.
  auto run_child = [&]() -> asio::awaitable<Launch> {
    Launch launch;
    auto outcome = co_await platform::process::run_async(command);
    if (options.control) options.control->ended();
    if (!outcome) {
      std::string cause = strip_run_prefix(outcome.error(), command.program);
      launch.failure = direct ? fmt::format("Failed to launch the flash helper: {}", cause)
                              : fmt::format("Failed to launch elevated flasher via pkexec: {}", cause);
    } else {
      launch.succeeded = outcome->exit_code == 0 && outcome->term_signal == 0 && !outcome->timed_out;
    }
    std::error_code ec;
    fs::remove(provision, ec);
    // Set after failed launches as well as finished runs: the joint wait below also waits for the
    // reader, which follows this flag.
    stop->store(true);
    co_return launch;
  };
  auto follow_progress = [&]() -> asio::awaitable<bool> {
    co_await read_flash_progress(progress, sink, stop);
    co_return true;
  };
  auto child = run_child();
  auto reader = follow_progress();
  // Neither coroutine has begun before this point; the operator runs them together and resumes
  // once both are done.
  auto [launch, reader_done] = co_await (std::move(child) && std::move(reader));
  (void)reader_done;

  std::string text = read_text(progress);
  // Text that is not valid UTF-8 is dropped whole, leaving an empty report.
  if (!helper::valid_utf8(text)) text.clear();
  HelperReport report = read_helper_report(text);
  std::error_code ec;
  fs::remove(progress, ec);

  LaunchResult result;
  // The helper's own error is preferred, as it names the cause. After a successful exit, an error
  // line in the report is not consulted.
  if (launch.failure) {
    result = std::unexpected(report.error ? *report.error : *launch.failure);
  } else if (launch.succeeded) {
    result = std::move(report.velmorad);
  } else {
    // stopped_on_request compares against exactly this text to recognise a pkexec that the job
    // ended.
    result = std::unexpected(report.error ? *report.error : std::string(elevated_flash_failed));
  }
  // write_card prepares the image under this same flag, so a failed helper also stops a
  // decompression whose result nobody would write. The job's own cancel flag stays untouched.
  if (!result) cancel_worker->store(true);
  co_return result;
}

}  // namespace flasher_ops::flash
