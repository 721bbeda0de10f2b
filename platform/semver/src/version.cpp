// Parsing follows the standard's grammar exactly; numbers that do not fit 64 bits are refused.
#include "platform_semver/version.hpp"

#include <algorithm>
#include <charconv>

namespace platform::semver {
namespace {

// Turns version text into a Version and back, and orders versions. parse cuts the text at its
// separators and passes the pieces to number and identifiers, which refuse whatever breaks the
// grammar, so one bad piece fails the whole parse. Both orderings go field by field and end in
// compare_lists, which leaves each pair of identifiers to compare_identifier. The functions share
// no state, and the comparisons do not check a Version that was filled in by hand.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  // The digits are already checked, so what can still fail here is the range: 18446744073709551615
  // passes, one more is refused.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// An empty part is refused, which covers an empty list, a doubled dot and a trailing dot. The flag
// is set for pre-release lists only: "01" is refused there but accepted as build metadata.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_without_leading_zero) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_identifier(part)) return std::nullopt;
    if (numeric_without_leading_zero && is_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += parts[i];
  }
  return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = is_digits(a);
  const bool b_num = is_digits(b);
  if (a_num && b_num) {
    // Without leading zeros (build metadata may have them), compare by value through length.
    const auto strip = [](const std::string& s) {
      // The views point into a and b, which outlive them. An identifier of zeros alone counts as
      // "0".
      const auto nz = s.find_first_not_of('0');
      return nz == std::string::npos ? std::string_view("0") : std::string_view(s).substr(nz);
    };
    const auto sa = strip(a);
    const auto sb = strip(b);
    // With the zeros gone, more digits means a larger number, and equal lengths compare as text.
    // No conversion takes place, so identifiers of any length work: "10" is above "9", and "007"
    // is below "12".
    if (sa.size() != sb.size()) return sa.size() <=> sb.size();
    if (auto c = sa.compare(sb); c != 0) return c <=> 0;
    return a.size() <=> b.size();  // "01" and "1" are equal in value; keep the order total
  }
  // A numeric identifier ranks below one with a letter or hyphen, so 1.0.0-1 comes before
  // 1.0.0-alpha.
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  // Byte order, so capitals come before small letters: "Beta" is below "alpha".
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // When the shared part is equal the longer list is higher: "alpha" is below "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  Version v;
  std::string_view rest = text;
  // The plus is cut off first because build metadata may contain hyphens: in 1.0.0+a-b the hyphen
  // starts no pre-release. A second plus lands in the build part and is refused there.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(rest.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  // The first hyphen separates; later ones belong to the identifiers, so 1.0.0-x-y has the
  // pre-release "x-y".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(rest.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  const auto first = rest.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = rest.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = number(rest.substr(0, first));
  auto minor = number(rest.substr(first + 1, second - first - 1));
  auto patch = number(rest.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + join(pre_release);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::strong_ordering Version::precedence(const Version& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // This has to come before compare_lists, which would put the empty list lowest, while a release
  // ranks above its pre-releases: 1.0.0-rc is below 1.0.0.
  if (pre_release.empty() != other.pre_release.empty()) {
    return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return compare_lists(pre_release, other.pre_release);
}

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = precedence(other); c != 0) return c;
  if (build.empty() != other.build.empty()) {
    return build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_lists(build, other.build);
}

}  // namespace platform::semver
