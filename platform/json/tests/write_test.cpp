// The compact writers against golden bytes.
#include "platform_json/write.hpp"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "platform_json/parse.hpp"

namespace platform::json {
namespace {

// Holds the writers to exact bytes: `quote` for strings, `Writer` for text built call by call, and
// `write_sorted` and `write_value` for whole documents. Strings are also parsed back, so escaping
// and reading must agree.
TEST(JsonWrite, EscapesOnlyWhatMustBeEscaped) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"\x7f", "\"\x7f\""},
      {"a/b</script>", R"("a/b</script>")"},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x9a\x81", "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x9a\x81\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.text), c.json);
    // The reader gives back the same bytes.
    auto back = parse(c.json);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->as_string(), c.text);
  }
}

TEST(JsonWrite, WritesRecordsInDeclaredOrderCompactly) {
  std::string out;
  Writer w(out);
  // Call order is byte order; the writer adds the commas, and an empty optional becomes null.
  w.begin_object()
      .field("z", "last-declared-first")
      .field("a", std::optional<std::string>{})
      .field("n", std::uint32_t{4294967295u})
      .field("neg", std::int64_t{-3})
      .field("b", false);
  w.key("list").begin_array().number(1.5).null().begin_object().end_object().begin_array().end_array().end_array();
  // Raw text is inserted as given, without quotes.
  w.key("raw").raw(R"({"k":1})");
  w.end_object();
  EXPECT_EQ(out, R"({"z":"last-declared-first","a":null,"n":4294967295,"neg":-3,"b":false,"list":[1.5,null,{},[]],"raw":{"k":1}})");
}

TEST(JsonWrite, SortsGenericKeysByBytes) {
  auto j = nlohmann::json::parse(R"({"b":1,"B":2,"a":{"y":[{"d":1,"c":2}],"x":"\u00e9"},"\u00e0":0,"_":null,"10":1,"9":1})");
  // Keys compare as bytes at every level: "10" precedes "9", capitals precede "_" and small
  // letters, and the UTF-8 key comes last.
  EXPECT_EQ(write_sorted(j),
            "{\"10\":1,\"9\":1,\"B\":2,\"_\":null,\"a\":{\"x\":\"\xc3\xa9\",\"y\":[{\"c\":2,\"d\":1}]},\"b\":1,\"\xc3\xa0\":0}");
  nlohmann::json bad = std::string("ok\xff", 3);
  // The invalid byte ff is replaced by U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(write_sorted(bad), "\"ok\xef\xbf\xbd\"");
  auto v = parse(R"({"b":[1,-2,2.50],"a":"\n"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_value(*v), R"({"b":[1,-2,2.50],"a":"\n"})");
  EXPECT_EQ(write_value(*v, true), R"({"a":"\n","b":[1,-2,2.50]})");
}

}  // namespace
}  // namespace platform::json
