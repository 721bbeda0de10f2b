// Compact JSON writing with one escaping rule for every string the program writes.
#include "platform_json/write.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform_utf8/utf8.hpp"

namespace platform::json {

// Appends compact JSON text to a string. append_string escapes quotes, backslashes and control
// bytes and passes other bytes through unchanged. Writer keeps one flag per open container, which
// before_value and key use to place commas, so callers just emit keys and values in order and
// close what they open. Two recursive walkers, one for nlohmann trees and one for Value, drive the
// same Writer.
void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the pending stretch of characters that need no escape
  for (std::size_t k = 0; k < text.size(); ++k) {
    // The cast matters where char is signed: bytes of 0x80 and above would be negative, pass for
    // control characters and be escaped.
    unsigned char c = static_cast<unsigned char>(text[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the plain stretch before the escape in one go. For a"b the quote at k = 1 flushes a
    // and sets run to 2; the append after the loop adds b.
    out.append(text.substr(run, k - run));
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  // If the text ends in an escaped character, run equals the text size, for which substr gives an
  // empty view and does not throw.
  out.append(text.substr(run));
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

void Writer::before_value() {
  // key() has already written the comma for this member, so its value must not add another.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // With no container open this is a top-level value, which takes no comma.
  if (!has_member_.empty()) {
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
  }
}

Writer& Writer::begin_object() {
  // Must come before the push: it marks this object as a member of its parent, while the new flag
  // starts false for the object's own members.
  before_value();
  out_ += '{';
  has_member_.push_back(false);
  return *this;
}

// Each end call must match an open begin, as the flag stack is popped without a check.
Writer& Writer::end_object() {
  out_ += '}';
  has_member_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  has_member_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  has_member_.pop_back();
  return *this;
}

// Does the comma work for the whole member. In {"a":1,"b":2} the flag is false at "a", so no comma
// is written, and true at "b", which gets one.
Writer& Writer::key(std::string_view k) {
  if (!has_member_.empty()) {
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
  }
  append_string(out_, k);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::string(std::string_view value) {
  before_value();
  append_string(out_, value);
  return *this;
}

Writer& Writer::number(std::uint64_t value) {
  before_value();
  out_ += fmt::format("{}", value);
  return *this;
}

Writer& Writer::number(std::int64_t value) {
  before_value();
  out_ += fmt::format("{}", value);
  return *this;
}

Writer& Writer::number(double value) {
  before_value();
  // JSON has no NaN or infinity.
  if (!std::isfinite(value)) {
    out_ += "null";
  } else {
    // dump() keeps a fraction on whole numbers, so 1.0 is written as 1.0 and reads back as
    // floating point.
    out_ += nlohmann::json(value).dump();
  }
  return *this;
}

// The text goes in unescaped and counts as one value, so it must be exactly one complete JSON
// value.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

namespace {

void write_nlohmann(Writer& w, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    // Discarded and binary values have no JSON form, so they become null and the output stays well
    // formed.
    case T::discarded:
    case T::binary:
      w.null();
      return;
    case T::boolean:
      w.boolean(value.get<bool>());
      return;
    case T::number_unsigned:
      w.number(value.get<std::uint64_t>());
      return;
    case T::number_integer:
      w.number(value.get<std::int64_t>());
      return;
    case T::number_float:
      w.number(value.get<double>());
      return;
    case T::string: {
      // Strings that are not valid UTF-8 are written with U+FFFD in place of the bad bytes.
      const auto& s = value.get_ref<const std::string&>();
      if (platform::utf8::is_valid(s)) w.string(s);
      else w.string(platform::utf8::replace_invalid_bytes(s));
      return;
    }
    case T::array:
      w.begin_array();
      for (const auto& item : value) write_nlohmann(w, item);
      w.end_array();
      return;
    case T::object: {
      // Sorts pointers to save copying the keys; they stay valid because value is not changed
      // meanwhile.
      std::vector<const std::string*> keys;
      keys.reserve(value.size());
      for (const auto& [k, v] : value.items()) keys.push_back(&k);
      // Orders by byte, so "Z" comes before "a", whatever order the container itself uses.
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
        return std::string_view(*a) < std::string_view(*b);
      });
      w.begin_object();
      for (const std::string* k : keys) {
        w.key(*k);
        write_nlohmann(w, value.at(*k));
      }
      w.end_object();
      return;
    }
  }
}

void write_value_to(Writer& w, const Value& value, bool sort_keys) {
  switch (value.type()) {
    case Value::Type::Null:
      w.null();
      return;
    case Value::Type::Boolean:
      w.boolean(value.as_bool());
      return;
    case Value::Type::Number: {
      const Number& n = value.as_number();
      // A floating point number goes out as its stored literal, so 1.10 stays 1.10 and 1e3 stays
      // 1e3. It is formatted from the double only if it has no literal.
      if (n.kind == Number::Kind::Unsigned) w.number(n.u);
      else if (n.kind == Number::Kind::Signed) w.number(n.i);
      else if (!n.literal.empty()) w.raw(n.literal);
      else w.number(n.f);
      return;
    }
    case Value::Type::String:
      w.string(value.as_string());
      return;
    case Value::Type::Array:
      w.begin_array();
      for (const Value& item : value.as_array()) write_value_to(w, item, sort_keys);
      w.end_array();
      return;
    case Value::Type::Object: {
      // Pointers allow reordering without copying members or touching the const value.
      std::vector<const std::pair<std::string, Value>*> members;
      for (const auto& m : value.as_object()) members.push_back(&m);
      if (sort_keys) {
        // Stable, because an object may hold equal keys, and these must keep their relative order
        // for the output to be predictable.
        std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) {
          return std::string_view(a->first) < std::string_view(b->first);
        });
      }
      w.begin_object();
      for (const auto* m : members) {
        w.key(m->first);
        write_value_to(w, m->second, sort_keys);
      }
      w.end_object();
      return;
    }
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return platform::utf8::is_valid(text); }

std::string write_sorted(const nlohmann::json& value) {
  std::string out;
  Writer w(out);
  write_nlohmann(w, value);
  return out;
}

// sort_keys is passed down the recursion, so it applies to nested objects too; when false, members
// keep their stored order.
std::string write_value(const Value& value, bool sort_keys) {
  std::string out;
  Writer w(out);
  write_value_to(w, value, sort_keys);
  return out;
}

}  // namespace platform::json
