// A parsed JSON value as the strict reader produces it: objects keep their members in document
// order and every value remembers where it started in the text, so that readers can report the
// position of a fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::json {

// 1-based line and column of a character in the parsed text; line 0 means "no position"
// (values converted from an already parsed document).
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  bool known() const { return line != 0; }
  bool operator==(const Position&) const = default;
};

// Numbers keep their kind: an integer literal without fraction or exponent is Unsigned (>= 0)
// or Signed (< 0); anything else, and integers too large for 64 bits, is Float. The literal
// itself is kept for messages.
struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  std::string literal;
};

class Value {
 public:
  enum class Type { Null, Boolean, Number, String, Array, Object };
  using Object = std::vector<std::pair<std::string, Value>>;
  using Array = std::vector<Value>;

  Value() = default;
  static Value null(Position at = {});
  static Value boolean(bool b, Position at = {});
  static Value number(Number n, Position at = {});
  static Value string(std::string s, Position at = {});
  static Value array(Array items, Position at = {});
  static Value object(Object members, Position at = {});

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Boolean; }
  bool is_number() const { return type() == Type::Number; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Accessors; calling one for another type is a programming error (std::get throws).
  bool as_bool() const { return std::get<bool>(data_); }
  const Number& as_number() const { return std::get<Number>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // First member with this exact key, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;

  // Where the value starts in the text; for objects and arrays also where it ends (the
  // closing bracket), which is where a missing member is reported.
  Position at() const { return at_; }
  Position end_at() const { return end_; }
  void set_position(Position at, Position end) { at_ = at, end_ = end; }
  // Positions of object keys, parallel to as_object(); empty when unknown.
  const std::vector<Position>& key_positions() const { return key_at_; }
  std::vector<Position>& key_positions() { return key_at_; }

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
  Position at_;
  Position end_;
  std::vector<Position> key_at_;
};

}  // namespace platform::json
