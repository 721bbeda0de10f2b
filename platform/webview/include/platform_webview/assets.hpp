// The embedded front end: a read-only map from absolute URL path ("/index.html") to the
// file's Brotli-compressed bytes. Bodies live in the executable's read-only data and are
// decompressed one at a time, when the page asks for them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform_core/result.hpp"

namespace platform::webview {

class AssetSet {
 public:
  using Bytes = std::span<const std::uint8_t>;

  AssetSet() = default;
  // `compressed` must outlive the set (static data of the executable, or the test's storage).
  void add(std::string path, Bytes compressed);

  std::optional<Bytes> compressed(std::string_view path) const;  // exact lookup
  std::size_t size() const { return entries_.size(); }
  const std::map<std::string, Bytes, std::less<>>& entries() const { return entries_; }

  // Maps a request path to its key: "" and "/" name "/index.html"; the query and fragment are
  // not part of the key.
  static std::string key_for_path(std::string_view path);

 private:
  std::map<std::string, Bytes, std::less<>> entries_;
};

platform::Result<std::string> brotli_decompress(AssetSet::Bytes compressed);

// MIME type by file extension, "application/octet-stream" for unknown ones.
std::string_view content_type_for(std::string_view path);

}  // namespace platform::webview
