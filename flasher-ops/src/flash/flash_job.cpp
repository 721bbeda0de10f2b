// The flash job: checks, the daemon package, the image plan, the helper started before the
// image is ready, the ready-file hand-off, cancel, clean-up and the answer.
#include "flasher_ops/flash/flash_job.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "flasher_core/provision/provision_text.hpp"
#include "flasher_core/velmorad/package_choice.hpp"
#include "flasher_ops/backup/restore.hpp"
#include "flasher_ops/flash/decompress.hpp"
#include "flasher_ops/flash/image_cache.hpp"
#include "flasher_ops/flash/preparation_gate.hpp"
#include "flasher_ops/usbboard/flash_usb_board.hpp"
#include "flasher_ops/validation/checks.hpp"
#include "flasher_ops/validation/private_temp.hpp"
#include "flasher_ops/validation/random_names.hpp"
#include "flasher_ops/velmorad/fetch.hpp"
#include <platform_core/try.hpp>
#include <platform_utf8/ascii_case.hpp>

namespace flasher_ops::flash {
namespace {

namespace fs = std::filesystem;
using flasher_core::velmorad::VelmoradOutcome;
using Clock = std::chrono::steady_clock;
using HelperResult = platform::Result<std::optional<VelmoradOutcome>>;

std::atomic<bool> write_running{false};

// Holds the process's one write slot for the life of a job and of the helper it started, so
// that no new job runs beside a helper that may still write.
class WriteSlot {
 public:
  WriteSlot() : held_(!write_running.exchange(true)) {}
  ~WriteSlot() {
    if (held_) write_running.store(false);
  }
  WriteSlot(const WriteSlot&) = delete;
  WriteSlot& operator=(const WriteSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// The helper task's result, set once from whichever thread finishes it.
struct HelperTask {
  std::mutex lock;
  std::optional<HelperResult> result;

  void finish(HelperResult r) {
    std::lock_guard guard(lock);
    if (!result) result = std::move(r);
  }
  std::optional<HelperResult> peek() {
    std::lock_guard guard(lock);
    return result;
  }
};

// Waits until the task has ended, or until `limit` has passed when one is given.
asio::awaitable<std::optional<HelperResult>> wait_for(const std::shared_ptr<HelperTask>& task,
                                                      std::optional<std::chrono::milliseconds> limit,
                                                      std::chrono::milliseconds poll) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  for (;;) {
    if (auto r = task->peek()) co_return r;
    if (Clock::now() >= deadline) co_return std::nullopt;
    timer.expires_after(poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// "ok" or "abort", whole: written beside the file and renamed over it, so that the helper reads
// either text completely and "abort" can replace "ok". Failures are the helper's to notice by
// its time-out.
void write_ready_file(const fs::path& path, std::string_view text) {
  const fs::path staged = path.string() + "." + validation::random_bytes(4) + ".tmp";
  int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(staged.c_str(), path.c_str()) != 0) ::unlink(staged.c_str());
}

// Whether the helper has said anything yet (its first line comes once it runs as root), and
// whether it has begun to write the card.
bool helper_has_spoken(const PhaseLog& log) {
  auto contents = log.read();
  return !contents || !contents->marks.empty() || !contents->diag.empty();
}
bool helper_is_writing(const PhaseLog& log) {
  auto contents = log.read();
  if (!contents) return true;
  return std::ranges::any_of(contents->marks, [](const PhaseMark& m) { return m.name != "device"; });
}

// A helper that stopped because the job told it to, or whose pkexec the job ended.
bool stopped_on_request(const HelperResult& result, bool ended_pkexec) {
  if (result) return false;
  return result.error().find("image preparation aborted") != std::string::npos ||
         (ended_pkexec && result.error() == elevated_flash_failed);
}

bool ends_with_lower(std::string_view path, std::string_view suffix) {
  if (path.size() < suffix.size()) return false;
  auto tail = path.substr(path.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(),
                    [](char a, char b) { return platform::utf8::ascii_lower(a) == b; });
}

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

std::uint64_t ms_since(Clock::time_point start) {
  auto now = Clock::now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

struct VelmoradPlan {
  std::optional<flasher_core::provision::VelmoradUpdate> update;  // a package for the card
  std::optional<VelmoradOutcome> settled;                         // or the answer already fixed
};

// The card part of the job, from the target checks to the clean-up (steps 8 to 20).
asio::awaitable<HelperResult> write_card(const FlasherState& state, const FlashRequest& request,
                                         const flasher_core::provision::ProvisionConfig& config,
                                         const SharedSink& sink, const std::shared_ptr<PhaseLog>& log,
                                         FlashTiming& timing, const FlashJobServices& services,
                                         std::shared_ptr<WriteSlot> slot) {
  const CancelFlag cancel = state.cancel_worker;
  CO_TRY_OK(validation::validate_disk_path(request.target_disk));
  CO_TRY_OK(validation::check_fight_mode_access(config));
  CO_TRY(auto source_checked, validation::check_image_path(request.image_path));
  const fs::path source = source_checked;

  CO_TRY(auto disks, co_await services.list_disks());
  auto disk = std::find_if(disks.begin(), disks.end(),
                           [&](const devices::BlockDevice& d) { return d.path == request.target_disk; });
  if (disk == disks.end()) {
    co_return platform::fail(fmt::format("Target disk {} is not a valid removable device", request.target_disk));
  }
  const std::uint64_t card_bytes = disk->size;
  // Named by model and path: the capacity message states the card's size itself.
  const std::string card_label = fmt::format("{} ({})", disk->name, disk->path);

  CO_TRY(auto private_dir, validation::private_temp_dir());

  // The image plan.
  enum class Plan { cached_copy, temporary_copy, in_place };
  timing.compressed = ends_with_lower(source.string(), ".xz") || ends_with_lower(source.string(), ".gz");
  Plan plan = Plan::in_place;
  fs::path to_write = source;
  if (auto cached = decompressed_cache_path(source)) {
    plan = Plan::cached_copy;
    to_write = *cached;
  } else if (timing.compressed) {
    plan = Plan::temporary_copy;
    CO_TRY_OK(validation::check_host_disk_space(private_dir, decompress_space_bytes));
    // Named per job: another job or another instance of the application never shares it.
    to_write = validation::private_image_path(private_dir);
    std::error_code ec;
    fs::remove(to_write, ec);
  } else {
    CO_TRY_OK(validation::check_card_capacity(size_or_zero(source), card_bytes, card_label));
  }

  const std::string provision_text = flasher_core::provision::encode_provision_base64(
      flasher_core::provision::serialize_provision_config(config));
  const fs::path ready = private_dir / fmt::format("velmora-image-ready-{}.txt", validation::random_bytes(8));
  std::error_code ec;
  fs::remove(ready, ec);

  // The helper starts now, so that the authorization dialog and the preparation overlap.
  auto task = std::make_shared<HelperTask>();
  auto executor = co_await asio::this_coro::executor;
  auto control = std::make_shared<HelperControl>();
  HelperLaunchOptions launch = services.launch;
  launch.control = control;
  asio::co_spawn(executor,
                 flash_elevated(request.target_disk, to_write.string(), ready.string(), provision_text, sink,
                                cancel, launch),
                 [task, slot](std::exception_ptr error, HelperResult r) {
                   if (error) {
                     std::string what = "unknown error";
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       what = e.what();
                     } catch (...) {
                     }
                     task->finish(platform::fail("Elevated flash task failed", what));
                   } else {
                     task->finish(std::move(r));
                   }
                 });
  const auto preparation_start = Clock::now();

  std::optional<PreparationPermit> permit;
  // Another instance's sweep leaves the copy alone while this job's helper writes it.
  CacheCopyHold in_use;
  platform::Status prepared;
  if (plan == Plan::cached_copy) {
    auto gate = co_await acquire_preparation_gate(cancel);
    if (!gate) {
      prepared = std::unexpected(gate.error());
    } else {
      permit.emplace(std::move(*gate));
      auto kept = co_await keep_decompressed_copy(source, to_write, sink, cancel, &in_use);
      if (!kept) {
        prepared = std::unexpected(kept.error());
      } else if (*kept) {
        timing.decompress_ms = ms_since(preparation_start);
      }
    }
  } else if (plan == Plan::temporary_copy) {
    const std::string format = platform::utf8::ascii_lower(source.string());
    auto done = co_await decompress_in_background(source, to_write, format, cancel, sink);
    if (!done) {
      prepared = std::unexpected(done.error());
    } else {
      timing.decompress_ms = ms_since(preparation_start);
    }
  }
  if (prepared) {
    timing.image_bytes = size_or_zero(to_write);
    prepared = validation::check_card_capacity(timing.image_bytes, card_bytes, card_label);
  }

  HelperResult result;
  bool helper_ended = true;
  bool ended_pkexec = false;
  if (prepared) {
    write_ready_file(ready, "ok");
    sink->emit(FlashProgressPayload{FlashPhase::Writing, 0, timing.image_bytes, 0.0, 0});
    // A cancel before the helper has begun to write still stops it: "abort" replaces "ok" (a
    // helper that read "ok" already writes to the end), and a pkexec still showing its dialog
    // is ended.
    bool cancelled = false;
    asio::steady_timer timer(executor);
    for (;;) {
      if (auto ended = task->peek()) {
        result = std::move(*ended);
        break;
      }
      if (!cancelled && cancel->load() && !helper_is_writing(*log)) {
        cancelled = true;
        write_ready_file(ready, "abort");
        if (!helper_has_spoken(*log)) ended_pkexec = control->end_pkexec();
      }
      timer.expires_after(services.poll);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (cancelled && stopped_on_request(result, ended_pkexec)) result = platform::fail("Flash cancelled");
  } else {
    write_ready_file(ready, "abort");
    if (!helper_has_spoken(*log)) ended_pkexec = control->end_pkexec();
    auto ended = co_await wait_for(task, services.abort_wait, services.poll);
    helper_ended = ended.has_value();
    if (ended && !stopped_on_request(*ended, ended_pkexec) && !ended->has_value()) {
      result = std::move(*ended);
    } else {
      result = std::unexpected(prepared.error());
    }
  }

  // A helper that is still waiting must keep reading "abort": a late authorization must not
  // start a write.
  if (helper_ended) fs::remove(ready, ec);
  if (plan == Plan::temporary_copy) fs::remove(to_write, ec);
  co_return result;
}

}  // namespace

FlashJobServices default_flash_job_services() {
  FlashJobServices services;
  services.read_backup = [](const flasher_core::provision::RestoreChoice& choice) {
    return backup::read_backup_file(choice);
  };
  services.fetch_velmorad = [](std::string suite) { return velmorad::fetch_velmorad_package_async(std::move(suite)); };
  services.list_disks = [] { return devices::list_removable_disks(); };
  services.flash_usb_board = [](UsbFlashRequest request) { return usbboard::flash_usb_board(std::move(request)); };
  return services;
}

asio::awaitable<platform::Result<VelmoradOutcome>> run_flash_job(FlasherState state, FlashRequest request,
                                                                 EventEmitter emit, FlashJobServices services) {
  auto slot = std::make_shared<WriteSlot>();
  if (!slot->held()) co_return platform::fail(write_already_running);

  // 1. The restore document; its failure ends the job before anything else.
  flasher_core::provision::ProvisionConfig config;
  if (request.restore) {
    CO_TRY(auto document, services.read_backup(*request.restore));
    config.restore = std::move(document);
  }
  // 2-4.
  config.hostname = request.hostname;
  config.wifi = request.wifi;
  config.tailscale = request.tailscale;
  config.access = request.access;
  config.encryption = request.encryption;
  config.fight_mode = request.fight_mode;
  config.cloud_enroll = request.cloud_enroll;
  config.init_format = request.init_format;
  const auto summary = flasher_core::provision::summarize_provision(config);
  auto log = std::make_shared<PhaseLog>();
  SharedSink sink = std::make_shared<ProgressSink>(std::move(emit), log);
  const auto started = Clock::now();
  state.reset();

  // 5-6. The daemon package, when the image's version takes one.
  VelmoradPlan velmorad_plan;
  if (auto suite = flasher_core::velmorad::image_supports_velmorad(request.image_path)) {
    // Named locals, not temporaries inside the co_await: g++ 12 destroys some of those twice.
    std::string suite_name(*suite);
    auto fetched = co_await services.fetch_velmorad(std::move(suite_name));
    if (fetched) {
      velmorad_plan.update = std::move(*fetched);
    } else {
      velmorad_plan.settled = VelmoradOutcome::skipped(fetched.error());
    }
  } else {
    velmorad_plan.settled = VelmoradOutcome::built_in();
  }
  config.velmorad = velmorad_plan.update;

  // 7-20.
  FlashTiming timing;
  HelperResult result;
  if (request.target_disk.size() >= 4 && request.target_disk.rfind("usb:", 0) == 0) {
    UsbFlashRequest board{request.image_path, request.target_disk, sink, config, state.cancel_worker, &timing};
    result = co_await services.flash_usb_board(std::move(board));
  } else {
    result = co_await write_card(state, request, config, sink, log, timing, services, slot);
  }

  // 21. The answer.
  platform::Result<VelmoradOutcome> answer;
  if (!result) {
    answer = std::unexpected(result.error());
  } else if (velmorad_plan.settled) {
    answer = *velmorad_plan.settled;
  } else if (*result) {
    answer = **result;
  } else {
    answer = VelmoradOutcome::skipped(helper_said_nothing_about_velmorad);
  }

  // 22. The telemetry event; recording never fails the job.
  if (services.record) {
    FlashJobRecord record{request.job_id, started, answer, state.cancel_job->load(), {}, summary, timing};
    if (auto contents = log->read()) record.log = std::move(*contents);
    try {
      services.record(record);
    } catch (...) {
    }
  }
  co_return answer;
}

}  // namespace flasher_ops::flash
