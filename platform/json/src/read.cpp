// Typed reading of parsed values: scalars, enumerations and records in object or array form.
#include "platform_json/read.hpp"

#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "platform_json/write.hpp"

namespace platform::json {

// Turns parsed values into typed results, where a failure carries a message and a source position.
// The scalar readers check the type, then the range, and report through invalid_type and
// invalid_value, which word the offending value with describe. read_enum maps a name to its index
// in the caller's list. read_record matches array items or object members to the caller's field
// table and runs the read callback of the matching field. It stops at the first failure, by which
// time the callbacks of earlier fields have already run.
std::string ReadError::text() const {
  if (!at.known()) return message;
  return fmt::format("{} at line {} column {}", message, at.line, at.column);
}

namespace {

// An integer literal too large for 64 bits is held as floating point, but it is still an
// integer: out of range, not a number of the wrong kind.
bool integer_literal(const Number& n) {
  std::string_view digits = n.literal;
  if (digits.starts_with('-')) digits.remove_prefix(1);
  // The length check rejects a lone "-" or an empty literal. 18446744073709551616 passes, while
  // 1.0 and 1e3 fail on the dot and the "e".
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Boolean:
      return fmt::format("boolean `{}`", value.as_bool() ? "true" : "false");
    case Value::Type::Number: {
      const Number& n = value.as_number();
      // A number stored as Float may still be an oversized integer, and is then worded as an
      // integer to agree with the out-of-range error it gets.
      if (n.kind == Number::Kind::Float && !integer_literal(n)) {
        return fmt::format("floating point `{}`", n.literal);
      }
      return fmt::format("integer `{}`", n.literal);
    }
    case Value::Type::String:
      return "string " + quote(value.as_string());
    case Value::Type::Array:
      return "sequence";
    case Value::Type::Object:
      return "map";
  }
  return "value";
}

// For a value of the wrong kind. The position is the start of the found value, not of its
// container.
std::unexpected<ReadError> invalid_type(const Value& found, std::string_view expected) {
  return read_fail(fmt::format("invalid type: {}, expected {}", describe(found), expected),
                   found.at());
}

// For a value of the right kind that does not fit: 300 read as u8 gives "invalid value: integer
// `300`, expected u8".
std::unexpected<ReadError> invalid_value(const Value& found, std::string_view expected) {
  return read_fail(fmt::format("invalid value: {}, expected {}", describe(found), expected),
                   found.at());
}

Read<std::string> read_string(const Value& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return std::string(value.as_string());
}

Read<bool> read_bool(const Value& value) {
  if (!value.is_bool()) return invalid_type(value, "a boolean");
  return value.as_bool();
}

namespace {

template <typename T>
Read<T> read_unsigned(const Value& value, std::string_view name) {
  if (!value.is_number()) return invalid_type(value, name);
  const Number& n = value.as_number();
  // Float covers two cases: 1.5 is the wrong type, but an integer too large for 64 bits is the
  // right type with a bad value.
  if (n.kind == Number::Kind::Float) {
    return integer_literal(n) ? invalid_value(value, name) : invalid_type(value, name);
  }
  // The comparison is done in 64 bits, before the narrowing cast, so 256 as u8 is refused instead
  // of becoming 0. Signed kinds are refused whatever their value.
  if (n.kind == Number::Kind::Signed || n.u > std::numeric_limits<T>::max()) {
    return invalid_value(value, name);
  }
  return static_cast<T>(n.u);
}

template <typename T>
Read<T> read_signed(const Value& value, std::string_view name) {
  if (!value.is_number()) return invalid_type(value, name);
  const Number& n = value.as_number();
  if (n.kind == Number::Kind::Float) {
    return integer_literal(n) ? invalid_value(value, name) : invalid_type(value, name);
  }
  if (n.kind == Number::Kind::Unsigned) {
    // The limit is widened to unsigned so that both sides compare as unsigned: for i32, 2147483648
    // exceeds 2147483647 and fails.
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return invalid_value(value, name);
    }
    return static_cast<T>(n.u);
  }
  // Only the lower bound is tested here, which relies on Signed holding negative numbers and
  // positive ones arriving as Unsigned.
  if (n.i < std::numeric_limits<T>::min()) return invalid_value(value, name);
  return static_cast<T>(n.i);
}

}  // namespace

Read<std::uint8_t> read_u8(const Value& value) { return read_unsigned<std::uint8_t>(value, "u8"); }
Read<std::uint16_t> read_u16(const Value& value) {
  return read_unsigned<std::uint16_t>(value, "u16");
}
Read<std::uint32_t> read_u32(const Value& value) {
  return read_unsigned<std::uint32_t>(value, "u32");
}
Read<std::uint64_t> read_u64(const Value& value) {
  return read_unsigned<std::uint64_t>(value, "u64");
}
Read<std::int32_t> read_i32(const Value& value) { return read_signed<std::int32_t>(value, "i32"); }
Read<std::int64_t> read_i64(const Value& value) { return read_signed<std::int64_t>(value, "i64"); }

Read<double> read_f64(const Value& value) {
  if (!value.is_number()) return invalid_type(value, "f64");
  const Number& n = value.as_number();
  switch (n.kind) {
    case Number::Kind::Unsigned:
      // Integers are accepted as f64, but those beyond 2^53 may round: 9007199254740993 becomes
      // 9007199254740992.
      return static_cast<double>(n.u);
    case Number::Kind::Signed:
      return static_cast<double>(n.i);
    case Number::Kind::Float:
      return n.f;
  }
  return n.f;
}

namespace {

// Returns the index of the first exact, case-sensitive match. Callers map that index back to their
// own type, so the order of names matters.
Read<std::size_t> match_variant(std::string_view found, Position at,
                                std::span<const std::string_view> names) {
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == found) return k;
  }
  if (names.empty()) return read_fail(fmt::format("unknown variant `{}`, there are no variants", found), at);
  if (names.size() == 1) {
    return read_fail(fmt::format("unknown variant `{}`, expected `{}`", found, names[0]), at);
  }
  // Always "one of" with commas, so that callers can rely on one shape of message.
  std::string list;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) list += ", ";
    list += fmt::format("`{}`", names[k]);
  }
  return read_fail(fmt::format("unknown variant `{}`, expected one of {}", found, list), at);
}

}  // namespace

// Accepts a variant either as a plain string or as a map with one key and a null value, so "a" and
// {"a": null} give the same index.
Read<std::size_t> read_enum(const Value& value, std::span<const std::string_view> names) {
  if (value.is_string()) return match_variant(value.as_string(), value.at(), names);
  if (value.is_object()) {
    const auto& members = value.as_object();
    if (members.size() != 1) {
      return read_fail("invalid type: map, expected a map with a single key", value.at());
    }
    // Key positions may not have been recorded, in which case the error points at the map itself.
    Position key_at = value.key_positions().empty() ? value.at() : value.key_positions()[0];
    // The key is matched before its value is looked at, so an unknown variant is reported even
    // when the value is wrong too.
    auto index = match_variant(members[0].first, key_at, names);
    if (!index) return index;
    if (!members[0].second.is_null()) return invalid_type(members[0].second, "unit variant");
    return index;
  }
  return invalid_type(value, "string or map");
}

// In array form items match fields by position in the table; in object form members match by key
// or alias, in any order. Reordering the table therefore changes how arrays are read.
ReadStatus read_record(const Value& value, std::string_view name, std::span<const Field> fields) {
  if (value.is_array()) {
    const auto& items = value.as_array();
    // Checked before any callback runs, so an array that is too long changes nothing. The error
    // points at the first surplus item.
    if (items.size() > fields.size()) {
      const Value& extra = items[fields.size()];
      return read_fail(fmt::format("invalid length {}, expected struct {} with {} elements",
                                   items.size(), name, fields.size()),
                       extra.at());
    }
    // Loops over fields, not items, so that trailing fields without an item are handled too. With
    // three fields and two items, k = 2 fails if that field is Required, and otherwise its clear
    // callback runs if it has one.
    for (std::size_t k = 0; k < fields.size(); ++k) {
      const Field& f = fields[k];
      if (k >= items.size()) {
        if (f.presence == Field::Presence::Required) {
          return read_fail(fmt::format("invalid length {}, expected struct {} with {} elements",
                                       items.size(), name, fields.size()),
                           value.end_at());
        }
        if (f.clear) f.clear();
        continue;
      }
      const Value& item = items[k];
      // Null counts as absent for an Optional field, so clear takes the place of read. Other
      // fields pass null to read, which decides.
      if (f.presence == Field::Presence::Optional && item.is_null()) {
        if (f.clear) f.clear();
        continue;
      }
      if (auto r = f.read(item); !r) return r;
    }
    return {};
  }
  if (!value.is_object()) return invalid_type(value, fmt::format("struct {}", name));

  const auto& members = value.as_object();
  const auto& key_at = value.key_positions();
  // One flag per field, used both to detect duplicates and to find the fields that no member
  // supplied.
  std::vector<bool> seen(fields.size(), false);
  for (std::size_t m = 0; m < members.size(); ++m) {
    const auto& [key, member] = members[m];
    for (std::size_t k = 0; k < fields.size(); ++k) {
      // An empty alias means no alias; without that test a member with an empty key would match
      // such a field. A member that matches no field is ignored.
      if (fields[k].key != key && (fields[k].alias.empty() || fields[k].alias != key)) continue;
      // The flag belongs to the field, so giving both its key and its alias is also a duplicate.
      // The message names the main key in either case.
      if (seen[k]) {
        Position at = m < key_at.size() ? key_at[m] : member.at();
        return read_fail(fmt::format("duplicate field `{}`", fields[k].key), at);
      }
      seen[k] = true;
      const Field& f = fields[k];
      if (f.presence == Field::Presence::Optional && member.is_null()) {
        if (f.clear) f.clear();
      } else if (auto r = f.read(member); !r) {
        return r;
      }
      break;
    }
  }
  // Runs after all members were read, so a bad member is reported ahead of a missing field. The
  // missing field reported is the earliest in table order, at the end of the object.
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (seen[k]) continue;
    const Field& f = fields[k];
    if (f.presence == Field::Presence::Required) {
      return read_fail(fmt::format("missing field `{}`", f.key), value.end_at());
    }
    if (f.presence == Field::Presence::Optional && f.clear) f.clear();
  }
  return {};
}

}  // namespace platform::json
