// Host parsing and serialising. Every domain, ASCII or not, goes through ICU's UTS #46
// processing with the options browsers use (non-transitional, no STD3 rules, hyphen and DNS
// length checks off), so that "xn--" labels are checked as well as mapped.
#include "host.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "percent_encode.hpp"
#include "platform_utf8/utf8.hpp"

namespace platform::url::detail {
namespace {

constexpr const char* invalid_ipv4 = "invalid IPv4 address";
constexpr const char* invalid_ipv6 = "invalid IPv6 address";
constexpr const char* invalid_domain_char = "invalid domain character";

// '%' is not in this set because an opaque host may keep its percent escapes. Bytes from 0x80 up
// pass too.
bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A domain is tested after its escapes are decoded, so a '%' still there is a literal one and is
// refused.
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// There is at least one part, even for empty text, so callers may use back() directly. "1.2."
// gives "1", "2" and an empty part. The parts are views into the text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The last label alone decides whether a domain has to be an IPv4 address, with one trailing dot
// ignored. "a.09" therefore counts as a number and is then refused by parse_ipv4, never taken as a
// name.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; })) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    // A bare "0x" passes, since all_of holds for no characters; ipv4_number reads it as 0.
    return std::ranges::all_of(last.substr(2), is_hex);
  }
  return false;
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hex with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // Refuses the gap in "1..2".
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // Reached by "0x" with nothing after it. A lone "0" keeps its digit, because both prefixes need
  // two characters.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    // The radix test also refuses the 8 in "08" and letters in a decimal part.
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + digit;
    // Capping at every step keeps the next multiplication within 64 bits, however many digits
    // follow.
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // stays "too large"
  }
  return value;
}

// Fewer than four parts are allowed, and the last one then fills all the remaining bytes: "127.1"
// is 127.0.0.1.
platform::Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return platform::fail(invalid_ipv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = ipv4_number(part);
    if (!number) return platform::fail(invalid_ipv4);
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return platform::fail(invalid_ipv4);
  }
  // The last of n parts has 5 - n bytes: a single part must stay below 2^32, the fourth of four
  // below 256.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return platform::fail(invalid_ipv4);
  std::uint64_t address = numbers.back();
  // "192.168.257" adds 192 << 24 and 168 << 16 to 257, which gives 192.168.1.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// Takes the text without its brackets. index is the next piece to fill, and compress is the index
// just after the "::", or -1 while none was seen.
platform::Result<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> pieces{};
  int index = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end gives NUL, which is no digit, dot or colon, so looking ahead needs no
  // length check.
  auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return platform::fail(invalid_ipv6);
    p += 2;
    // The "::" uses up one piece itself, which stays zero.
    compress = ++index;
  }
  while (p < input.size()) {
    if (index == 8) return platform::fail(invalid_ipv6);
    // The piece before has already consumed one colon, so a colon here completes a "::", and there
    // may be only one.
    if (at(p) == ':') {
      if (compress != -1) return platform::fail(invalid_ipv6);
      ++p;
      compress = ++index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      char c = at(p);
      value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return platform::fail(invalid_ipv6);
      // The digits just read were the first decimal number of an IPv4 tail, so they are read again
      // as decimal.
      p -= length;
      // The tail fills two pieces, so at most six may come before it.
      if (index > 6) return platform::fail(invalid_ipv6);
      int seen = 0;
      while (p < input.size()) {
        int ipv4_piece = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return platform::fail(invalid_ipv6);
        }
        if (!(at(p) >= '0' && at(p) <= '9')) return platform::fail(invalid_ipv6);
        // -1 means no digit so far. A 0 followed by another digit is refused, so "01" is no valid
        // part here, unlike in parse_ipv4.
        while (at(p) >= '0' && at(p) <= '9') {
          int number = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return platform::fail(invalid_ipv6);
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return platform::fail(invalid_ipv6);
          ++p;
        }
        // Two numbers share a piece: 1.2 becomes 0x0102, and index moves on after the second and
        // the fourth.
        pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100 + ipv4_piece);
        ++seen;
        if (seen == 2 || seen == 4) ++index;
      }
      if (seen != 4) return platform::fail(invalid_ipv6);
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must have something after it: "1:" fails, while "1::" goes on to its second
      // colon.
      if (p >= input.size()) return platform::fail(invalid_ipv6);
    } else if (p < input.size()) {
      return platform::fail(invalid_ipv6);
    }
    pieces[index++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // The pieces after the "::" move to the end, last one first, and zeros take their place. For
    // "::1" compress is 1 and index 2, so one swap moves piece 1 to piece 7.
    int swaps = index - compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[index], pieces[compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return platform::fail(invalid_ipv6);
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // Only a strictly longer run replaces the best, so the first of equal runs wins, and starting
    // from 1 leaves a lone zero written as "0".
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // A piece before the run has already written its own colon, so one more completes the "::";
      // at the start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Opened once and never closed: the object is immutable and may be used from any thread,
// also by a thread that outlives the statics at exit.
const UIDNA* uts46() {
  // C++ runs this initialiser once even when threads race for it. A failed open is remembered as
  // well, and domain_to_ascii then refuses every name.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                              UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                          &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

// The checks a browser leaves out when it is not strict: empty labels, DNS lengths, hyphens.
constexpr std::uint32_t lenient_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

platform::Result<std::string> domain_to_ascii(std::string_view domain) {
  constexpr const char* invalid_idn = "invalid international domain name";
  if (!platform::utf8::is_valid(domain)) return platform::fail(invalid_idn);
  // A forbidden ASCII character is never mapped away, so it is refused before the text goes
  // anywhere: in particular a NUL, which would otherwise end the name early for a C library.
  for (char c : domain) {
    if (forbidden_domain(static_cast<unsigned char>(c))) return platform::fail(invalid_domain_char);
  }
  const UIDNA* idna = uts46();
  // ICU takes lengths as 32-bit signed numbers; the limit keeps both the input and the doubled
  // buffer below within them.
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return platform::fail(invalid_idn);
  // Mapping can lengthen a name (one character can become several): a second call gets the
  // size the first one asked for.
  std::string out(domain.size() * 2 + 64, '\0');
  UIDNAInfo info;
  UErrorCode status;
  std::int32_t length = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Both are reset for each attempt, because ICU does nothing when it is handed a status that
    // already holds an error.
    info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                    static_cast<std::int32_t>(out.size()), &info, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR || length <= 0) break;
    out.assign(static_cast<std::size_t>(length), '\0');
  }
  // A second buffer of exactly the needed size has no room for a closing NUL. ICU reports that as
  // a warning, which U_FAILURE does not count.
  if (U_FAILURE(status) || (info.errors & ~lenient_errors) != 0) return platform::fail(invalid_idn);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace

// Brackets mean IPv6 for any scheme. Otherwise a non-special URL keeps an opaque host, and a
// special one needs a domain or an IPv4 address.
platform::Result<std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return platform::fail(invalid_ipv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input) {
      if (forbidden_host(static_cast<unsigned char>(c))) return platform::fail("invalid domain character");
    }
    std::string out;
    percent_encode(out, input, EncodeSet::c0_control);
    return out;
  }
  if (input.empty()) return platform::fail("empty host");
  // Escapes are decoded before the checks, so "a%2Fb" is refused for its slash.
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  // Mapping can remove characters: a host of nothing but a soft hyphen ends up empty.
  if (ascii->empty()) return platform::fail("empty host");
  // Mapping can also produce characters that were not in the input, such as "/" from a full-width
  // slash, so the result is checked again.
  for (char c : *ascii) {
    if (forbidden_domain(static_cast<unsigned char>(c))) return platform::fail(invalid_domain_char);
  }
  // Tested on the mapped text, so full-width digits make an IPv4 address too.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace platform::url::detail
