// Percent-encoding by set: every byte of a non-ASCII character is always encoded.
#include "percent_encode.hpp"

#include <cctype>

#include "platform_utf8/hex_digit.hpp"

namespace platform::url::detail {
namespace {

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto query_like = [&] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return query_like();
    case EncodeSet::special_query:
      return query_like() || c == '\'';
    case EncodeSet::path:
      return query_like() || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return query_like() || c == '?' || c == '`' || c == '{' || c == '}' || c == '/' || c == ':' ||
             c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

}  // namespace

void percent_encode(std::string& out, std::string_view input, EncodeSet set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  for (char ch : input) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size()) {
      int high = platform::utf8::hex_digit_value(input[i + 1]);
      int low = platform::utf8::hex_digit_value(input[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += input[i];
  }
  return out;
}

}  // namespace platform::url::detail
