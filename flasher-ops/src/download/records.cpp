// The resume and cache records, the checksum text and the name a download is stored under.
#include "flasher_ops/download/records.hpp"

#include <curl/curl.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "platform_utf8/utf8.hpp"

namespace flasher_ops::download {
namespace {

// Reads and writes the small text records kept beside an image, and turns text from outside into
// checked values. A record is a digest and a byte count separated by a space; the partial and
// cache records share this form and differ only in the suffix of their path. The parsers return
// nothing or an error for malformed input instead of a guess, so callers can treat a damaged
// record like an absent one. Nothing is kept between calls.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The returned views point into `text`, which must outlive them. Scanning stops after `wanted`
// words, so the rest of a long text is never looked at.
std::vector<std::string_view> tokens(std::string_view text, std::size_t wanted) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size() && out.size() < wanted) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !is_space(text[end])) ++end;
    if (end > pos) out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// One leading plus is removed by hand because from_chars does not accept it: "+12" gives 12, while
// "++12", "-5" and an empty text give nothing. A number too large for 64 bits is refused as well,
// not wrapped.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

}  // namespace

std::optional<ChecksumRecord> read_checksum_record(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return std::nullopt;
  const std::string content = text.str();
  // Replacement changes the text only if it holds invalid UTF-8, so a difference marks a damaged
  // record.
  if (platform::utf8::replace_invalid_sequences(content) != content) return std::nullopt;
  // Words after the second are ignored. The digest is not checked for its form here; callers
  // compare it with the expected one.
  auto words = tokens(content, 2);
  if (words.size() < 2) return std::nullopt;
  auto count = parse_count(words[1]);
  if (!count) return std::nullopt;
  return ChecksumRecord{std::string(words[0]), *count};
}

platform::Status write_checksum_record(const std::filesystem::path& path, std::string_view checksum,
                                       std::uint64_t count) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << checksum << ' ' << count;
  // Closing flushes the buffer, so a full disk may show up only now; the stream has to be tested
  // after this.
  out.close();
  if (!out) return platform::fail(fmt::format("could not write {}", path.string()));
  return {};
}

// The suffix is added to the full name and replaces no extension: "lite.img.xz" becomes
// "lite.img.xz.part".
std::filesystem::path partial_download_path(const std::filesystem::path& image) {
  return std::filesystem::path(image.string() + ".part");
}

std::filesystem::path cache_record_path(const std::filesystem::path& image) {
  return std::filesystem::path(image.string() + ".cache");
}

platform::Status write_cache_record(const std::filesystem::path& image, std::string_view checksum,
                                    std::uint64_t size) {
  return write_checksum_record(cache_record_path(image), checksum, size);
}

// Accepts exactly 64 hex digits of either case and returns them in lower case, so later
// comparisons can be plain string equality.
platform::Result<std::string> parse_sha256_hex(std::string_view text) {
  bool ok = text.size() == 64;
  std::string lower;
  lower.reserve(text.size());
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool upper = c >= 'A' && c <= 'F';
    const bool small = c >= 'a' && c <= 'f';
    if (!digit && !upper && !small) ok = false;
    lower += upper ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (!ok) return platform::fail(fmt::format("Invalid SHA-256 (expected 64 hex chars, got {})", text.size()));
  return lower;
}

// Takes the last segment of the URL's path, so a query is not part of the name: "/os/lite.img.xz"
// gives "lite.img.xz". A path ending in a slash has an empty last segment and gets the fallback,
// as does a URL that curl cannot parse.
std::string image_file_name(std::string_view download_url) {
  constexpr std::string_view fallback = "image.img.xz";
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  const std::string text(download_url);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::string(fallback);
  }
  char* path = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PATH, &path, 0) != CURLUE_OK || path == nullptr) {
    return std::string(fallback);
  }
  std::string_view view(path);
  std::string name;
  // The name is copied into its own string before curl_free releases the buffer that `view` points
  // into.
  if (view.starts_with('/')) name = std::string(view.substr(view.rfind('/') + 1));
  curl_free(path);
  // A name that would leave the image folder is no name.
  if (name.empty() || name == "." || name == "..") return std::string(fallback);
  // A name that is only an extension (".xz") has no stem to keep once the extension is cut, so
  // the decompressed copy would be named like the download itself.
  if (name.front() == '.') return "image" + name;
  return name;
}

std::optional<std::uint64_t> content_range_start(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return std::nullopt;
  }
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  auto dash = value.find('-');
  auto start = value.substr(0, dash);
  while (!start.empty() && is_space(start.front())) start.remove_prefix(1);
  while (!start.empty() && is_space(start.back())) start.remove_suffix(1);
  return parse_count(start);
}

}  // namespace flasher_ops::download
