// The strict JSON reader: a small recursive-descent parser that tracks lines and columns, so
// that every fault, syntactic or in a record reader, can say where it is.
#include "platform_json/parse.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform_utf8/utf8.hpp"

namespace platform::json {
namespace {

class Parser {
 public:
  Parser(std::string_view text, ParseOptions options) : text_(text), options_(options) {}

  Result<Value> run() {
    skip_space();
    Value v;
    if (!parse_value(v, 0)) return fail(error_);
    skip_space();
    if (pos_ != text_.size()) return fail(message_here("trailing characters"));
    return v;
  }

 private:
  Position here() const { return {line_, pos_ - line_start_ + 1}; }

  std::string message_here(std::string_view what) const {
    Position p = here();
    return fmt::format("{} at line {} column {}", what, p.line, p.column);
  }

  bool error(std::string_view what) {
    error_ = message_here(what);
    return false;
  }
  bool error_at(std::string_view what, Position p) {
    error_ = fmt::format("{} at line {} column {}", what, p.line, p.column);
    return false;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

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

  bool parse_value(Value& out, std::size_t depth) {
    if (at_end()) return error("EOF while parsing a value");
    Position start = here();
    switch (peek()) {
      case '{':
        return parse_object(out, depth + 1, start);
      case '[':
        return parse_array(out, depth + 1, start);
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = Value::string(std::move(s), start);
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = Value::boolean(true, start);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = Value::boolean(false, start);
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = Value::null(start);
        return true;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number(out, start);
        return error("expected value");
    }
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) return error("EOF while parsing a value");
      if (peek() != c) return error("expected ident");
      advance();
    }
    return true;
  }

  bool parse_number(Value& out, Position start) {
    std::size_t begin = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (at_end()) return error("EOF while parsing a value");
    if (peek() == '0') {
      advance();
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
    Number n;
    n.literal = std::string(text_.substr(begin, pos_ - begin));
    const char* first = n.literal.data();
    const char* last = first + n.literal.size();
    if (integer) {
      if (negative) {
        auto [p, ec] = std::from_chars(first, last, n.i);
        if (ec == std::errc() && p == last) {
          n.kind = n.i == 0 ? Number::Kind::Unsigned : Number::Kind::Signed;
          // "-0" is zero; keep it unsigned so that it reads as a valid unsigned integer.
          out = Value::number(std::move(n), start);
          return true;
        }
      } else {
        auto [p, ec] = std::from_chars(first, last, n.u);
        if (ec == std::errc() && p == last) {
          n.kind = Number::Kind::Unsigned;
          n.i = static_cast<std::int64_t>(n.u);
          out = Value::number(std::move(n), start);
          return true;
        }
      }
    }
    // Fractions, exponents and integers beyond 64 bits become floating point.
    errno = 0;
    char* end = nullptr;
    n.f = std::strtod(n.literal.c_str(), &end);
    if (errno == ERANGE && (n.f > 1.0 || n.f < -1.0)) {
      return error_at("number out of range", start);
    }
    n.kind = Number::Kind::Float;
    out = Value::number(std::move(n), start);
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return error("EOF while parsing a string");
      int h = hex_value(peek());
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
      if (static_cast<unsigned char>(c) < 0x20) {
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      std::size_t n = utf8_length();
      if (n == 0) return error("invalid unicode code point");
      out.append(text_.substr(pos_, n));
      pos_ += n;  // never a line feed
    }
  }

  bool parse_array(Value& out, std::size_t depth, Position start) {
    if (depth > options_.depth_limit) return error("recursion limit exceeded");
    advance();
    Value::Array items;
    skip_space();
    if (!at_end() && peek() == ']') {
      Position end = here();
      advance();
      out = Value::array(std::move(items), start);
      out.set_position(start, end);
      return true;
    }
    while (true) {
      skip_space();
      Value item;
      if (!parse_value(item, depth)) return false;
      items.push_back(std::move(item));
      skip_space();
      if (at_end()) return error("EOF while parsing a list");
      if (peek() == ',') {
        advance();
        skip_space();
        if (!at_end() && peek() == ']') return error("trailing comma");
        continue;
      }
      if (peek() == ']') {
        Position end = here();
        advance();
        out = Value::array(std::move(items), start);
        out.set_position(start, end);
        return true;
      }
      return error("expected `,` or `]`");
    }
  }

  bool parse_object(Value& out, std::size_t depth, Position start) {
    if (depth > options_.depth_limit) return error("recursion limit exceeded");
    advance();
    Value::Object members;
    std::vector<Position> key_at;
    // Small objects are checked for repeated keys by a scan; large ones get a set.
    std::unordered_set<std::string> seen;
    skip_space();
    if (!at_end() && peek() == '}') {
      Position end = here();
      advance();
      out = Value::object(std::move(members), start);
      out.set_position(start, end);
      return true;
    }
    while (true) {
      skip_space();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() != '"') return error("key must be a string");
      Position kp = here();
      std::string key;
      if (!parse_string(key)) return false;
      skip_space();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() != ':') return error("expected `:`");
      advance();
      skip_space();
      Value v;
      if (!parse_value(v, depth)) return false;
      bool repeated = false;
      if (options_.duplicates != DuplicateKeys::Keep) {
        if (members.size() < 16) {
          for (const auto& m : members) {
            if (m.first == key) {
              repeated = true;
              break;
            }
          }
        } else {
          if (seen.empty()) {
            for (const auto& m : members) seen.insert(m.first);
          }
          repeated = seen.contains(key);
          if (!repeated) seen.insert(key);
        }
      }
      if (repeated) {
        if (options_.duplicates == DuplicateKeys::Refuse) {
          return error_at(fmt::format("duplicate field `{}`", key), kp);
        }
        for (std::size_t k = 0; k < members.size(); ++k) {
          if (members[k].first == key) {
            members[k].second = std::move(v);
            key_at[k] = kp;
            break;
          }
        }
      } else {
        members.emplace_back(std::move(key), std::move(v));
        key_at.push_back(kp);
      }
      skip_space();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() == ',') {
        advance();
        skip_space();
        if (!at_end() && peek() == '}') return error("trailing comma");
        continue;
      }
      if (peek() == '}') {
        Position end = here();
        advance();
        out = Value::object(std::move(members), start);
        out.set_position(start, end);
        out.key_positions() = std::move(key_at);
        return true;
      }
      return error("expected `,` or `}`");
    }
  }

  std::string_view text_;
  ParseOptions options_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::string error_;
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
      for (const auto& [k, v] : value.items()) members.emplace_back(k, from_nlohmann(v));
      return Value::object(std::move(members));
    }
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
      const Number& n = value.as_number();
      if (n.kind == Number::Kind::Unsigned) return n.u;
      if (n.kind == Number::Kind::Signed) return n.i;
      return n.f;
    }
    case Value::Type::String:
      return value.as_string();
    case Value::Type::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const Value& item : value.as_array()) out.push_back(to_nlohmann(item));
      return out;
    }
    case Value::Type::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, v] : value.as_object()) out[k] = to_nlohmann(v);
      return out;
    }
  }
  return nullptr;
}

Result<nlohmann::json> parse_nlohmann(std::string_view text, ParseOptions options) {
  auto v = parse(text, options);
  if (!v) return fail(std::move(v.error()));
  return to_nlohmann(*v);
}

}  // namespace platform::json
