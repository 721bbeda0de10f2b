// The strict reader: what it accepts, how numbers keep their kind, and where faults are reported.
#include "platform_json/parse.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "platform_json/write.hpp"

namespace platform::json {
namespace {

TEST(JsonParse, AcceptsValuesWithSurroundingWhiteSpaceOnly) {
  struct Case {
    std::string text;
    std::string compact;  // the value written back in document order
  };
  const Case cases[] = {
      {" \t\r\n{\"b\" : [1, -2, 3.5, true, false, null], \"a\" : {}} \n", R"({"b":[1,-2,3.5,true,false,null],"a":{}})"},
      {"\"\\u00e9\\ud83d\\ude00\\/\\b\"", "\"\xc3\xa9\xf0\x9f\x98\x80/\\b\""},
      {"[]", "[]"},
      {"0", "0"},
      {"-0", "0"},
      {"\"\xe2\x82\xac\"", "\"\xe2\x82\xac\""},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    EXPECT_EQ(write_value(*v), c.compact);
  }
}

TEST(JsonParse, KeepsTheKindOfEveryNumber) {
  struct Case {
    std::string text;
    Number::Kind kind;
  };
  const Case cases[] = {
      {"0", Number::Kind::Unsigned},
      {"4294967296", Number::Kind::Unsigned},
      {"18446744073709551615", Number::Kind::Unsigned},
      {"18446744073709551616", Number::Kind::Float},
      {"-1", Number::Kind::Signed},
      {"-9223372036854775808", Number::Kind::Signed},
      {"-9223372036854775809", Number::Kind::Float},
      {"1.0", Number::Kind::Float},
      {"1e3", Number::Kind::Float},
      {"1E-2", Number::Kind::Float},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    ASSERT_TRUE(v->is_number());
    EXPECT_EQ(v->as_number().kind, c.kind) << c.text;
    EXPECT_EQ(v->as_number().literal, c.text);
  }
  EXPECT_EQ(parse("18446744073709551615")->as_number().u, UINT64_MAX);
  EXPECT_EQ(parse("-9223372036854775808")->as_number().i, INT64_MIN);
}

TEST(JsonParse, ReportsEveryFaultWithItsPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  {}", "trailing characters at line 3 column 3"},
      {"{\"a\":1,\n \"a\":1}", "duplicate field `a` at line 2 column 2"},
      {"{\"x\":{\"k\":[],\"k\":[]}}", "duplicate field `k` at line 1 column 14"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1,2", "EOF while parsing a list at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 2"},
      {"1e", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"nul1", "expected ident at line 1 column 4"},
      {"NaN", "expected value at line 1 column 1"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 2"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\udc00\"", "lone surrogate in hex escape at line 1 column 2"},
      {"\"\\ud800\"", "lone surrogate in hex escape at line 1 column 2"},
      {"\"\\ud800\\u0041\"", "lone surrogate in hex escape at line 1 column 8"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.has_value()) << "accepted: " << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
}

TEST(JsonParse, LimitsNestingDepth) {
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse(nested(default_depth_limit)).has_value());
  auto deep = parse(nested(default_depth_limit + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 129");
  // Deep enough to overflow the stack of a naive parser; must fail cleanly.
  std::string hostile(1'000'000, '{');
  EXPECT_FALSE(parse(hostile).has_value());
  EXPECT_FALSE(parse(nested(3), ParseOptions{.depth_limit = 2}).has_value());
}

TEST(JsonParse, DuplicateKeysCanBeToleratedExplicitly) {
  const std::string text = R"({"a":1,"b":{"x":1,"x":2},"a":3})";
  auto kept = parse(text, ParseOptions{.duplicates = DuplicateKeys::Keep});
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(write_value(*kept), text);
  auto last = parse(text, ParseOptions{.duplicates = DuplicateKeys::LastWins});
  ASSERT_TRUE(last.has_value()) << last.error();
  EXPECT_EQ(write_value(*last), R"({"a":3,"b":{"x":2}})");
  // Large objects are checked as thoroughly as small ones, for early and late repeats.
  for (int repeat : {0, 3, 15, 16, 39}) {
    std::string big = "{";
    for (int k = 0; k < 40; ++k) big += fmt::format("\"k{}\":{},", k, k);
    big += fmt::format("\"k{}\":0}}", repeat);
    auto r = parse(big);
    ASSERT_FALSE(r.has_value()) << repeat;
    EXPECT_TRUE(r.error().starts_with(fmt::format("duplicate field `k{}` at line 1 column", repeat))) << r.error();
    auto last_big = parse(big, ParseOptions{.duplicates = DuplicateKeys::LastWins});
    ASSERT_TRUE(last_big.has_value());
    EXPECT_EQ(last_big->as_object().size(), 40u);
    EXPECT_EQ(last_big->find(fmt::format("k{}", repeat))->as_number().u, 0u);
  }
  // Converting a kept document to nlohmann's form keeps the last of each key too.
  EXPECT_EQ(to_nlohmann(*kept), nlohmann::json::parse(R"({"a":3,"b":{"x":2}})"));
}

TEST(JsonParse, ConvertsToAndFromNlohmannKeepingKinds) {
  auto j = nlohmann::json::parse(R"({"u":5,"s":-5,"f":1.5,"t":"x","n":null,"a":[true]})");
  Value v = from_nlohmann(j);
  EXPECT_EQ(v.find("u")->as_number().kind, Number::Kind::Unsigned);
  EXPECT_EQ(v.find("s")->as_number().kind, Number::Kind::Signed);
  EXPECT_EQ(v.find("f")->as_number().kind, Number::Kind::Float);
  EXPECT_FALSE(v.at().known());
  EXPECT_EQ(to_nlohmann(v), j);
  auto back = parse_nlohmann(R"({"b":1,"a":[2]})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)["a"][0], 2);
  EXPECT_FALSE(parse_nlohmann("[1] [2]").has_value());
}

}  // namespace
}  // namespace platform::json
