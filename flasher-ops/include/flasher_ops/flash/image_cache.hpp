// The image cache keeps one decompressed copy next to the compressed download it came from and
// reuses it while it is at least as new as that download. prepare_image unpacks a downloaded
// image ahead of a write.
//
// Several instances of the application share the cache. A copy in use is locked (whole-file
// open-file-description locks, which also meet the POSIX record locks of other programs):
// exclusively by the instance writing it, shared by an instance that writes it to a card. A
// sweep removes only copies it can lock exclusively itself, and leaves a copy in progress alone
// while its writer's lease runs, that is for a while after its last write.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "flasher_ops/flash/flasher_state.hpp"
#include "flasher_ops/flash/progress.hpp"
#include "platform_core/result.hpp"
#include "platform_files/unique_fd.hpp"

namespace flasher_ops::flash {

// Bytes that must be free before an image is decompressed.
inline constexpr std::uint64_t decompress_space_bytes = 4'500'000'000;

// The decompressed copy of a compressed (".xz"/".gz") image lying directly in the image cache
// (the image path without its last extension), else nothing. `image` should be canonical.
std::optional<std::filesystem::path> decompressed_cache_path(const std::filesystem::path& image);

// The file name ends in ".img", ".img.partial" or ".img.complete" (the record of a finished
// copy), ignoring ASCII case.
bool is_cached_image_name(const std::filesystem::path& path);

// A copy in progress counts as in use until this long after its last write, locked or not: a
// live writer refreshes it with every chunk, the moment between creating the file and locking
// it is covered, and so is a writer that takes no lock (an older build).
inline constexpr std::chrono::seconds cache_writer_lease{120};

// A shared lock on a cache copy: while it is held, no sweep of any instance removes the copy.
class CacheCopyHold {
 public:
  CacheCopyHold() = default;
  explicit CacheCopyHold(platform::files::UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const { return static_cast<bool>(fd_); }

 private:
  platform::files::UniqueFd fd_;
};

// Removes every cache copy in `dir` other than `keep` (copies in progress of `keep` included)
// that is not in use: a copy some process holds locked, a copy in progress within its
// writer's lease, and the record of a copy in use stay.
void prune_image_cache(const std::filesystem::path& dir, const std::filesystem::path& keep);

// Both modification times can be read and the copy's is not earlier than the source's.
bool is_up_to_date(const std::filesystem::path& copy, const std::filesystem::path& source);

// Whether `copy` is one that keep_decompressed_copy finished from this `source`: its record
// (copy path + ".complete") holds the copy's and the source's sizes as they are now. A copy
// cut short by a crash, or a source downloaded again, fails.
bool is_complete_copy(const std::filesystem::path& copy, const std::filesystem::path& source);

// x.img -> x.img.partial; a copy without extension x -> x.img.partial.
std::filesystem::path partial_path(const std::filesystem::path& copy);

// Runs decompress_image on the blocking pool: gzip when `format_text` ends in ".gz", else xz.
// A fault of the pool task gives "Decompress task failed: {}".
asio::awaitable<platform::Result<std::uint64_t>> decompress_in_background(
    std::filesystem::path source, std::filesystem::path destination, std::string format_text,
    CancelFlag cancel, SharedSink sink);

// Makes `copy` from `source` unless it is up to date and complete: sweeps the folder, checks
// 4.5 GB of free space, decompresses into the partial path, makes it durable (fsync), renames it
// into place and writes its record. True when it decompressed now, false when it reused the
// copy. The caller holds the preparation gate. While another instance writes the same copy, it
// waits (polling, cancellable) and then reuses that copy. With `hold`, the copy stays locked
// for the caller from the moment it was found or made until the hold goes.
asio::awaitable<platform::Result<bool>> keep_decompressed_copy(std::filesystem::path source,
                                                               std::filesystem::path copy,
                                                               SharedSink sink, CancelFlag cancel,
                                                               CacheCopyHold* hold = nullptr);

// The prepare_image command: null (success) when done or when there is nothing to do.
asio::awaitable<platform::Status> prepare_image(std::string image_path);

}  // namespace flasher_ops::flash
