// Compact JSON writers. Records are written with Writer in their declared key order; generic
// values (debug answers, event log lines) with their object keys in ascending byte order.
// Strings: the two-character escapes for " \ \b \f \n \r \t, every other control character
// as \u00xx in lower-case hex, everything else ("/" and non-ASCII included) as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform_json/value.hpp"

namespace platform::json {

// Appends `text` as a quoted, escaped JSON string.
void append_string(std::string& out, std::string_view text);
std::string quote(std::string_view text);

// Streams one compact JSON value into a string; commas and colons are placed automatically.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view key);

  Writer& null();
  Writer& boolean(bool value);
  Writer& string(std::string_view value);
  Writer& number(std::uint64_t value);
  Writer& number(std::int64_t value);
  Writer& number(double value);
  // An already encoded JSON value, inserted as it is.
  Writer& raw(std::string_view json);

  // key + value in one call; an absent optional is written as null.
  Writer& field(std::string_view k, std::string_view value) { return key(k).string(value); }
  Writer& field(std::string_view k, const char* value) { return key(k).string(value); }
  Writer& field(std::string_view k, const std::string& value) { return key(k).string(value); }
  Writer& field(std::string_view k, bool value) { return key(k).boolean(value); }
  Writer& field(std::string_view k, std::uint32_t value) { return key(k).number(std::uint64_t{value}); }
  Writer& field(std::string_view k, std::uint64_t value) { return key(k).number(value); }
  Writer& field(std::string_view k, std::int64_t value) { return key(k).number(value); }
  Writer& field(std::string_view k, const std::optional<std::string>& value) {
    key(k);
    return value ? string(*value) : null();
  }

  std::string& out() { return out_; }

 private:
  void before_value();
  std::string& out_;
  // One entry per open container: whether it has a member yet.
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// A value with object keys in ascending byte order, compact, escaped as above. Invalid UTF-8
// in strings is replaced by U+FFFD rather than failing.
std::string write_sorted(const nlohmann::json& value);
// A Value in document order (or sorted keys), compact.
std::string write_value(const Value& value, bool sort_keys = false);

}  // namespace platform::json
