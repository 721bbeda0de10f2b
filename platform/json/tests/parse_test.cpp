// The strict reader: what it accepts, how numbers keep their kind, and where faults are reported.
#include "platform_json/parse.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "platform_json/write.hpp"

namespace platform::json {
namespace {

// Feeds literal JSON texts to `parse` and compares the outcome with an expected value, read
// through accessors or `write_value`, or with an exact fault message. Several tests loop over a
// table, so a new case is a new row. In those loops the result is asserted before it is opened,
// because a failed parse holds an error in place of a value; GTest evaluates a streamed
// `v.error()` only when its assertion fails. Later tests vary `ParseOptions` (depth limit,
// treatment of repeated keys, top-level filter) and check what stays as strict as before.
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
  // The kind follows from spelling and range together. A fraction or exponent gives Float even for
  // a whole number such as 1.0. A plain integer is Unsigned up to 2^64-1 and, with a minus sign,
  // Signed down to -2^63; one step beyond either bound it becomes Float rather than wrapping or
  // failing.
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
    // The source spelling survives beside the converted value, which is how an integer too big for
    // 64 bits keeps its exact digits although its kind is Float.
    EXPECT_EQ(v->as_number().literal, c.text);
  }
  // The extremes are compared as values too, since the right kind and literal would not reveal a
  // conversion that lost the last bits.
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
  // Brackets are balanced, so depth is the sole thing that can make such a text fail.
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The limit is inclusive: exactly `default_depth_limit` open arrays are accepted. One more fails
  // at the bracket that goes too deep, and column 129 in the message below therefore pins the
  // default at 128.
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
  // Keep stores both members of a repeated key, at the top level and inside "b", so writing the
  // value gives back the text byte for byte.
  auto kept = parse(text, ParseOptions{.duplicates = DuplicateKeys::Keep});
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(write_value(*kept), text);
  auto last = parse(text, ParseOptions{.duplicates = DuplicateKeys::LastWins});
  ASSERT_TRUE(last.has_value()) << last.error();
  // The later value replaces the earlier one in the earlier place: "a" stays ahead of "b" but
  // holds 3. The rule reaches nested objects as well, where "x" ends as 2.
  EXPECT_EQ(write_value(*last), R"({"a":3,"b":{"x":2}})");
  // Large objects are checked as thoroughly as small ones, for early and late repeats.
  for (int repeat : {0, 3, 15, 16, 39}) {
    std::string big = "{";
    // Each member leaves a comma behind it, so the repeated key appended after the loop completes
    // the object without a trailing comma.
    for (int k = 0; k < 40; ++k) big += fmt::format("\"k{}\":{},", k, k);
    big += fmt::format("\"k{}\":0}}", repeat);
    auto r = parse(big);
    ASSERT_FALSE(r.has_value()) << repeat;
    // The column is left open because it depends on how many digits the forty keys and values
    // take; the key's name is enough to show which repeat was caught.
    EXPECT_TRUE(r.error().starts_with(fmt::format("duplicate field `k{}` at line 1 column", repeat))) << r.error();
    auto last_big = parse(big, ParseOptions{.duplicates = DuplicateKeys::LastWins});
    ASSERT_TRUE(last_big.has_value());
    EXPECT_EQ(last_big->as_object().size(), 40u);
    // The appended member carries 0 while key k was first given the value k, so for k3 a result of
    // 0 instead of 3 proves the replacement.
    EXPECT_EQ(last_big->find(fmt::format("k{}", repeat))->as_number().u, 0u);
  }
  // Converting a kept document to nlohmann's form keeps the last of each key too.
  EXPECT_EQ(to_nlohmann(*kept), nlohmann::json::parse(R"({"a":3,"b":{"x":2}})"));
}

TEST(JsonParse, LastOfRepeatedKeysWinsInPlaceInLargeObjects) {
  // Distinct keys, then each of them again in another order, then a third time for some: the
  // members keep their first places and their last values, as a model of the rule says.
  std::string text = "{";
  std::vector<std::pair<std::string, int>> model;
  constexpr int keys = 5000;
  // Grows the text and the model in step. A text longer than the opening brace already has a
  // member and needs a comma first. The model is a plain vector searched from the front: slow, but
  // it states the rule directly, without an index that could share a mistake with the parser.
  auto add = [&](int k, int value) {
    text += fmt::format("{}\"k{}\":{}", text.size() > 1 ? "," : "", k, value);
    auto key = fmt::format("k{}", k);
    auto it = std::ranges::find(model, key, &std::pair<std::string, int>::first);
    if (it == model.end()) model.emplace_back(key, value);
    else it->second = value;
  };
  for (int k = 0; k < keys; ++k) add(k, k);
  // The second pass runs backwards, so the order of the repeats differs from the order of first
  // appearance and a result placed by last appearance would be noticed.
  for (int k = keys - 1; k >= 0; --k) add(k, k + keys);
  for (int k = 0; k < keys; k += 7) add(k, -k);
  text += "}";
  auto last = parse(text, ParseOptions{.duplicates = DuplicateKeys::LastWins});
  ASSERT_TRUE(last.has_value()) << last.error();
  const auto& members = last->as_object();
  ASSERT_EQ(members.size(), model.size());
  // Key positions run parallel to the members, one for each that remains, so replacing a value
  // must not leave an extra position behind.
  ASSERT_EQ(last->key_positions().size(), model.size());
  for (std::size_t m = 0; m < model.size(); ++m) {
    ASSERT_EQ(members[m].first, model[m].first);
    const Number n = members[m].second.as_number();
    // The model mixes signs, so the field to read depends on the kind: k7 ends as -7 and is
    // Signed, k1 ends as 5001 and is Unsigned, and k0, formatted from -0 as an int, is plain 0.
    EXPECT_EQ(n.kind == Number::Kind::Signed ? n.i : static_cast<std::int64_t>(n.u), model[m].second) << m;
  }
  // The position kept is the last key's.
  EXPECT_EQ(last->key_positions()[0], (Position{1, text.rfind(",\"k0\":") + 2}));
  // Refused at the first repeat, whichever mode finds it.
  auto refused = parse(text);
  ASSERT_FALSE(refused.has_value());
  // The backward pass begins with k4999, so that is the first repeat. It is not a multiple of 7
  // and does not come a third time, hence `rfind` lands on its second appearance. The result is
  // the zero-based index of the comma: one step to the quote and one for counting from 1 make the
  // 2.
  EXPECT_EQ(refused.error(), fmt::format("duplicate field `k{}` at line 1 column {}", keys - 1,
                                         text.rfind(fmt::format(",\"k{}\":", keys - 1)) + 2));
  auto kept = parse(text, ParseOptions{.duplicates = DuplicateKeys::Keep});
  ASSERT_TRUE(kept.has_value());
  // Two full passes give 10000 members, and the third adds the multiples of 7 below 5000, from 0
  // to 4998: (5000 + 6) / 7 = 715, so 10715.
  EXPECT_EQ(kept->as_object().size(), 2u * keys + (keys + 6) / 7);
}

TEST(JsonParse, KeepsEveryValueExactlyInItsCompactForm) {
  // Strings on both sides of the inline limit, numbers whose literal matters, containers.
  const std::string text =
      R"({"e":"","s15":"abcdefghijklmno","s16":"abcdefghijklmnop","u":"\u00e9\ud83d\ude00x",)"
      R"("z":-0,"n":-9223372036854775808,"m":18446744073709551615,"big":18446744073709551616,)"
      R"("f":1.50,"x":1e3,"t":true,"b":false,"0":null,"a":[[],{}],"o":{"k":[1,"v"]}})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->find("e")->as_string(), "");
  EXPECT_EQ(v->find("s15")->as_string(), "abcdefghijklmno");
  EXPECT_EQ(v->find("s16")->as_string(), "abcdefghijklmnop");
  EXPECT_EQ(v->find("u")->as_string(), "\u00e9\U0001F600x");
  const Number z = v->find("z")->as_number();
  EXPECT_EQ(z.kind, Number::Kind::Unsigned);
  // The literal still has the sign that the Unsigned value 0 cannot carry. Integers are written
  // from the value, so the text below has `0`, whereas floats such as 1.50 are written from the
  // literal.
  EXPECT_EQ(z.literal, "-0");
  EXPECT_EQ(v->find("n")->as_number().i, INT64_MIN);
  EXPECT_EQ(v->find("m")->as_number().u, UINT64_MAX);
  const Number big = v->find("big")->as_number();
  EXPECT_EQ(big.kind, Number::Kind::Float);
  EXPECT_EQ(big.literal, "18446744073709551616");
  EXPECT_EQ(v->find("f")->as_number().literal, "1.50");
  EXPECT_EQ(v->find("x")->as_number().f, 1000.0);
  EXPECT_TRUE(v->find("t")->as_bool());
  EXPECT_FALSE(v->find("b")->as_bool());
  EXPECT_TRUE(v->find("0")->is_null());
  EXPECT_EQ(write_value(*v), R"({"e":"","s15":"abcdefghijklmno","s16":"abcdefghijklmnop","u":")"
                             "\u00e9\U0001F600x"
                             R"(",)"
                             R"("z":0,"n":-9223372036854775808,"m":18446744073709551615,)"
                             R"("big":18446744073709551616,"f":1.50,"x":1e3,"t":true,"b":false,"0":null,)"
                             R"("a":[[],{}],"o":{"k":[1,"v"]}})");
  // Positions of values, keys and closing brackets.
  const Value* o = v->find("o");
  EXPECT_EQ(o->at(), (Position{1, text.find(R"({"k")") + 1}));
  // The object's closing brace is the last character but one, at zero-based index size - 2, which
  // is column size - 1.
  EXPECT_EQ(o->end_at(), (Position{1, text.size() - 1}));
  EXPECT_EQ(o->key_positions().at(0), (Position{1, text.find(R"("k")") + 1}));
  EXPECT_EQ(v->find("s16")->at(), (Position{1, text.find(R"("abcdefghijklmnop")") + 1}));
  // Copies are deep and independent; moved-from values are null.
  Value copy = *v;
  Value moved = std::move(*v);
  // After the move the document belongs to `moved`, so the lookups below go through `moved` and
  // `copy`, not through `v` or the pointer `o`.
  EXPECT_TRUE(v->is_null());
  // Changes "e", the first member, in the copy alone; the next check would see "changed" in
  // `moved` if the two shared storage.
  copy.as_object().front().second = Value::string("changed");
  EXPECT_EQ(moved.find("e")->as_string(), "");
  EXPECT_EQ(copy.find("s16")->as_string(), "abcdefghijklmnop");
  EXPECT_EQ(write_value(copy.find("o")->as_object()[0].second), R"([1,"v"])");
  EXPECT_EQ(copy.find("o")->end_at(), moved.find("o")->end_at());
}

TEST(JsonParse, LeavesUnlistedTopLevelMembersOutButChecksThemAsStrictly) {
  static constexpr std::string_view listed[] = {"payload", "signature"};
  const ParseOptions only{.top_level_members = listed};
  const std::string text =
      R"({"big":{"deep":[[["x"]]],"s":"a long string that nobody reads"},"payload":"p","x":1,"signature":"s"})";
  auto v = parse(text, only);
  ASSERT_TRUE(v.has_value()) << v.error();
  // "big" and "x" are gone, and the two listed members close up in document order. Their positions
  // still refer to the full text, including the parts left out.
  ASSERT_EQ(v->as_object().size(), 2u);
  EXPECT_EQ(v->as_object()[0].first, "payload");
  EXPECT_EQ(v->as_object()[1].first, "signature");
  EXPECT_EQ(v->key_positions()[1], (Position{1, text.find(R"("signature")") + 1}));
  EXPECT_EQ(v->end_at(), (Position{1, text.size()}));
  // Only the top level is filtered.
  auto nested = parse(R"({"payload":{"a":1,"b":2}})", only);
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(write_value(*nested), R"({"payload":{"a":1,"b":2}})");

  // Every fault in a member left out is the fault, at the place, that a full reading gives.
  struct Case {
    std::string text;
    DuplicateKeys duplicates;
  };
  // The modes vary so that syntax, encoding, range and depth faults are seen to be refused even
  // where repeated keys are tolerated. The last row nests 201 balanced arrays in an object, so the
  // depth limit is its one fault.
  const Case faults[] = {
      {R"({"x":1,"payload":"p","x":2})", DuplicateKeys::Refuse},
      {R"({"x":{"a":1,"a":2},"payload":"p"})", DuplicateKeys::Refuse},
      {R"({"x":[{"a":1,"b":{},"a":2}]})", DuplicateKeys::Refuse},
      {R"({"x":"\ud800"})", DuplicateKeys::LastWins},
      {"{\"x\":\"\xff\"}", DuplicateKeys::Keep},
      {R"({"x":1e999})", DuplicateKeys::LastWins},
      {R"({"x":[1,]})", DuplicateKeys::Keep},
      {R"({"x":{"a" 1}})", DuplicateKeys::Keep},
      {R"({"x":tru})", DuplicateKeys::Keep},
      {R"({"x":[)" + std::string(200, '[') + std::string(201, ']') + "}", DuplicateKeys::LastWins},
  };
  for (const auto& c : faults) {
    auto full = parse(c.text, ParseOptions{.duplicates = c.duplicates});
    auto partial = parse(c.text, ParseOptions{.duplicates = c.duplicates, .top_level_members = listed});
    ASSERT_FALSE(full.has_value()) << c.text;
    ASSERT_FALSE(partial.has_value()) << c.text;
    // Comparing with the full reading, rather than with fixed messages, ties the skipping path to
    // the building path when a message or column rule changes.
    EXPECT_EQ(partial.error(), full.error()) << c.text;
  }
  // Repeats follow the mode for listed members; unlisted ones are only refused when all are.
  const std::string twice = R"({"payload":"a","x":1,"payload":"b","x":2})";
  auto last = parse(twice, ParseOptions{.duplicates = DuplicateKeys::LastWins, .top_level_members = listed});
  ASSERT_TRUE(last.has_value());
  // The repeated "x" causes no error in this mode and leaves no trace, while "payload" takes its
  // later value.
  EXPECT_EQ(write_value(*last), R"({"payload":"b"})");
  auto kept = parse(twice, ParseOptions{.duplicates = DuplicateKeys::Keep, .top_level_members = listed});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(write_value(*kept), R"({"payload":"a","payload":"b"})");
}

TEST(JsonParse, ConvertsToAndFromNlohmannKeepingKinds) {
  auto j = nlohmann::json::parse(R"({"u":5,"s":-5,"f":1.5,"t":"x","n":null,"a":[true]})");
  Value v = from_nlohmann(j);
  EXPECT_EQ(v.find("u")->as_number().kind, Number::Kind::Unsigned);
  EXPECT_EQ(v.find("s")->as_number().kind, Number::Kind::Signed);
  EXPECT_EQ(v.find("f")->as_number().kind, Number::Kind::Float);
  // Values built from a document without source text have no position to give, so messages about
  // them carry none.
  EXPECT_FALSE(v.at().known());
  // Nlohmann's comparison treats signed 5 and unsigned 5 as equal, which is why the kinds are
  // checked separately above.
  EXPECT_EQ(to_nlohmann(v), j);
  auto back = parse_nlohmann(R"({"b":1,"a":[2]})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)["a"][0], 2);
  EXPECT_FALSE(parse_nlohmann("[1] [2]").has_value());
}

}  // namespace
}  // namespace platform::json
