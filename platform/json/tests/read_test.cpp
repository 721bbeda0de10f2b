// Typed reading: integer kinds, enumerations and records in object and array form, with the
// messages operators see.
#include "platform_json/read.hpp"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

namespace platform::json {
namespace {

// Checks the typed readers, which turn a parsed `Value` into integers, strings, enumeration
// indices or records, or into a fault with a message and, where known, a position. Scalar and
// enumeration tests parse with `parsed` and call a reader directly; record tests mostly pass a
// reader such as `read_sample` to `read_text`, which parses and reads in one step and returns the
// fault as finished text. `parsed` uses EXPECT because ASSERT cannot be used in a function that
// returns a value; on a failed parse it records the failure and hands on a null value.
Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error();
  return v ? *v : Value{};
}

TEST(JsonRead, ChecksIntegerKindsAndRanges) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> u32;  // nullopt: refused with `error`
    std::string error;
  };
  // Two refusals are kept apart: "invalid value" for an integer outside the range, "invalid type"
  // for something that is not written as an integer, which includes 1.0 and 1e3 although they are
  // whole. Twenty nines exceed 64 bits and are parsed with kind Float, yet must still be reported
  // as an integer, digit for digit.
  const Case cases[] = {
      {"0", 0u, ""},
      {"4294967295", 4294967295u, ""},
      {"4294967296", std::nullopt, "invalid value: integer `4294967296`, expected u32 at line 1 column 1"},
      {"-1", std::nullopt, "invalid value: integer `-1`, expected u32 at line 1 column 1"},
      {"1.0", std::nullopt, "invalid type: floating point `1.0`, expected u32 at line 1 column 1"},
      {"1e3", std::nullopt, "invalid type: floating point `1e3`, expected u32 at line 1 column 1"},
      {"\"7\"", std::nullopt, "invalid type: string \"7\", expected u32 at line 1 column 1"},
      {"null", std::nullopt, "invalid type: null, expected u32 at line 1 column 1"},
      {"99999999999999999999", std::nullopt,
       "invalid value: integer `99999999999999999999`, expected u32 at line 1 column 1"},
      {"-99999999999999999999", std::nullopt,
       "invalid value: integer `-99999999999999999999`, expected u32 at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = read_u32(parsed(c.text));
    if (c.u32) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, *c.u32);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // Each narrower width is tried at a limit and one step past it, so a reader that truncated would
  // be caught: 65536 cut to 16 bits would pass as 0.
  EXPECT_EQ(*read_u16(parsed("65535")), 65535);
  EXPECT_FALSE(read_u16(parsed("65536")).has_value());
  EXPECT_EQ(*read_i64(parsed("-9223372036854775808")), INT64_MIN);
  EXPECT_FALSE(read_i64(parsed("9223372036854775808")).has_value());
  EXPECT_EQ(*read_i32(parsed("-2147483648")), INT32_MIN);
  EXPECT_FALSE(read_i32(parsed("-2147483649")).has_value());
  EXPECT_EQ(*read_u64(parsed("18446744073709551615")), UINT64_MAX);
  // A floating-point reader takes an integer literal, but the integer readers above do not take
  // 1.0.
  EXPECT_DOUBLE_EQ(*read_f64(parsed("-2")), -2.0);
  // `message` is the bare fault, whereas `text()` appends the position when there is one.
  EXPECT_EQ(read_bool(parsed("1")).error().message, "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_string(parsed("[1]")).error().message, "invalid type: sequence, expected a string");
  EXPECT_EQ(read_string(parsed("{}")).error().message, "invalid type: map, expected a string");
  EXPECT_EQ(read_string(parsed("true")).error().message,
            "invalid type: boolean `true`, expected a string");
}

// `read_enum` returns an index into this array, so its order is part of the contract: "disabled"
// is 2. The unknown-variant message lists the names in the same order.
constexpr std::array<std::string_view, 3> modes{"key-only", "password", "disabled"};

TEST(JsonRead, ReadsEnumerationsAsNamesOrOneMemberObjects) {
  struct Case {
    std::string text;
    std::optional<std::size_t> index;
    std::string error;
  };
  // A variant may stand as a string or as an object with one member whose value is null. Names
  // match exactly, case included. The position names the part at fault: the unknown key in `
  // {"nope":null}` is at column 3, the non-null value in `{"password":1}` at column 13, and an
  // object with no member or two is reported at its own start.
  const Case cases[] = {
      {R"("key-only")", 0, ""},
      {R"("disabled")", 2, ""},
      {R"({"password":null})", 1, ""},
      {R"("KEY-ONLY")", std::nullopt,
       "unknown variant `KEY-ONLY`, expected one of `key-only`, `password`, `disabled` at line 1 column 1"},
      {R"("")", std::nullopt,
       "unknown variant ``, expected one of `key-only`, `password`, `disabled` at line 1 column 1"},
      {R"( {"nope":null})", std::nullopt,
       "unknown variant `nope`, expected one of `key-only`, `password`, `disabled` at line 1 column 3"},
      {R"({"password":1})", std::nullopt, "invalid type: integer `1`, expected unit variant at line 1 column 13"},
      {R"({"password":null,"disabled":null})", std::nullopt,
       "invalid type: map, expected a map with a single key at line 1 column 1"},
      {R"({})", std::nullopt, "invalid type: map, expected a map with a single key at line 1 column 1"},
      {R"(3)", std::nullopt, "invalid type: integer `3`, expected string or map at line 1 column 1"},
      {R"(null)", std::nullopt, "invalid type: null, expected string or map at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = read_enum(parsed(c.text), modes);
    if (c.index) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, *c.index);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

struct Sample {
  std::string name;
  std::optional<std::string> note;
  // This initial value is what a record without "flag" is expected to end up with.
  bool flag = false;
  std::vector<std::uint32_t> sizes;
};

Read<Sample> read_sample(const Value& v) {
  Sample s;
  // Binds the element reader, giving a function of one value that `required` can use for a field
  // of list type.
  auto sizes = [](const Value& x) { return read_list<std::uint32_t>(x, read_u32); };
  // The fields are bound to the members of `s` and filled in place. Their order in this list is
  // also the order of elements in array form, so rearranging it changes which arrays are accepted:
  // `["n",null,false,[]]` is name, note, flag, sizes.
  auto r = read_record(v, "Sample",
                       {required("name", s.name), optional("note", s.note),
                        defaulted("flag", s.flag), required("sizes", s.sizes, sizes)});
  // Passes the fault on unchanged, so its position still points into the text; the partly filled
  // `s` is dropped.
  if (!r) return std::unexpected(r.error());
  return s;
}

TEST(JsonRead, ReadsRecordsFromObjectsAndArrays) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    // Defaults describe the plainest accepted record, so rows for it or for a fault need give just
    // the text and the message.
    std::string name = "n";
    std::optional<std::string> note = std::nullopt;
    bool flag = false;
  };
  // An optional field may be absent or null, but a defaulted one may only be absent: `"flag":null`
  // is a type fault. Unknown keys are passed over, and "Name" is unknown because case counts. A
  // missing field is reported at the closing brace, column 12 in `{"sizes":[]}`; a short array
  // likewise at its closing bracket, a long one at the surplus element, column 20 for the 5.
  const Case cases[] = {
      {R"({"name":"n","sizes":[]})", ""},
      {R"({"sizes":[1],"flag":true,"note":"x","name":"n"})", "", "n", "x", true},
      {R"({"name":"n","note":null,"sizes":[]})", ""},
      {R"({"Name":"m","name":"n","nested":{"a":[{"b":{}}]},"sizes":[]})", ""},
      {R"(["n",null,false,[]])", ""},
      {R"(["n","x",true,[2]])", "", "n", "x", true},
      {R"({"sizes":[]})", "missing field `name` at line 1 column 12"},
      {"{\"name\":\"n\",\n\"sizes\":[],\"flag\":null}", "invalid type: null, expected a boolean at line 2 column 19"},
      {R"({"name":null,"sizes":[]})", "invalid type: null, expected a string at line 1 column 9"},
      {R"({"name":"n","sizes":[1,-1]})", "invalid value: integer `-1`, expected u32 at line 1 column 24"},
      {R"({"name":"n","sizes":{}})", "invalid type: map, expected a sequence at line 1 column 21"},
      {R"(["n"])", "invalid length 1, expected struct Sample with 4 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Sample with 4 elements at line 1 column 2"},
      {R"(["n",null,false,[],5])", "invalid length 5, expected struct Sample with 4 elements at line 1 column 20"},
      {R"("n")", "invalid type: string \"n\", expected struct Sample at line 1 column 1"},
      {R"(null)", "invalid type: null, expected struct Sample at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = read_text(c.text, read_sample);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      EXPECT_EQ(r->name, c.name) << c.text;
      EXPECT_EQ(r->note, c.note) << c.text;
      EXPECT_EQ(r->flag, c.flag) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << "accepted: " << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(JsonRead, RefusesDuplicateFieldsEvenWhenTheParserKeepsThem) {
  const ParseOptions keep{.duplicates = DuplicateKeys::Keep};
  // A known field twice is a fault of the record, reported at the second key.
  auto known = read_text(R"({"name":"n","sizes":[],"name":"n"})", read_sample, keep);
  // Both values are the same "n", and the record is refused all the same: the repeat counts, not a
  // conflict between values.
  ASSERT_FALSE(known.has_value());
  EXPECT_EQ(known.error(), "duplicate field `name` at line 1 column 24");
  // An unknown key twice, at any depth, is skipped like any unknown key.
  auto unknown = read_text(R"({"name":"n","x":1,"sizes":[],"x":{"y":1,"y":2}})", read_sample, keep);
  EXPECT_TRUE(unknown.has_value()) << unknown.error();
  // The strict default refuses both texts while parsing.
  auto strict = read_text(R"({"name":"n","x":1,"sizes":[],"x":2})", read_sample);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error(), "duplicate field `x` at line 1 column 30");
  // A value built by hand can hold a key twice as well.
  Value twice = Value::object({{"name", Value::string("a")}, {"name", Value::string("b")},
                               {"sizes", Value::array({})}});
  auto hand = read_sample(twice);
  ASSERT_FALSE(hand.has_value());
  // The fault is found without any parser involved, and as nothing here has a position, the text
  // ends after the field name.
  EXPECT_EQ(hand.error().text(), "duplicate field `name`");
}

TEST(JsonRead, AFieldMayBeGivenUnderItsAliasButOnlyOnce) {
  struct Link {
    std::string url;
    std::optional<std::string> at;
  };
  auto read_link = [](const Value& v) -> Read<Link> {
    Link link;
    // Each field has a main key and one alias, both leading to the same member, so whichever is
    // present fills it.
    if (auto r = read_record(v, "Link", {also_as(required("authUrl", link.url), "auth_url"),
                                         also_as(optional("lostAt", link.at), "lost_at")});
        !r) {
      return std::unexpected(r.error());
    }
    return link;
  };
  const ParseOptions keep{.duplicates = DuplicateKeys::Keep};
  auto main_key = read_text(R"({"authUrl":"a","lostAt":"t"})", read_link, keep);
  ASSERT_TRUE(main_key.has_value()) << main_key.error();
  EXPECT_EQ(main_key->url, "a");
  auto alias = read_text(R"({"auth_url":"b","lost_at":null})", read_link, keep);
  ASSERT_TRUE(alias.has_value()) << alias.error();
  EXPECT_EQ(alias->url, "b");
  // A null under the alias is treated as it is under the main key and leaves the optional empty.
  EXPECT_EQ(alias->at, std::nullopt);
  // To the parser these are two different keys, so it has no repeat to refuse in either mode;
  // `read_record` has to notice that both lead to one field. The message uses the main name,
  // though column 16 is where the alias stands.
  auto both = read_text(R"({"authUrl":"a","auth_url":"b"})", read_link, keep);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error(), "duplicate field `authUrl` at line 1 column 16");
  auto missing = read_text(R"({"url":"a"})", read_link, keep);
  ASSERT_FALSE(missing.has_value());
  // The name of the C++ member, `url`, is not a key, so the object counts as lacking the field.
  EXPECT_EQ(missing.error(), "missing field `authUrl` at line 1 column 11");
}

TEST(JsonRead, ValuesFromParsedArgumentsHaveNoPosition) {
  auto ok = read_json(nlohmann::json::parse(R"({"name":"n","sizes":[4294967295]})"), read_sample);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // The braces make a list of one element, not a vector of that length.
  EXPECT_EQ(ok->sizes, std::vector<std::uint32_t>{4294967295u});
  auto bad = read_json(nlohmann::json::parse(R"({"name":"n","sizes":[1.5]})"), read_sample);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid type: floating point `1.5`, expected u32");
  auto missing = read_json(nlohmann::json::object(), read_sample);
  // "sizes" is missing as well, but the first required field in the declared list is the one
  // reported.
  EXPECT_EQ(missing.error(), "missing field `name`");
}

}  // namespace
}  // namespace platform::json
