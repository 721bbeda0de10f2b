// Reading typed records from a Value with the messages operators see:
//   missing field `init_format`
//   duplicate field `x`
//   invalid type: string "a", expected a boolean
//   invalid value: integer `-1`, expected u32
//   unknown variant `X`, expected one of `a`, `b`
//   invalid length 2, expected struct WifiConfig with 3 elements
// A record is an object (any member order, unknown keys skipped, exact key spelling) or an
// array of its field values in declaration order. Readers stop at the first fault.
//
// A typical record reader:
//   Read<WifiConfig> read_wifi(const Value& v) {
//     WifiConfig w;
//     TRY(read_record(v, "WifiConfig", {required("ssid", w.ssid),
//                                       required("password", w.password),
//                                       required("country", w.country)}));
//     return w;
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform_core/result.hpp"
#include "platform_core/try.hpp"
#include "platform_json/parse.hpp"
#include "platform_json/value.hpp"

namespace platform::json {

// A reader's fault: the message and, when the value came from text, where it happened.
struct ReadError {
  std::string message;
  Position at;
  // The message with " at line L column C" when the position is known.
  std::string text() const;
};

template <typename T>
using Read = std::expected<T, ReadError>;
using ReadStatus = Read<void>;

inline std::unexpected<ReadError> read_fail(std::string message, Position at = {}) {
  return std::unexpected<ReadError>(ReadError{std::move(message), at});
}

// How a found value is named in messages: `string "a"`, `integer `5``, `map`, `null`...
std::string describe(const Value& value);
// "invalid type: <found>, expected <expected>" at the value's position.
std::unexpected<ReadError> invalid_type(const Value& found, std::string_view expected);
// "invalid value: <found>, expected <expected>" at the value's position.
std::unexpected<ReadError> invalid_value(const Value& found, std::string_view expected);

// Scalars. Integers must be integer literals within range: a fraction or exponent is an
// invalid type, a negative or too large integer an invalid value.
Read<std::string> read_string(const Value& value);
Read<bool> read_bool(const Value& value);
Read<std::uint8_t> read_u8(const Value& value);
Read<std::uint16_t> read_u16(const Value& value);
Read<std::uint32_t> read_u32(const Value& value);
Read<std::uint64_t> read_u64(const Value& value);
Read<std::int32_t> read_i32(const Value& value);
Read<std::int64_t> read_i64(const Value& value);
Read<double> read_f64(const Value& value);  // any number

// An enumeration: a string equal to one of `names`, or a one-member object {"<name>": null}.
// Returns the index into `names`.
Read<std::size_t> read_enum(const Value& value, std::span<const std::string_view> names);

// The reader used for a field whose reader is not given explicitly.
template <typename T>
Read<T> read_as(const Value& value);

template <typename T, typename Reader>
Read<std::vector<T>> read_list(const Value& value, Reader&& reader) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<T> out;
  out.reserve(value.as_array().size());
  for (const Value& item : value.as_array()) {
    out.push_back(TRY(reader(item)));
  }
  return out;
}

template <typename T>
Read<T> read_as(const Value& value) {
  if constexpr (std::is_same_v<T, std::string>) return read_string(value);
  else if constexpr (std::is_same_v<T, bool>) return read_bool(value);
  else if constexpr (std::is_same_v<T, std::uint8_t>) return read_u8(value);
  else if constexpr (std::is_same_v<T, std::uint16_t>) return read_u16(value);
  else if constexpr (std::is_same_v<T, std::uint32_t>) return read_u32(value);
  else if constexpr (std::is_same_v<T, std::uint64_t>) return read_u64(value);
  else if constexpr (std::is_same_v<T, std::int32_t>) return read_i32(value);
  else if constexpr (std::is_same_v<T, std::int64_t>) return read_i64(value);
  else if constexpr (std::is_same_v<T, double>) return read_f64(value);
  else if constexpr (std::is_same_v<T, Value>) return value;
  else static_assert(sizeof(T) == 0, "no default reader for this type: pass one to the field");
}

// One field of a record: its key, whether it must be there, and how to store its value.
struct Field {
  enum class Presence {
    Required,   // missing key: "missing field `k`"; null only if the reader accepts it
    Optional,   // missing key or null: absent
    Defaulted,  // missing key: target keeps its value; null goes to the reader (and usually fails)
  };
  std::string_view key;
  Presence presence = Presence::Required;
  std::function<ReadStatus(const Value&)> read;  // stores into the target
  std::function<void()> clear = {};               // optional fields: make the target absent
  // A second key accepted for the same field; giving both counts as giving the field twice.
  std::string_view alias = {};
};

// The field, also read under `alias` (outside services that spell a member two ways).
inline Field also_as(Field field, std::string_view alias) {
  field.alias = alias;
  return field;
}

template <typename T, typename Reader>
Field required(std::string_view key, T& target, Reader reader) {
  return Field{key, Field::Presence::Required, [&target, reader](const Value& v) -> ReadStatus {
                 target = TRY(reader(v));
                 return {};
               }};
}
template <typename T>
Field required(std::string_view key, T& target) {
  return required(key, target, [](const Value& v) { return read_as<T>(v); });
}

template <typename T, typename Reader>
Field optional(std::string_view key, std::optional<T>& target, Reader reader) {
  return Field{key, Field::Presence::Optional,
               [&target, reader](const Value& v) -> ReadStatus {
                 target = TRY(reader(v));
                 return {};
               },
               [&target] { target.reset(); }};
}
template <typename T>
Field optional(std::string_view key, std::optional<T>& target) {
  return optional(key, target, [](const Value& v) { return read_as<T>(v); });
}

template <typename T, typename Reader>
Field defaulted(std::string_view key, T& target, Reader reader) {
  return Field{key, Field::Presence::Defaulted, [&target, reader](const Value& v) -> ReadStatus {
                 target = TRY(reader(v));
                 return {};
               }};
}
template <typename T>
Field defaulted(std::string_view key, T& target) {
  return defaulted(key, target, [](const Value& v) { return read_as<T>(v); });
}

// Reads an object or positional array into the fields' targets. `name` is the record's type
// name as messages show it ("struct <name>"). Duplicate keys are refused here too, for values
// parsed with duplicates allowed.
ReadStatus read_record(const Value& value, std::string_view name, std::span<const Field> fields);
inline ReadStatus read_record(const Value& value, std::string_view name,
                              std::initializer_list<Field> fields) {
  return read_record(value, name, std::span<const Field>(fields.begin(), fields.size()));
}

// Whole-document helpers. From text: parse strictly, read, and answer with the message and
// position ("... at line L column C"). From an already parsed value: the message without position.
template <typename Reader>
auto read_text(std::string_view text, Reader&& reader, ParseOptions options = {})
    -> Result<typename std::invoke_result_t<Reader, const Value&>::value_type> {
  auto parsed = TRY(parse(text, options));
  auto r = reader(parsed);
  if (!r) return fail(r.error().text());
  return std::move(*r);
}

template <typename Reader>
auto read_json(const nlohmann::json& json, Reader&& reader)
    -> Result<typename std::invoke_result_t<Reader, const Value&>::value_type> {
  auto r = reader(from_nlohmann(json));
  if (!r) return fail(std::move(r.error().message));
  return std::move(*r);
}

}  // namespace platform::json
