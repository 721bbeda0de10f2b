// A parsed JSON value as the strict reader produces it: objects keep their members in document
// order and every value remembers where it started in the text, so that readers can report the
// position of a fault.
//
// A value takes 24 bytes: the position (line and column as 32-bit numbers), a tag, and either
// the scalar itself, a string of up to 15 bytes, or one allocation holding a longer string, a
// number that needs its literal, or a container. Documents of several MiB from peers stay a
// small multiple of their size in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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

  Value() noexcept = default;
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value null(Position at = {});
  static Value boolean(bool b, Position at = {});
  static Value number(Number n, Position at = {});
  static Value string(std::string_view s, Position at = {});
  static Value array(Array items, Position at = {});
  static Value object(Object members, Position at = {});

  Type type() const;
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Boolean; }
  bool is_number() const { return type() == Type::Number; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Accessors; calling one for another type is a programming error (std::bad_variant_access).
  bool as_bool() const;
  Number as_number() const;  // built on each call: bind it to a local when reading it often
  std::string_view as_string() const;  // valid while the value lives unchanged
  const Array& as_array() const;
  const Object& as_object() const;
  Array& as_array();
  Object& as_object();

  // First member with this exact key, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;

  // Where the value starts in the text; for objects and arrays also where it ends (the
  // closing bracket), which is where a missing member is reported.
  Position at() const { return {line_, column_}; }
  Position end_at() const;
  void set_position(Position at, Position end);
  // Positions of object keys, parallel to as_object(); empty when unknown (and for values
  // that are not objects).
  const std::vector<Position>& key_positions() const;
  std::vector<Position>& key_positions();

 private:
  enum class Tag : std::uint8_t {
    Null, False, True, Unsigned, Signed, NegativeZero, Float, ShortString, LongString, Array, Object,
  };
  struct FloatBody;
  struct ArrayBody;
  struct ObjectBody;
  static constexpr std::size_t short_capacity = 15;

  Tag tag() const { return static_cast<Tag>(tag_ & 0x0F); }
  void set_tag(Tag t, std::size_t short_length = 0) {
    tag_ = static_cast<std::uint8_t>(static_cast<unsigned>(t) | (short_length << 4));
  }
  void set_at(Position at);
  void release() noexcept;
  template <typename T>
  T* body() const;
  void set_body(Tag t, void* p);

  // For ShortString the bytes themselves; otherwise a scalar or a pointer (and for LongString
  // the length after it).
  alignas(8) unsigned char payload_[15] = {};
  std::uint8_t tag_ = 0;  // low 4 bits the Tag, high 4 bits a short string's length
  std::uint32_t line_ = 0;
  std::uint32_t column_ = 0;
};

}  // namespace platform::json
