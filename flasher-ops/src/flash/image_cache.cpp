// The decompressed copies in the image cache: where they lie, when they are still good, the
// sweep that keeps one at a time, and their preparation under the process-wide gate.
#include "flasher_ops/flash/image_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "flasher_ops/flash/decompress.hpp"
#include "flasher_ops/flash/preparation_gate.hpp"
#include "flasher_ops/app_dirs/app_dirs.hpp"
#include "flasher_ops/blocking_pool/run_blocking.hpp"
#include "flasher_ops/validation/checks.hpp"
#include "platform_files/read_regular_file.hpp"
#include "platform_files/unique_fd.hpp"
#include <platform_utf8/ascii_case.hpp>

namespace flasher_ops::flash {
namespace {

using platform::utf8::ascii_lower;

bool ends_with(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::ranges::equal(a, b);
}

std::filesystem::path record_path(const std::filesystem::path& copy) { return copy.string() + ".complete"; }

std::optional<std::uint64_t> size_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::string record_text(std::uint64_t copy_bytes, std::uint64_t source_bytes) {
  return fmt::format("{} {}\n", copy_bytes, source_bytes);
}

// Writes the bytes to the disk before returning; "what: cause" on failure.
platform::Status sync_path(const std::filesystem::path& path, int flags) {
  platform::files::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd) return platform::fail(std::strerror(errno));
  if (::fsync(fd.get()) != 0) return platform::fail(std::strerror(errno));
  return {};
}

// The record of a finished copy, written beside it and renamed over the old one, then made
// durable with its folder.
platform::Status write_record(const std::filesystem::path& copy, std::uint64_t copy_bytes,
                              std::uint64_t source_bytes) {
  const auto record = record_path(copy);
  const auto staged = std::filesystem::path(record.string() + ".tmp");
  const std::string text = record_text(copy_bytes, source_bytes);
  {
    platform::files::UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return platform::fail(std::strerror(errno));
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd.get()) != 0) {
      return platform::fail(std::strerror(errno));
    }
    if (int error = fd.close_now(); error != 0) return platform::fail(std::strerror(error));
  }
  std::error_code ec;
  std::filesystem::rename(staged, record, ec);
  if (ec) return platform::fail(ec.message());
  return sync_path(copy.parent_path(), O_RDONLY | O_DIRECTORY);
}

// `fd` is still the file that `path` names: it was not removed or replaced meanwhile.
bool still_at(int fd, const std::filesystem::path& path) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// Last written within the writer's lease. A time far ahead of the clock does not keep a file
// for ever.
bool within_writer_lease(const struct stat& info) {
  using namespace std::chrono;
  const auto modified = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(info.st_mtim.tv_sec) + nanoseconds(info.st_mtim.tv_nsec)));
  const auto now = system_clock::now();
  return modified > now - cache_writer_lease && modified < now + cache_writer_lease;
}

bool is_partial_name(const std::filesystem::path& path) {
  return ends_with(ascii_lower(path.filename().string()), ".img.partial");
}

// Open-file-description locks over the whole file: shared by other holders of the same file
// alike, whichever process they are in, and turned from exclusive to shared in one step.
bool lock_whole_file(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// A regular file at `path`, opened without following a link or waiting; none otherwise.
platform::files::UniqueFd open_cache_file(const std::filesystem::path& path, int flags) {
  platform::files::UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (fd && (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))) fd.reset();
  return fd;
}

// Some process holds the file locked (a writer, or an instance writing it to a card), or it is
// a copy in progress whose writer's lease still runs. Otherwise it stays locked exclusively
// through `fd` (open for reading and writing) until that is closed.
bool in_use(int fd, const std::filesystem::path& path) {
  struct stat info {};
  if (!lock_whole_file(fd, F_WRLCK) || ::fstat(fd, &info) != 0) return true;
  return is_partial_name(path) && within_writer_lease(info);
}

bool in_use(const std::filesystem::path& path) {
  auto fd = open_cache_file(path, O_RDWR);
  return fd && in_use(fd.get(), path);
}

// Removes one cache file unless it is in use. Locked exclusively while it is judged and
// removed, so that nobody takes it up in between.
void remove_unless_in_use(const std::filesystem::path& path) {
  struct stat named {};
  std::error_code ignored;
  if (::lstat(path.c_str(), &named) != 0) return;
  if (!S_ISREG(named.st_mode)) {
    // A link or another kind of file is never a copy that someone writes or reads.
    std::filesystem::remove(path, ignored);
    return;
  }
  auto fd = open_cache_file(path, O_RDWR);
  if (!fd) {
    std::filesystem::remove(path, ignored);
    return;
  }
  if (in_use(fd.get(), path)) return;
  if (!still_at(fd.get(), path)) return;  // replaced meanwhile: the next sweep judges the new one
  std::filesystem::remove(path, ignored);
}

// The copy at `path` locked shared for a reader, when it is there and nobody holds it
// exclusively (its writer renaming it, or a sweep removing it).
std::optional<platform::files::UniqueFd> lock_copy_shared(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto fd = open_cache_file(path, O_RDONLY);
    if (!fd || !lock_whole_file(fd.get(), F_RDLCK)) return std::nullopt;
    if (still_at(fd.get(), path)) return fd;
  }
  return std::nullopt;
}

// The copy in progress, created when missing and locked exclusively for this writer; none
// while another process writes it.
platform::Result<std::optional<platform::files::UniqueFd>> lock_partial(const std::filesystem::path& partial) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    platform::files::UniqueFd fd(
        ::open(partial.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (!fd) return platform::fail(std::strerror(errno));
    if (!lock_whole_file(fd.get(), F_WRLCK)) {
      if (errno == EAGAIN || errno == EACCES) return std::optional<platform::files::UniqueFd>();
      return platform::fail(std::strerror(errno));
    }
    // A sweep may have removed a leftover between the open and the lock.
    if (still_at(fd.get(), partial)) return std::optional<platform::files::UniqueFd>(std::move(fd));
  }
  return platform::fail("the file was removed as it was being opened");
}

std::optional<struct timespec> mtime(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  if (info.st_mtim.tv_nsec < 0 || info.st_mtim.tv_nsec >= 1'000'000'000) return std::nullopt;
  return info.st_mtim;
}

}  // namespace

std::optional<std::filesystem::path> decompressed_cache_path(const std::filesystem::path& image) {
  auto folder = app_dirs::image_folder();
  if (!folder) return std::nullopt;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(*folder, ec);
  if (ec) return std::nullopt;
  auto name = image.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::string lowered = ascii_lower(name.string());
  if (!ends_with(lowered, ".xz") && !ends_with(lowered, ".gz")) return std::nullopt;
  if (!same_path(image.parent_path(), canonical)) return std::nullopt;
  auto copy = image;
  copy.replace_extension();
  return copy;
}

bool is_cached_image_name(const std::filesystem::path& path) {
  const std::string lowered = ascii_lower(path.filename().string());
  return ends_with(lowered, ".img") || ends_with(lowered, ".img.partial") || ends_with(lowered, ".img.complete");
}

void prune_image_cache(const std::filesystem::path& dir, const std::filesystem::path& keep) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(dir, ec);
  if (ec) return;
  constexpr std::string_view record_suffix = ".complete";
  for (const auto& entry : entries) {
    const auto path = dir / entry.path().filename();
    if (same_path(path, keep) || same_path(path, record_path(keep)) || !is_cached_image_name(path)) continue;
    std::error_code ignored;
    if (std::filesystem::is_directory(entry.symlink_status(ignored))) continue;
    const std::string name = path.string();
    if (ends_with(ascii_lower(name), record_suffix)) {
      // A record goes with its copy: kept while the copy is in use.
      if (!in_use(std::filesystem::path(name.substr(0, name.size() - record_suffix.size())))) {
        std::filesystem::remove(path, ignored);
      }
      continue;
    }
    remove_unless_in_use(path);
  }
}

bool is_up_to_date(const std::filesystem::path& copy, const std::filesystem::path& source) {
  auto copy_time = mtime(copy);
  auto source_time = mtime(source);
  if (!copy_time || !source_time) return false;
  if (copy_time->tv_sec != source_time->tv_sec) return copy_time->tv_sec > source_time->tv_sec;
  return copy_time->tv_nsec >= source_time->tv_nsec;
}

bool is_complete_copy(const std::filesystem::path& copy, const std::filesystem::path& source) {
  auto copy_bytes = size_of(copy);
  auto source_bytes = size_of(source);
  if (!copy_bytes || !source_bytes) return false;
  auto read = platform::files::read_regular_file(record_path(copy), 64);
  return read && !read->too_large && read->bytes == record_text(*copy_bytes, *source_bytes);
}

std::filesystem::path partial_path(const std::filesystem::path& copy) {
  auto partial = copy;
  partial.replace_extension("img.partial");
  return partial;
}

asio::awaitable<platform::Result<std::uint64_t>> decompress_in_background(
    std::filesystem::path source, std::filesystem::path destination, std::string format_text,
    CancelFlag cancel, SharedSink sink) {
  const bool gzip = format_text.size() >= 3 && format_text.ends_with(".gz");
  // Named locals, not temporaries inside the co_await expression: g++ 12 mishandles the
  // lifetime of temporaries there.
  std::function<platform::Result<std::uint64_t>()> work = [source, destination, cancel, sink, gzip] {
    return decompress_image(source, destination, cancel, sink, gzip);
  };
  std::optional<platform::Result<std::uint64_t>> result;
  std::string fault;
  try {
    result = co_await blocking_pool::run_blocking<platform::Result<std::uint64_t>>(std::move(work));
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  if (!result) co_return platform::fail("Decompress task failed", fault);
  co_return std::move(*result);
}

asio::awaitable<platform::Result<bool>> keep_decompressed_copy(std::filesystem::path source,
                                                               std::filesystem::path copy,
                                                               SharedSink sink, CancelFlag cancel,
                                                               CacheCopyHold* hold) {
  for (;;) {
    // Locked before it is judged, so that no sweep takes it away between the test and the use.
    auto reader = lock_copy_shared(copy);
    if (reader && is_up_to_date(copy, source) && is_complete_copy(copy, source)) {
      if (hold) *hold = CacheCopyHold(std::move(*reader));
      co_return false;
    }
    reader.reset();
    const auto folder = copy.parent_path();
    if (folder.empty()) co_return platform::fail("The image cache has no folder");
    prune_image_cache(folder, copy);
    if (auto space = validation::check_host_disk_space(folder, decompress_space_bytes); !space) {
      co_return platform::fail(space.error());
    }
    const auto partial = partial_path(copy);
    auto writer = lock_partial(partial);
    if (!writer) co_return platform::fail("Failed to keep the image", writer.error());
    if (!*writer) {
      // Another instance is writing this very copy: wait for it, then take it up.
      if (cancel && cancel->load()) co_return platform::fail("Flash cancelled");
      auto executor = co_await asio::this_coro::executor;
      asio::steady_timer timer(executor);
      timer.expires_after(gate_poll_interval);
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }
    std::string format = ascii_lower(source.string());
    auto written = co_await decompress_in_background(source, partial, std::move(format), cancel, sink);
    if (!written) co_return platform::fail(written.error());
    // The copy is complete on the disk before it takes its name, and it counts only once its
    // record says how large it and its source are: a crash at any point leaves a copy that the
    // next preparation rebuilds, never a short one that a write would trust.
    if (size_of(partial) != *written) co_return platform::fail("Failed to keep the image", "the copy is incomplete");
    if (auto synced = sync_path(partial, O_RDONLY); !synced) {
      co_return platform::fail("Failed to keep the image", synced.error());
    }
    std::error_code ec;
    std::filesystem::remove(record_path(copy), ec);
    std::filesystem::rename(partial, copy, ec);
    if (ec) co_return platform::fail("Failed to keep the image", ec.message());
    // From here on a copy to read, still locked under its new name.
    lock_whole_file((*writer)->get(), F_RDLCK);
    auto source_bytes = size_of(source);
    if (!source_bytes) co_return platform::fail("Failed to keep the image", "the source is gone");
    if (auto recorded = write_record(copy, *written, *source_bytes); !recorded) {
      co_return platform::fail("Failed to keep the image", recorded.error());
    }
    if (hold) *hold = CacheCopyHold(std::move(**writer));
    co_return true;
  }
}

asio::awaitable<platform::Status> prepare_image(std::string image_path) {
  auto canonical = validation::check_image_path(image_path);
  if (!canonical) co_return platform::fail(canonical.error());
  auto copy = decompressed_cache_path(*canonical);
  if (!copy) co_return platform::Status{};
  PreparationPermit permit = co_await PreparationGate::process().wait();
  // Named locals, not temporaries inside the co_await: g++ 12 destroys some of those twice.
  SharedSink discard = ProgressSink::discarding();
  CancelFlag never = never_cancelled();
  auto kept = co_await keep_decompressed_copy(*canonical, *copy, std::move(discard), std::move(never));
  if (!kept) co_return platform::fail(kept.error());
  co_return platform::Status{};
}

}  // namespace flasher_ops::flash
