// Construction, copying and lookup of parsed JSON values in their compact form.
#include "platform_json/value.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <variant>

namespace platform::json {

// Stores a JSON value in 24 bytes: a tag, a line and column, and a payload. Integers and short
// strings sit in the payload itself, while floats, longer strings, arrays and objects own heap
// storage that the payload points to. The factories set payload and tag together, and the
// accessors check the tag before they interpret the payload. Copying clones the owned storage;
// moving takes it over and clears the source, so that release, which goes by the tag, frees it
// once.
struct Value::FloatBody {
  double f = 0.0;
  // The number as it was spelled, kept because the double alone cannot tell 1.10 from 1.1.
  std::string literal;
};

struct Value::ArrayBody {
  Array items;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;
};

struct Value::ObjectBody {
  Object members;
  // Runs parallel to members when filled in, but object() leaves it empty, so compare an index
  // with its size before use.
  std::vector<Position> key_at;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;
};

namespace {

// Saturates instead of wrapping: 4294967296 becomes 4294967295, not 0.
std::uint32_t narrow(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                      : static_cast<std::uint32_t>(n);
}

// Throws what std::get throws on a variant holding another alternative, so callers can catch a
// wrong access by that type.
[[noreturn]] void wrong_type() { throw std::bad_variant_access(); }

// Copied bytewise into the payload, so it must stay trivially copyable and fit there. The
// characters have no terminator; size is the only record of their length.
struct LongString {
  char* data;
  std::uint32_t size;
};

}  // namespace

// Does not check the tag: the caller must know that T matches it. The pointer is copied out with
// memcpy because the payload is raw bytes, not a pointer object.
template <typename T>
T* Value::body() const {
  T* p = nullptr;
  std::memcpy(&p, payload_, sizeof p);
  return p;
}

// Takes ownership of p and overwrites the payload without freeing it, so call it only on a value
// that owns nothing yet.
void Value::set_body(Tag t, void* p) {
  std::memcpy(payload_, &p, sizeof p);
  set_tag(t);
}

void Value::set_at(Position at) {
  line_ = narrow(at.line);
  column_ = narrow(at.column);
}

void Value::release() noexcept {
  switch (tag()) {
    case Tag::Float:
      // Wrapping the pointer in a unique_ptr deletes the body. For arrays and objects, this
      // destroys the nested values in turn.
      std::unique_ptr<FloatBody>(body<FloatBody>()).reset();
      break;
    case Tag::LongString: {
      LongString s;
      std::memcpy(&s, payload_, sizeof s);
      // The allocator must get back the same count that string() asked for, which is why size must
      // not change after allocation.
      std::allocator<char>().deallocate(s.data, s.size);
      break;
    }
    case Tag::Array:
      std::unique_ptr<ArrayBody>(body<ArrayBody>()).reset();
      break;
    case Tag::Object:
      std::unique_ptr<ObjectBody>(body<ObjectBody>()).reset();
      break;
    default:
      break;
  }
  // Leaves nothing owned, so releasing again does nothing.
  std::memset(payload_, 0, sizeof payload_);
  tag_ = 0;
}

Value::Value(const Value& other) : line_(other.line_), column_(other.column_) {
  switch (other.tag()) {
    case Tag::Float:
      set_body(Tag::Float, std::make_unique<FloatBody>(*other.body<FloatBody>()).release());
      break;
    // Builds a fresh value with its own buffer and moves it in; copying the payload bytes would
    // make two values free one buffer.
    case Tag::LongString:
      *this = string(other.as_string(), other.at());
      break;
    case Tag::Array:
      set_body(Tag::Array, std::make_unique<ArrayBody>(*other.body<ArrayBody>()).release());
      break;
    case Tag::Object:
      set_body(Tag::Object, std::make_unique<ObjectBody>(*other.body<ObjectBody>()).release());
      break;
    default:
      // These kinds own no heap storage, so their bytes can be copied. tag_ is copied whole
      // because a short string keeps its length in the upper bits.
      std::memcpy(payload_, other.payload_, sizeof payload_);
      tag_ = other.tag_;
      break;
  }
}

Value::Value(Value&& other) noexcept : tag_(other.tag_), line_(other.line_), column_(other.column_) {
  std::memcpy(payload_, other.payload_, sizeof payload_);
  // The source must forget its pointer, or both destructors would free it.
  std::memset(other.payload_, 0, sizeof other.payload_);
  other.tag_ = 0;
}

Value& Value::operator=(const Value& other) {
  // The copy is made before the old content is released, so an allocation failure leaves this
  // value unchanged.
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  // Without this test a self-move would free the payload and then copy the cleared bytes.
  if (this != &other) {
    release();
    std::memcpy(payload_, other.payload_, sizeof payload_);
    tag_ = other.tag_;
    line_ = other.line_;
    column_ = other.column_;
    std::memset(other.payload_, 0, sizeof other.payload_);
    other.tag_ = 0;
  }
  return *this;
}

Value::~Value() { release(); }

Value Value::null(Position at) {
  Value v;
  v.set_at(at);
  return v;
}

Value Value::boolean(bool b, Position at) {
  Value v;
  v.set_tag(b ? Tag::True : Tag::False);
  v.set_at(at);
  return v;
}

Value Value::number(Number n, Position at) {
  Value v;
  v.set_at(at);
  // An integer's literal is its decimal form (JSON has no leading zeros or "+"), so only "-0"
  // needs remembering; floating point keeps its literal.
  if (n.kind == Number::Kind::Unsigned) {
    std::memcpy(v.payload_, &n.u, sizeof n.u);
    // Negative zero has the same payload as zero; the tag alone tells them apart.
    v.set_tag(n.u == 0 && n.literal == "-0" ? Tag::NegativeZero : Tag::Unsigned);
  } else if (n.kind == Number::Kind::Signed) {
    std::memcpy(v.payload_, &n.i, sizeof n.i);
    v.set_tag(Tag::Signed);
  } else {
    v.set_body(Tag::Float, std::make_unique<FloatBody>(FloatBody{n.f, std::move(n.literal)}).release());
  }
  return v;
}

Value Value::string(std::string_view s, Position at) {
  Value v;
  v.set_at(at);
  // Short strings need no allocation. Their length goes in with the tag, so all short_capacity
  // bytes can hold text.
  if (s.size() <= short_capacity) {
    std::memcpy(v.payload_, s.data(), s.size());
    v.set_tag(Tag::ShortString, s.size());
    return v;
  }
  // LongString keeps its size in 32 bits, so a longer text is refused rather than cut.
  if (s.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("JSON string too long");
  LongString l{std::allocator<char>().allocate(s.size()), static_cast<std::uint32_t>(s.size())};
  std::memcpy(l.data, s.data(), s.size());
  std::memcpy(v.payload_, &l, sizeof l);
  v.set_tag(Tag::LongString);
  return v;
}

Value Value::array(Array items, Position at) {
  Value v;
  // The body goes in before set_position, which stores an end only if the tag already says Array.
  // The end equals the start until a caller sets another.
  v.set_body(Tag::Array, std::make_unique<ArrayBody>(ArrayBody{std::move(items)}).release());
  v.set_position(at, at);
  return v;
}

Value Value::object(Object members, Position at) {
  Value v;
  v.set_body(Tag::Object, std::make_unique<ObjectBody>(ObjectBody{std::move(members)}).release());
  v.set_position(at, at);
  return v;
}

// Folds the storage tags into the JSON types, so callers do not see whether a string is short or
// long.
Value::Type Value::type() const {
  switch (tag()) {
    case Tag::Null:
      return Type::Null;
    case Tag::False:
    case Tag::True:
      return Type::Boolean;
    case Tag::Unsigned:
    case Tag::Signed:
    case Tag::NegativeZero:
    case Tag::Float:
      return Type::Number;
    case Tag::ShortString:
    case Tag::LongString:
      return Type::String;
    case Tag::Array:
      return Type::Array;
    case Tag::Object:
      return Type::Object;
  }
  return Type::Null;
}

bool Value::as_bool() const {
  if (tag() != Tag::True && tag() != Tag::False) wrong_type();
  return tag() == Tag::True;
}

// Builds a new Number on each call, with a freshly made or copied literal, so keep the result when
// several parts are needed.
Number Value::as_number() const {
  Number n;
  switch (tag()) {
    case Tag::Unsigned:
      std::memcpy(&n.u, payload_, sizeof n.u);
      // Above the signed maximum this cast wraps to a negative number, so check kind before using
      // i.
      n.i = static_cast<std::int64_t>(n.u);
      n.literal = std::to_string(n.u);
      return n;
    case Tag::NegativeZero:
      n.literal = "-0";
      return n;
    case Tag::Signed:
      n.kind = Number::Kind::Signed;
      std::memcpy(&n.i, payload_, sizeof n.i);
      n.literal = std::to_string(n.i);
      return n;
    case Tag::Float:
      n.kind = Number::Kind::Float;
      n.f = body<FloatBody>()->f;
      n.literal = body<FloatBody>()->literal;
      return n;
    default:
      wrong_type();
  }
}

// For a short string the view points into this object itself, so moving, assigning or destroying
// the value invalidates it.
std::string_view Value::as_string() const {
  if (tag() == Tag::ShortString) return {reinterpret_cast<const char*>(payload_), static_cast<std::size_t>(tag_ >> 4)};
  if (tag() != Tag::LongString) wrong_type();
  LongString l;
  std::memcpy(&l, payload_, sizeof l);
  return {l.data, l.size};
}

const Value::Array& Value::as_array() const {
  if (tag() != Tag::Array) wrong_type();
  return body<ArrayBody>()->items;
}

Value::Array& Value::as_array() {
  if (tag() != Tag::Array) wrong_type();
  return body<ArrayBody>()->items;
}

const Value::Object& Value::as_object() const {
  if (tag() != Tag::Object) wrong_type();
  return body<ObjectBody>()->members;
}

// Adding or removing members here does not update the key positions; callers must keep the two in
// step.
Value::Object& Value::as_object() {
  if (tag() != Tag::Object) wrong_type();
  return body<ObjectBody>()->members;
}

// Only arrays and objects record an end; other values give their start.
Position Value::end_at() const {
  if (tag() == Tag::Array) return {body<ArrayBody>()->end_line, body<ArrayBody>()->end_column};
  if (tag() == Tag::Object) return {body<ObjectBody>()->end_line, body<ObjectBody>()->end_column};
  return at();
}

void Value::set_position(Position at, Position end) {
  set_at(at);
  if (tag() == Tag::Array) {
    body<ArrayBody>()->end_line = narrow(end.line);
    body<ArrayBody>()->end_column = narrow(end.column);
  } else if (tag() == Tag::Object) {
    body<ObjectBody>()->end_line = narrow(end.line);
    body<ObjectBody>()->end_column = narrow(end.column);
  }
}

// The shared empty vector lets this be called on a value of any type, whereas the mutable overload
// throws unless it is an object.
const std::vector<Position>& Value::key_positions() const {
  static const std::vector<Position> none;
  return tag() == Tag::Object ? body<ObjectBody>()->key_at : none;
}

std::vector<Position>& Value::key_positions() {
  if (tag() != Tag::Object) wrong_type();
  return body<ObjectBody>()->key_at;
}

// Linear search in which the first of several equal keys wins. Gives null both for a missing key
// and for a value that is not an object. The pointer goes stale once the members change.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object()) {
    if (k == key) return &v;
  }
  return nullptr;
}

static_assert(sizeof(Value) == 24);

}  // namespace platform::json
