// The choices behind decompress_image, for the tests that compare its two xz paths or need its
// progress sooner than the operator sees it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "flash/xz_parallel_blocks.hpp"
#include "flasher_ops/flash/flasher_state.hpp"
#include "flasher_ops/flash/progress.hpp"
#include "platform_core/result.hpp"

namespace flasher_ops::flash {

inline constexpr std::chrono::milliseconds decompress_progress_interval{100};

struct DecompressOptions {
  // Off: every xz file goes through the streaming decoder, even where its blocks could be
  // decoded in parallel.
  bool xz_blocks_in_parallel = true;
  std::chrono::milliseconds progress_interval = decompress_progress_interval;
  // What the parallel xz workers may take together.
  std::uint64_t xz_memory_limit = xz_parallel_memory_limit;
};

// decompress_image with the choices made explicit.
platform::Result<std::uint64_t> decompress_image_with(const std::filesystem::path& source,
                                                      const std::filesystem::path& output,
                                                      const CancelFlag& cancel, const SharedSink& sink, bool gzip,
                                                      const DecompressOptions& options);

}  // namespace flasher_ops::flash
