// Asset lookup, Brotli decoding and content types for the app scheme.
#include "platform_webview/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "platform_utf8/ascii_case.hpp"

namespace platform::webview {

// Turns a request path into a lookup key, finds the Brotli-compressed asset stored under it,
// unpacks it and names its media type. A request passes through key_for_path, compressed,
// brotli_decompress and content_type_for in that order. Adding a path a second time replaces the
// earlier entry.
void AssetSet::add(std::string path, Bytes compressed) {
  entries_.insert_or_assign(std::move(path), compressed);
}

// The path must be the exact stored key: nothing is normalised here, so "index.html" does not find
// "/index.html".
std::optional<AssetSet::Bytes> AssetSet::compressed(std::string_view path) const {
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Cuts the query and fragment first, then ensures a leading slash: "app.js?v=2#top" becomes
// "/app.js", and "/?x" becomes "/index.html". A folder path such as "/docs/" stays as it is.
std::string AssetSet::key_for_path(std::string_view path) {
  auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") return "/index.html";
  std::string key;
  if (path.front() != '/') key.push_back('/');
  key.append(path);
  return key;
}

platform::Result<std::string> brotli_decompress(AssetSet::Bytes compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return platform::fail("Failed to start the Brotli decoder");
  std::string out;
  // The decoder advances next_in and lowers available_in itself, so both must keep their values
  // between rounds; only the output window is reset.
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::array<std::uint8_t, 64 * 1024> buffer{};
  for (;;) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                &available_out, &next_out, nullptr);
    // Appended before the result is examined, because the final round also carries output: 150,000
    // bytes can arrive as 65,536 + 65,536 + 18,928.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was offered at the start, so a wish for more can only mean that it ends
    // early.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return platform::fail("Failed to decode asset: the compressed data is truncated");
    }
    return platform::fail("Failed to decode asset",
                          BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},        {".htm", "text/html"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},
      {".map", "application/json"},  {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".txt", "text/plain"},        {".wasm", "application/wasm"},
  };
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has its dot at 3 and slash at
  // 5, so it has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // Only the last suffix counts, in lower case: "/app.min.JS" gives ".js".
  const std::string ext = platform::utf8::ascii_lower(path.substr(dot));
  for (const auto& [suffix, type] : types) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

}  // namespace platform::webview
