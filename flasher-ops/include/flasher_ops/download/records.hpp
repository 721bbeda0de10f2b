// The small records kept beside a downloaded image N in the image folder: N".part" (N holds
// the first count bytes of the image with that SHA-256) and N".cache" (N was verified against
// that SHA-256 at that size). Each holds the hex digest, one space and the count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform_core/result.hpp"

namespace flasher_ops::download {

struct ChecksumRecord {
  std::string checksum;
  std::uint64_t count = 0;
  bool operator==(const ChecksumRecord&) const = default;
};

// Absent when the file cannot be read, is not UTF-8, or lacks either token.
std::optional<ChecksumRecord> read_checksum_record(const std::filesystem::path& path);
platform::Status write_checksum_record(const std::filesystem::path& path, std::string_view checksum,
                                       std::uint64_t count);

std::filesystem::path partial_download_path(const std::filesystem::path& image);  // N.part
std::filesystem::path cache_record_path(const std::filesystem::path& image);      // N.cache
platform::Status write_cache_record(const std::filesystem::path& image, std::string_view checksum,
                                    std::uint64_t size);

// 64 ASCII hex digits of either case, answered in lower case, else
// "Invalid SHA-256 (expected 64 hex chars, got {})" with the length in bytes.
platform::Result<std::string> parse_sha256_hex(std::string_view text);

// The last segment of the URL's path; "image.img.xz" when there is none.
std::string image_file_name(std::string_view download_url);

// The start offset of a Content-Range value "bytes <start>-<end>/<total>", else nothing.
std::optional<std::uint64_t> content_range_start(std::string_view value);

}  // namespace flasher_ops::download
