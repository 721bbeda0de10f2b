// The pruning reader: a checking pass over the text that follows the strict reader's grammar
// rule for rule (white space, literals, numbers and their range, strings with their escapes,
// surrogates and UTF-8, nesting depth, trailing commas), keeping no value of what it skips.
// The members it keeps are handed to the strict reader itself, so their values are exactly
// what a whole reading would give.
#include "pruned_reader.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform_json/parse.hpp"
#include "platform_utf8/utf8.hpp"

namespace flasher_ops::backup {
namespace {

namespace json = platform::json;

const json::ParseOptions kept_options{.duplicates = json::DuplicateKeys::Keep};

// A single forward pass: pos_ never moves back. Each reading method expects pos_ on the first
// character of its token and, on success, leaves it just past the last. On failure pos_ stays
// wherever the fault was found, so a false result must end the whole scan.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::optional<json::Value> run(const KeptMembers& keep) {
    skip_space();
    // Only an object is accepted at the top level, so a bare array or number yields nothing even
    // when it is valid JSON.
    if (at_end() || peek() != '{') return std::nullopt;
    json::Value out;
    if (!value(0, &keep, &out)) return std::nullopt;
    skip_space();
    // Anything but white space after the closing brace refuses the text.
    if (pos_ != text_.size()) return std::nullopt;
    return out;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Reads without a bounds check, so callers rule out at_end() first.
  char peek() const { return text_[pos_]; }

  void skip_space() {
    while (!at_end()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
      ++pos_;
    }
  }

  // One value at pos_. With `out`, it is built: reduced to the members of `keep` when it is an
  // object and `keep` is given, else whole.
  bool value(std::size_t depth, const KeptMembers* keep, json::Value* out) {
    if (at_end()) return false;
    const std::size_t start = pos_;
    const char c = peek();
    // The pruning path: the object builds itself member by member. Values on the other paths are
    // scanned first and, if wanted, parsed whole afterwards.
    if (c == '{' && keep != nullptr && out != nullptr) return object(depth + 1, keep, out);
    bool ok = false;
    if (c == '{') ok = object(depth + 1, nullptr, nullptr);
    else if (c == '[') ok = array(depth + 1);
    else if (c == '"') ok = string(nullptr);
    else if (c == 't') ok = literal("true");
    else if (c == 'f') ok = literal("false");
    else if (c == 'n') ok = literal("null");
    else if (c == '-' || (c >= '0' && c <= '9')) ok = number();
    if (!ok) return false;
    if (out == nullptr) return true;
    // The scan has just found where the value ends, so the strict reader gets exactly that slice.
    // Its own depth count starts afresh there; the limit for the document as a whole is kept by
    // the scan, which carries the depth down from the top.
    auto whole = json::parse(text_.substr(start, pos_ - start), kept_options);
    if (!whole) return false;
    *out = std::move(*whole);
    return true;
  }

  // What follows the word isn't checked here: in "truex" the word is taken, and the caller then
  // fails on the x, where it needs a comma, a closing bracket or the end.
  bool literal(std::string_view word) {
    for (const char c : word) {
      if (at_end() || peek() != c) return false;
      ++pos_;
    }
    return true;
  }

  bool digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

  bool number() {
    const std::size_t begin = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return false;
    if (peek() == '0') {
      ++pos_;
      // A leading zero must stand alone, so 0 and 0.5 pass but 01 doesn't.
      if (digit()) return false;
    } else if (digit()) {
      while (digit()) ++pos_;
    } else {
      return false;
    }
    bool integer = true;
    if (!at_end() && peek() == '.') {
      integer = false;
      ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    const std::string_view literal = text_.substr(begin, pos_ - begin);
    const char* first = literal.data();
    const char* last = first + literal.size();
    // Integers that fit 64 bits are accepted at once. Larger ones fall through to the double
    // check: 18446744073709551616, one more than an unsigned 64-bit integer holds, still passes as
    // floating point.
    if (integer) {
      if (negative) {
        std::int64_t i = 0;
        auto [p, ec] = std::from_chars(first, last, i);
        if (ec == std::errc() && p == last) return true;
      } else {
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(first, last, u);
        if (ec == std::errc() && p == last) return true;
      }
    }
    // As the strict reader: floating point, refused only beyond the range of a double.
    const std::string copy(literal);
    // strtod sets errno on a range error but doesn't clear it on success, so an older value would
    // be misread below.
    errno = 0;
    char* end = nullptr;
    const double f = std::strtod(copy.c_str(), &end);
    // ERANGE is also reported for underflow, hence the look at the size: 1e400 gives infinity and
    // is refused, while 1e-400 gives a value near zero and passes.
    return !(errno == ERANGE && (f > 1.0 || f < -1.0));
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Takes exactly four digits, each shifting the earlier ones up by 16: 00e9 becomes 14 * 16 + 9 =
  // 233.
  bool hex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return false;
      const int h = hex_value(peek());
      if (h < 0) return false;
      out = out * 16 + static_cast<unsigned>(h);
      ++pos_;
    }
    return true;
  }

  // A string at pos_ (its opening quote); its text goes to `out` when one is given.
  bool string(std::string* out) {
    ++pos_;
    while (true) {
      if (at_end()) return false;
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (at_end()) return false;
        const char e = peek();
        ++pos_;
        char plain = 0;
        switch (e) {
          case '"': plain = '"'; break;
          case '\\': plain = '\\'; break;
          case '/': plain = '/'; break;
          case 'b': plain = '\b'; break;
          case 'f': plain = '\f'; break;
          case 'n': plain = '\n'; break;
          case 'r': plain = '\r'; break;
          case 't': plain = '\t'; break;
          case 'u': {
            unsigned cp = 0;
            if (!hex4(cp)) return false;
            // A low surrogate can't come first; it is valid only after the high one handled next.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return false;
              pos_ += 2;
              unsigned low = 0;
              if (!hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) return false;
              // Each half gives ten bits. For D83D DE00 that is 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            if (out != nullptr) platform::utf8::append(*out, static_cast<char32_t>(cp));
            // Goes on with the enclosing loop, past the append of plain, which holds nothing for
            // this escape.
            continue;
          }
          default:
            return false;
        }
        if (out != nullptr) *out += plain;
        continue;
      }
      // Raw control characters must be written as escapes inside a string.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (static_cast<unsigned char>(c) < 0x80) {
        if (out != nullptr) *out += c;
        ++pos_;
        continue;
      }
      const auto decoded = platform::utf8::decode_at(text_, pos_);
      // A length of zero would leave pos_ in place and loop forever, so it counts as a fault.
      if (!decoded || decoded->length == 0) return false;
      if (out != nullptr) out->append(text_.substr(pos_, decoded->length));
      pos_ += decoded->length;
    }
  }

  bool array(std::size_t depth) {
    // Checked before any element is read, which also bounds the recursion between value, array and
    // object. The outermost container has depth 1.
    if (depth > json::default_depth_limit) return false;
    ++pos_;
    skip_space();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_space();
      if (!value(depth, nullptr, nullptr)) return false;
      skip_space();
      if (at_end()) return false;
      if (peek() == ',') {
        ++pos_;
        skip_space();
        // A comma promises another element, so [1,] is refused.
        if (!at_end() && peek() == ']') return false;
        continue;
      }
      if (peek() != ']') return false;
      ++pos_;
      return true;
    }
  }

  static const KeptMember* find(const KeptMembers* keep, std::string_view key) {
    if (keep == nullptr) return nullptr;
    for (const KeptMember& member : keep->members) {
      if (member.key == key) return &member;
    }
    return nullptr;
  }

  // An object at pos_; with `out` (and `keep`), the kept members are built into it.
  bool object(std::size_t depth, const KeptMembers* keep, json::Value* out) {
    if (depth > json::default_depth_limit) return false;
    ++pos_;
    json::Value::Object members;
    std::string key;
    skip_space();
    if (!at_end() && peek() == '}') {
      ++pos_;
      if (out != nullptr) *out = json::Value::object(std::move(members));
      return true;
    }
    while (true) {
      skip_space();
      if (at_end() || peek() != '"') return false;
      key.clear();
      // The key's text is collected only when this object is being built; in a skipped object it
      // is checked and dropped.
      if (!string(out != nullptr ? &key : nullptr)) return false;
      skip_space();
      if (at_end() || peek() != ':') return false;
      ++pos_;
      skip_space();
      const KeptMember* kept = out != nullptr ? find(keep, key) : nullptr;
      if (kept != nullptr) {
        json::Value member;
        // With no inner list, or when the member turns out not to be an object, value() builds it
        // whole.
        if (!value(depth, kept->inner, &member)) return false;
        // Appended without looking for an earlier entry, which is how repeated keys stay in
        // document order.
        members.emplace_back(key, std::move(member));
      } else if (!value(depth, nullptr, nullptr)) {
        return false;
      }
      skip_space();
      if (at_end()) return false;
      if (peek() == ',') {
        ++pos_;
        skip_space();
        if (!at_end() && peek() == '}') return false;
        continue;
      }
      if (peek() != '}') return false;
      ++pos_;
      if (out != nullptr) *out = json::Value::object(std::move(members));
      return true;
    }
  }

  // A view, not a copy: the caller's text must stay alive during the scan.
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<json::Value> read_pruned(std::string_view text, const KeptMembers& keep) {
  // Each call gets a new Scanner, because run() starts from pos_ and never resets it.
  return Scanner(text).run(keep);
}

}  // namespace flasher_ops::backup
