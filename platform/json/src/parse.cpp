// The strict JSON reader: a small recursive-descent parser that tracks lines and columns, so
// that every fault, syntactic or in a record reader, can say where it is.
#include "platform_json/parse.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform_core/try.hpp"
#include "platform_utf8/hex_digit.hpp"
#include "platform_utf8/utf8.hpp"

namespace platform::json {
namespace {

// Turns JSON text into a Value tree in one left-to-right pass, and converts between Value and
// nlohmann's form. The parser picks a routine by the first character of a value, and arrays and
// objects recurse for what they hold. A routine that meets a fault leaves the message in error_
// and returns false, which its callers pass straight up, so parsing ends at the first fault. A
// null output pointer means that the value is checked but not built. Open containers share the
// parser's stacks, each owning the part above the base it noted on entry.
__extension__ typedef unsigned __int128 uint128;

// Keyed, so that a peer cannot choose keys that all land in one slot of an object's index.
std::uint64_t hash_key(std::string_view key) {
  // Drawn once, on first use, and then fixed: find() and insert() must hash a key alike for as
  // long as a table lives.
  static const std::pair<std::uint64_t, std::uint64_t> seeds = [] {
    std::uint64_t a = 0x243F6A8885A308D3ull, b = 0x13198A2E03707344ull;
    try {
      std::random_device device;
      a ^= (static_cast<std::uint64_t>(device()) << 32) | device();
      b ^= (static_cast<std::uint64_t>(device()) << 32) | device();
    } catch (...) {
      // Without a random source the index still works, only without the key.
    }
    // An odd multiplier cannot be zero; with zero, mix() would return 0 and lose all the words
    // hashed so far.
    return std::pair{a, b | 1};
  }();
  // Folds the high half of the 128-bit product into the low half, because the table picks a slot
  // from the low bits only.
  auto mix = [](std::uint64_t x, std::uint64_t y) {
    const uint128 m = static_cast<uint128>(x) * y;
    return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
  };
  // The length is hashed too because the tail is padded with zero bytes: without it "a" and "a"
  // followed by a NUL byte would hash the same.
  std::uint64_t h = seeds.first ^ (key.size() * 0x9E3779B97F4A7C15ull);
  std::size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, key.data() + i, 8);
    h = mix(h ^ word, seeds.second);
  }
  std::uint64_t tail = 0;
  // From 0 to 7 bytes remain here, so they fit the word. A 19-byte key gives two full words and a
  // tail of 3 bytes.
  std::memcpy(&tail, key.data() + i, key.size() - i);
  return mix(h ^ tail, seeds.second ^ 0xA0761D6478BD642Full);
}

// Good for one run(): nothing resets the position or, after a fault, the stacks. The text and the
// list of top-level members are held as views, so both must outlive the parser.
class Parser {
 public:
  Parser(std::string_view text, ParseOptions options) : text_(text), options_(options) {}

  Result<Value> run() {
    skip_space();
    Value v;
    // The filter is handed only to the outermost value. Nested values get the default false, and a
    // top-level array ignores it.
    if (!parse_value(&v, 0, !options_.top_level_members.empty())) return fail(error_);
    skip_space();
    if (pos_ != text_.size()) return fail(message_here("trailing characters"));
    return v;
  }

 private:
  // The keys of one object being read, for finding a repeated key in constant time. Small
  // objects are scanned; from `scan_limit` members on, an open-addressing table of member
  // numbers (plus one; 0 is a free slot) is kept.
  class KeyIndex {
   public:
    static constexpr std::size_t scan_limit = 16;

    // The member number (from 0) of `key` among the `count` members from `first`, if any.
    std::optional<std::size_t> find(const std::pair<std::string, Value>* first, std::size_t count,
                                     std::string_view key) {
      // An empty table means the object is still small. The find() that sees 16 members builds the
      // table, just before a 17th can be added.
      if (slots_.empty()) {
        if (count < scan_limit) {
          for (std::size_t k = 0; k < count; ++k) {
            if (first[k].first == key) return k;
          }
          return std::nullopt;
        }
        rebuild(first, count);
      }
      // Table sizes are powers of two, so the mask works as a modulo. The table is kept at most
      // half full, so the probe always reaches a free slot and ends.
      const std::size_t mask = slots_.size() - 1;
      for (std::size_t slot = hash_key(key) & mask;; slot = (slot + 1) & mask) {
        if (slots_[slot] == 0) return std::nullopt;
        const std::size_t k = slots_[slot] - 1;
        if (first[k].first == key) return k;
      }
    }

    // Member `number` was just added (after a find() that missed).
    void added(const std::pair<std::string, Value>* first, std::size_t number) {
      if (slots_.empty()) return;
      // Keeps the table at most half full. With 64 slots, adding member number 32 gives 33 * 2 =
      // 66, so the table is rebuilt for 33 members with 256 slots.
      if ((number + 1) * 2 > slots_.size()) {
        rebuild(first, number + 1);
        // The rebuild has already entered the new member; inserting it again would use up a second
        // slot.
        return;
      }
      insert(first[number].first, number);
    }

   private:
    // Compares no keys, so the caller must know that the key is not in the table yet.
    void insert(std::string_view key, std::size_t number) {
      const std::size_t mask = slots_.size() - 1;
      std::size_t slot = hash_key(key) & mask;
      while (slots_[slot] != 0) slot = (slot + 1) & mask;
      slots_[slot] = static_cast<std::uint32_t>(number + 1);
    }

    void rebuild(const std::pair<std::string, Value>* first, std::size_t count) {
      // At least four slots for each member, so that a fresh table is at most a quarter full and
      // can double its members before the next rebuild.
      std::size_t size = 64;
      while (size < count * 4) size *= 2;
      slots_.assign(size, 0);
      for (std::size_t k = 0; k < count; ++k) insert(first[k].first, k);
    }

    // Holds member numbers and not pointers, so the table stays valid when the member stack moves
    // in memory; callers pass the current start of the members on each call.
    std::vector<std::uint32_t> slots_;
  };

  // Columns count bytes, not characters: after a two-byte UTF-8 character the column is two
  // higher.
  Position here() const { return {line_, pos_ - line_start_ + 1}; }

  std::string message_here(std::string_view what) const {
    Position p = here();
    return fmt::format("{} at line {} column {}", what, p.line, p.column);
  }

  // Returns false so that a caller can report and leave in one statement. The position is the
  // current one; use error_at() when the fault lies further back.
  bool error(std::string_view what) {
    error_ = message_here(what);
    return false;
  }
  bool error_at(std::string_view what, Position p) {
    error_ = fmt::format("{} at line {} column {}", what, p.line, p.column);
    return false;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Needs a character to be there: check at_end() first.
  char peek() const { return text_[pos_]; }

  // The only place that counts lines. Code that moves pos_ by itself must not step over a line
  // feed, or later positions would be wrong. Since only '\n' counts, "\r\n" is one line end.
  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      line_start_ = pos_ + 1;
    }
    ++pos_;
  }

  void skip_space() {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') advance();
      else break;
    }
  }

  // Reads one value into `out`, or, with `out` null, reads and checks it as strictly without
  // keeping it. `filtered`: an object here keeps only the listed top-level members.
  bool parse_value(Value* out, std::size_t depth, bool filtered = false) {
    if (at_end()) return error("EOF while parsing a value");
    Position start = here();
    switch (peek()) {
      case '{':
        return parse_object(out, depth + 1, start, filtered);
      case '[':
        return parse_array(out, depth + 1, start);
      case '"': {
        // The buffer is reused to save allocations. That works because no other value is parsed
        // between filling it and building the Value.
        scratch_.clear();
        if (!parse_string(scratch_)) return false;
        if (out) *out = Value::string(scratch_, start);
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        if (out) *out = Value::boolean(true, start);
        return true;
      case 'f':
        if (!literal("false")) return false;
        if (out) *out = Value::boolean(false, start);
        return true;
      case 'n':
        if (!literal("null")) return false;
        if (out) *out = Value::null(start);
        return true;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number(out, start);
        return error("expected value");
    }
  }

  // Does not look past the last letter: "truex" passes here, and the x is then a fault for whoever
  // reads on. A wrong letter is reported at its own position, column 3 for "trve".
  bool literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) return error("EOF while parsing a value");
      if (peek() != c) return error("expected ident");
      advance();
    }
    return true;
  }

  bool parse_number(Value* out, Position start) {
    std::size_t begin = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (at_end()) return error("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      // A leading zero must stand alone: "012" faults at its second digit, while "0", "0.5" and
      // "0e1" pass.
      if (!at_end() && peek() >= '0' && peek() <= '9') return error("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    } else {
      return error("invalid number");
    }
    bool integer = true;
    if (!at_end() && peek() == '.') {
      integer = false;
      advance();
      if (at_end() || peek() < '0' || peek() > '9') return error("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end() || peek() < '0' || peek() > '9') return error("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    const std::string_view text = text_.substr(begin, pos_ - begin);
    const char* first = text.data();
    const char* last = first + text.size();
    Number n;
    if (integer) {
      if (negative) {
        // Fails when the integer does not fit: -9223372036854775809 is one too low for 64 bits and
        // goes on to the floating-point path below.
        auto [p, ec] = std::from_chars(first, last, n.i);
        if (ec == std::errc() && p == last) {
          // "-0" is zero; keep it unsigned so that it reads as a valid unsigned integer.
          n.kind = n.i == 0 ? Number::Kind::Unsigned : Number::Kind::Signed;
          // The literal is what still tells -0 from 0, as both are Unsigned with u at 0. Other
          // integers that fit leave it empty.
          if (n.i == 0) n.literal = text;
          if (out) *out = Value::number(std::move(n), start);
          return true;
        }
      } else {
        auto [p, ec] = std::from_chars(first, last, n.u);
        if (ec == std::errc() && p == last) {
          n.kind = Number::Kind::Unsigned;
          // Above the signed maximum this wraps, so 18446744073709551615 gives i = -1. The kind,
          // not i, says how to read the number.
          n.i = static_cast<std::int64_t>(n.u);
          if (out) *out = Value::number(std::move(n), start);
          return true;
        }
      }
    }
    // Fractions, exponents and integers beyond 64 bits become floating point.
    n.literal = std::string(text);
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise look like a fault here.
    errno = 0;
    char* end = nullptr;
    // strtod needs a terminated string, which the copy in the literal provides and a view into the
    // text does not.
    n.f = std::strtod(n.literal.c_str(), &end);
    // ERANGE may also be set when a number is too small. The size test refuses 1e400 but lets
    // 1e-400 through as zero or nearly zero.
    if (errno == ERANGE && (n.f > 1.0 || n.f < -1.0)) {
      return error_at("number out of range", start);
    }
    n.kind = Number::Kind::Float;
    if (out) *out = Value::number(std::move(n), start);
    return true;
  }

  // Reads exactly four digits, the highest first: "00e9" goes 0, 0, 14, then 14 * 16 + 9 = 233.
  // Stops on the first character that is not a hex digit.
  bool read_hex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return error("EOF while parsing a string");
      int h = platform::utf8::hex_digit_value(peek());
      if (h < 0) return error("invalid escape");
      out = out * 16 + static_cast<unsigned>(h);
      advance();
    }
    return true;
  }

  // Length of the valid UTF-8 sequence at pos_, or 0.
  std::size_t utf8_length() const {
    const auto d = platform::utf8::decode_at(text_, pos_);
    return d ? d->length : 0;
  }

  // Expects pos_ on the opening quote and appends to `out` without clearing it, so the caller
  // passes an empty string. After a fault `out` may hold part of the text.
  bool parse_string(std::string& out) {
    advance();  // opening quote
    while (true) {
      if (at_end()) return error("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        advance();
        return true;
      }
      if (c == '\\') {
        // Remembers the backslash, so that a bad escape is reported where it starts and not after
        // the characters already read.
        Position escape = here();
        advance();
        if (at_end()) return error("EOF while parsing a string");
        char e = peek();
        advance();
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            unsigned cp = 0;
            if (!read_hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return error_at("lone surrogate in hex escape", escape);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              // The length test comes first, so that both following characters exist before they
              // are read.
              if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                return error_at("lone surrogate in hex escape", escape);
              }
              Position second = here();
              advance();
              advance();
              unsigned low = 0;
              if (!read_hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) return error_at("lone surrogate in hex escape", second);
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            platform::utf8::append(out, static_cast<char32_t>(cp));
            break;
          }
          default:
            return error_at("invalid escape", escape);
        }
        continue;
      }
      // The cast matters: where char is signed, bytes from 0x80 up would be negative and look like
      // control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      // Plain ASCII runs are copied at once.
      if (static_cast<unsigned char>(c) < 0x80) {
        std::size_t run = pos_ + 1;
        while (run < text_.size()) {
          const auto b = static_cast<unsigned char>(text_[run]);
          if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
          ++run;
        }
        out.append(text_.substr(pos_, run - pos_));
        pos_ = run;  // never a line feed
        continue;
      }
      std::size_t n = utf8_length();
      if (n == 0) return error("invalid unicode code point");
      out.append(text_.substr(pos_, n));
      pos_ += n;  // never a line feed
    }
  }

  // Items and members being read wait on the parser's stacks, so that each finished array or
  // object gets a vector of exactly its size.
  bool parse_array(Value* out, std::size_t depth, Position start) {
    // The outermost container has depth 1, so with a limit of 128 that many nested brackets pass
    // and the next one faults. This also bounds the recursion, and with it the stack used.
    if (depth > options_.depth_limit) return error("recursion limit exceeded");
    advance();
    // Items below this mark belong to enclosing arrays that are still open and must not be
    // touched.
    const std::size_t base = items_.size();
    auto finish = [&] {
      Position end = here();
      advance();
      if (out) {
        Value::Array items(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(base)),
                           std::make_move_iterator(items_.end()));
        // Drops the moved-from items, so that the enclosing array finds its own items on top
        // again. When only checking, nothing was pushed.
        items_.resize(base);
        *out = Value::array(std::move(items), start);
        out->set_position(start, end);
      }
      return true;
    };
    skip_space();
    if (!at_end() && peek() == ']') return finish();
    while (true) {
      skip_space();
      if (out) {
        // Parsed into a local and not into a slot of items_: a nested array pushes onto the same
        // stack, which could move it and leave the pointer dangling.
        Value item;
        if (!parse_value(&item, depth)) return false;
        items_.push_back(std::move(item));
      } else if (!parse_value(nullptr, depth)) {
        return false;
      }
      skip_space();
      if (at_end()) return error("EOF while parsing a list");
      if (peek() == ',') {
        advance();
        skip_space();
        // Caught here to name the real fault; otherwise "[1,]" would be reported as "expected
        // value".
        if (!at_end() && peek() == ']') return error("trailing comma");
        continue;
      }
      if (peek() == ']') return finish();
      return error("expected `,` or `]`");
    }
  }

  bool listed(std::string_view key) const {
    return std::ranges::find(options_.top_level_members, key) != options_.top_level_members.end();
  }

  bool parse_object(Value* out, std::size_t depth, Position start, bool filtered) {
    if (depth > options_.depth_limit) return error("recursion limit exceeded");
    advance();
    const std::size_t base = members_.size();
    // Keys are needed for finding repeats, and members for the tree; a value read only to be
    // checked needs its keys only when a repeat is a fault.
    const bool keep = out != nullptr;
    const bool track = keep || options_.duplicates == DuplicateKeys::Refuse;
    // With Keep, repeats are legal and all stay, so no lookup is needed.
    const bool check_repeats = options_.duplicates != DuplicateKeys::Keep;
    KeyIndex index;
    auto finish = [&] {
      Position end = here();
      advance();
      if (keep) {
        Value::Object members;
        std::vector<Position> key_at;
        const std::size_t count = members_.size() - base;
        members.reserve(count);
        key_at.reserve(count);
        for (std::size_t k = base; k < members_.size(); ++k) {
          // Unlisted members got this far only so that their keys could be compared; their values
          // were never stored.
          if (filtered && !listed(members_[k].first)) continue;
          members.push_back(std::move(members_[k]));
          key_at.push_back(key_at_[k]);
        }
        *out = Value::object(std::move(members), start);
        out->set_position(start, end);
        out->key_positions() = std::move(key_at);
      }
      // Needed when only checking as well, since keys may have been tracked then too. Leftovers
      // would be taken for members of the enclosing object.
      members_.resize(base);
      key_at_.resize(base);
      return true;
    };
    skip_space();
    if (!at_end() && peek() == '}') return finish();
    while (true) {
      skip_space();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() != '"') return error("key must be a string");
      Position kp = here();
      // A string of its own and not scratch_, which a string value after the colon would
      // overwrite.
      std::string key;
      if (!parse_string(key)) return false;
      skip_space();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() != ':') return error("expected `:`");
      advance();
      skip_space();
      Value v;
      const bool kept = keep && (!filtered || listed(key));
      // The value is read before the key is checked for a repeat, so a fault inside the value of a
      // repeated key is the one reported.
      if (!parse_value(kept ? &v : nullptr, depth)) return false;
      if (track) {
        // Nested objects have trimmed the stack back by now, so this counts only the members of
        // this object, and it is also the number the next one gets.
        const std::size_t count = members_.size() - base;
        std::optional<std::size_t> repeated;
        if (check_repeats) repeated = index.find(members_.data() + base, count, key);
        if (repeated) {
          if (options_.duplicates == DuplicateKeys::Refuse) {
            // Points at the later key: {"a":1,"a":2} faults at column 8.
            return error_at(fmt::format("duplicate field `{}`", key), kp);
          }
          // The member keeps its first place but takes the new value and key position:
          // {"a":1,"b":2,"a":3} yields a = 3, then b = 2.
          members_[base + *repeated].second = std::move(v);
          key_at_[base + *repeated] = kp;
        } else {
          members_.emplace_back(std::move(key), std::move(v));
          key_at_.push_back(kp);
          // Must follow the emplace_back, because the index reads the key from the stack; the
          // local `key` has been moved from.
          if (check_repeats) index.added(members_.data() + base, count);
        }
      }
      skip_space();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() == ',') {
        advance();
        skip_space();
        if (!at_end() && peek() == '}') return error("trailing comma");
        continue;
      }
      if (peek() == '}') return finish();
      return error("expected `,` or `}`");
    }
  }

  std::string_view text_;
  ParseOptions options_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::string error_;
  std::string scratch_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
  // Parallel to members_: the two are pushed, replaced and trimmed together, so one index fits
  // both.
  std::vector<Position> key_at_;
};

}  // namespace

Result<Value> parse(std::string_view text, ParseOptions options) {
  return Parser(text, options).run();
}

Value from_nlohmann(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      return Value::null();
    case T::boolean:
      return Value::boolean(value.get<bool>());
    case T::number_unsigned: {
      Number n;
      n.kind = Number::Kind::Unsigned;
      n.u = value.get<std::uint64_t>();
      n.i = static_cast<std::int64_t>(n.u);
      n.literal = std::to_string(n.u);
      return Value::number(std::move(n));
    }
    case T::number_integer: {
      Number n;
      n.i = value.get<std::int64_t>();
      // nlohmann can hold a non-negative number as a signed integer, for example one set from a
      // C++ int. The sign decides here, so that Signed keeps meaning below zero.
      if (n.i >= 0) {
        n.kind = Number::Kind::Unsigned;
        n.u = static_cast<std::uint64_t>(n.i);
      } else {
        n.kind = Number::Kind::Signed;
      }
      n.literal = std::to_string(n.i);
      return Value::number(std::move(n));
    }
    case T::number_float: {
      Number n;
      n.kind = Number::Kind::Float;
      n.f = value.get<double>();
      n.literal = value.dump();
      return Value::number(std::move(n));
    }
    case T::string:
      return Value::string(value.get<std::string>());
    case T::array: {
      Value::Array items;
      items.reserve(value.size());
      for (const auto& item : value) items.push_back(from_nlohmann(item));
      return Value::array(std::move(items));
    }
    case T::object: {
      Value::Object members;
      members.reserve(value.size());
      // Members come in nlohmann's own order, by default sorted by key, and not in the order of
      // the original document.
      for (const auto& [k, v] : value.items()) members.emplace_back(k, from_nlohmann(v));
      return Value::object(std::move(members));
    }
    // Binary data has no JSON form and ends up as null.
    case T::binary:
      break;
  }
  return Value::null();
}

nlohmann::json to_nlohmann(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null:
      return nullptr;
    case Value::Type::Boolean:
      return value.as_bool();
    case Value::Type::Number: {
      // as_number() returns a temporary; binding it to a const reference keeps it alive to the end
      // of this case.
      const Number& n = value.as_number();
      if (n.kind == Number::Kind::Unsigned) return n.u;
      if (n.kind == Number::Kind::Signed) return n.i;
      return n.f;
    }
    case Value::Type::String:
      return value.as_string();
    case Value::Type::Array: {
      // Starts as an array, and likewise as an object below, so that an empty container does not
      // come out as null.
      nlohmann::json out = nlohmann::json::array();
      for (const Value& item : value.as_array()) out.push_back(to_nlohmann(item));
      return out;
    }
    case Value::Type::Object: {
      nlohmann::json out = nlohmann::json::object();
      // Assigning through the key overwrites an earlier member, which is how the last of several
      // duplicates wins.
      for (const auto& [k, v] : value.as_object()) out[k] = to_nlohmann(v);
      return out;
    }
  }
  return nullptr;
}

Result<nlohmann::json> parse_nlohmann(std::string_view text, ParseOptions options) {
  // A parse fault returns from here with its message. Duplicates that the Keep option let through
  // are merged by the conversion that follows.
  auto v = TRY(parse(text, options));
  return to_nlohmann(v);
}

}  // namespace platform::json
