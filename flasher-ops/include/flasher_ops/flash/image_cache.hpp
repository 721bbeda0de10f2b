// The image cache keeps one decompressed copy next to the compressed download it came from and
// reuses it while it is at least as new as that download. prepare_image unpacks a downloaded
// image ahead of a write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "flasher_ops/flash/flasher_state.hpp"
#include "flasher_ops/flash/progress.hpp"
#include "platform_core/result.hpp"

namespace flasher_ops::flash {

// Bytes that must be free before an image is decompressed.
inline constexpr std::uint64_t decompress_space_bytes = 4'500'000'000;

// The decompressed copy of a compressed (".xz"/".gz") image lying directly in the image cache
// (the image path without its last extension), else nothing. `image` should be canonical.
std::optional<std::filesystem::path> decompressed_cache_path(const std::filesystem::path& image);

// The file name ends in ".img", ".img.partial" or ".img.complete" (the record of a finished
// copy), ignoring ASCII case.
bool is_cached_image_name(const std::filesystem::path& path);

// Removes every cache copy in `dir` other than `keep` (copies in progress of `keep` included).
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
// into place and writes its record. True when it
// decompressed now, false when it reused the copy. The caller holds the preparation gate.
asio::awaitable<platform::Result<bool>> keep_decompressed_copy(std::filesystem::path source,
                                                               std::filesystem::path copy,
                                                               SharedSink sink, CancelFlag cancel);

// The prepare_image command: null (success) when done or when there is nothing to do.
asio::awaitable<platform::Status> prepare_image(std::string image_path);

}  // namespace flasher_ops::flash
