// Pure functions over the image name and the repository's Packages index.
#include <flasher_core/velmorad/package_choice.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <cassert>
#include <vector>

#include <platform_utf8/ascii_case.hpp>

namespace flasher_core::velmorad {
namespace {

using platform::semver::Version;

// Decides from an image's file name whether it can take the package and from which suite, then
// picks the newest acceptable stanza out of a Packages index. The index is split into lines, blank
// lines close a stanza, and accept turns a stanza into a Candidate or drops it. Stanza lines and
// field values are views into the index text until accept copies what it keeps. The download
// digest is made in the same lower-case hex that accept stores, so the two can be compared as
// strings.
const Version& min_image() {
  static const Version v = [] {
    auto parsed = Version::parse(kMinImage);
    assert(parsed && "MIN_IMAGE is a version");
    return *parsed;
  }();
  return v;
}

// Unicode white space as it can appear in UTF-8 text.
bool only_white_space(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) { ++i; continue; }
    const std::string_view rest = line.substr(i);
    static constexpr std::string_view wide[] = {
        "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
        "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
        "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    bool matched = false;
    for (auto w : wide) {
      if (rest.starts_with(w)) { i += w.size(); matched = true; break; }
    }
    if (!matched) return false;
  }
  // An empty line also ends up here, which is what lets it separate stanzas.
  return true;
}

// Tries 1 to 3 bytes at an edge because the longest white space character listed takes 3. For a
// value ending in C2 A0, the lone byte A0 matches nothing and the two bytes together do, so a
// character is removed whole.
std::string_view trim(std::string_view s) {
  // Values are trimmed of the same white space that separates stanzas.
  while (!s.empty()) {
    std::size_t cut = 0;
    for (std::size_t n = 1; n <= std::min<std::size_t>(3, s.size()); ++n) {
      if (only_white_space(s.substr(0, n))) { cut = n; break; }
    }
    if (cut == 0) break;
    s.remove_prefix(cut);
  }
  while (!s.empty()) {
    std::size_t cut = 0;
    for (std::size_t n = 1; n <= std::min<std::size_t>(3, s.size()); ++n) {
      if (only_white_space(s.substr(s.size() - n))) { cut = n; break; }
    }
    if (cut == 0) break;
    s.remove_suffix(cut);
  }
  return s;
}

// Returns the first line whose name matches exactly, case included. Lines starting with a space or
// tab continue an earlier field and are passed over. The split is at the first colon, so later
// colons stay in the value.
std::optional<std::string_view> field(const std::vector<std::string_view>& stanza, std::string_view name) {
  for (auto line : stanza) {
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (line.substr(0, colon) == name) return trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

// Keeps the parsed version beside the stanza so that candidates are compared as versions, not as
// text.
struct Candidate {
  PackagesStanza stanza;
  Version version;
};

// One missing or malformed field drops this stanza alone; the selection goes on with the others.
std::optional<Candidate> accept(const std::vector<std::string_view>& stanza) {
  if (field(stanza, "Package") != "velmorad") return std::nullopt;
  if (field(stanza, "Architecture") != "arm64") return std::nullopt;
  const auto version_text = field(stanza, "Version");
  if (!version_text) return std::nullopt;
  std::string semver(*version_text);
  // Debian writes pre-releases with a tilde where semantic versioning has a hyphen: "1.4.0~beta.2"
  // parses as 1.4.0-beta.2 and gives the tag "v1.4.0-beta.2".
  std::replace(semver.begin(), semver.end(), '~', '-');
  auto version = Version::parse(semver);
  if (!version) return std::nullopt;
  const auto sha = field(stanza, "SHA256");
  // The cast matters because isxdigit is undefined for negative char values.
  if (!sha || sha->size() != 64 ||
      !std::all_of(sha->begin(), sha->end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  const auto filename = field(stanza, "Filename");
  if (!filename || !path_has_no_parent_component(*filename)) return std::nullopt;
  Candidate c;
  c.stanza.version_tag = "v" + version->to_string();
  c.stanza.filename = std::string(*filename);
  c.stanza.sha256 = platform::utf8::ascii_lower(*sha);
  c.version = std::move(*version);
  return c;
}

}  // namespace

// For "images/os-v2.1.0-dev.3.img.xz" the file stem is "os-v2.1.0-dev.3", the version text
// "2.1.0-dev.3" and the suite kSuiteDevelopment, provided the version is not below the minimum.
// Without a "-v" in the stem, the name has to start with "v".
std::optional<std::string_view> image_supports_velmorad(std::string_view image) {
  const auto sep = image.find_last_of("/\\");
  const std::string_view file = sep == std::string_view::npos ? image : image.substr(sep + 1);
  const auto img = file.find(".img");
  const std::string_view stem = img == std::string_view::npos ? file : file.substr(0, img);
  std::string_view version_text;
  if (const auto dash_v = stem.rfind("-v"); dash_v != std::string_view::npos) {
    version_text = stem.substr(dash_v + 2);
  } else if (!stem.empty() && stem[0] == 'v') {
    version_text = stem.substr(1);
  } else {
    return std::nullopt;
  }
  const auto version = Version::parse(version_text);
  if (!version || *version < min_image()) return std::nullopt;
  if (version->pre_release.empty()) return kSuiteStable;
  // Only the first pre-release identifier counts, so "dev.3" is judged by "dev"; other names, such
  // as "beta", fall to the testing suite.
  const std::string& first = version->pre_release.front();
  if (first == "stage") return kSuiteStaging;
  if (first == "dev") return kSuiteDevelopment;
  return kSuiteTesting;
}

std::optional<PackagesStanza> select_velmorad_package(std::string_view index) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < index.size()) {
    const auto lf = index.find('\n', start);
    std::string_view line = index.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // A carriage return is removed only as part of a CRLF ending; a last line without a newline is
    // kept as it stands.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }

  std::optional<Candidate> best;
  std::vector<std::string_view> stanza;
  auto consider = [&] {
    if (auto c = accept(stanza)) {
      // On equal versions the later stanza replaces the earlier one.
      if (!best || !(best->version > c->version)) best = std::move(c);
    }
    stanza.clear();
  };
  for (auto line : lines) {
    if (only_white_space(line)) {
      consider();
    } else {
      stanza.push_back(line);
    }
  }
  // The last stanza may end without a blank line after it. Considering an empty stanza is
  // harmless, since accept finds no Package field in it.
  consider();
  if (!best) return std::nullopt;
  return best->stanza;
}

// Compares whole components, so "pool/../x" is refused while "a..b" and "..." pass. An absolute
// path is refused, and an empty one is accepted.
bool path_has_no_parent_component(std::string_view path) {
  if (path.starts_with('/')) return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    if (path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..") {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Any hyphen counts as a pre-release: "1.2.0-rc.1" becomes "1.2.0-rc.1 (beta)".
std::string release_version_label(std::string_view version) {
  if (version.find('-') != std::string_view::npos) return std::string(version) + " (beta)";
  return std::string(version);
}

// Two hex digits per byte, high half first, which makes 64 characters for SHA-256.
std::string velmorad_download_digest(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace flasher_core::velmorad
