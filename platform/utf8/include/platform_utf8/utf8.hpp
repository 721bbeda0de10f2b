// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing past
// U+10FFFF. Text from tools, files and the environment is checked or repaired with these.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::utf8 {

struct Decoded {
  char32_t value;
  std::size_t length;  // bytes, 1 to 4
};

// The character that starts at text[pos] (pos < text.size()), or nothing when the bytes there
// do not start a well-formed sequence.
std::optional<Decoded> decode_at(std::string_view text, std::size_t pos);

bool is_valid(std::string_view text);

// The Unicode White_Space property (tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// `text` without the white space at both ends; what "trimmed" means wherever text is trimmed.
std::string_view trim_white_space(std::string_view text);

// Appends the encoding of `value`, a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append(std::string& out, char32_t value);

// Every byte that does not belong to a well-formed sequence replaced by U+FFFD, one for each
// such byte.
std::string replace_invalid_bytes(std::string_view bytes);

// Each maximal ill-formed subsequence (the longest start of a sequence that could still have
// been well-formed, or one byte) replaced by one U+FFFD: "\xE2\x82" gives one, not two.
std::string replace_invalid_sequences(std::string_view bytes);

}  // namespace platform::utf8
