// DNS messages: the bytes of a written query, and a table of handmade packets for the reader,
// every malformed kind among them.
#include "platform_dns/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::dns::Message;
using platform::dns::Name;
using Bytes = std::vector<std::uint8_t>;

Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns, std::uint16_t ar) {
  return {0x00, 0x00, 0x84, 0x00, static_cast<std::uint8_t>(qd >> 8), static_cast<std::uint8_t>(qd),
          static_cast<std::uint8_t>(an >> 8), static_cast<std::uint8_t>(an), static_cast<std::uint8_t>(ns >> 8),
          static_cast<std::uint8_t>(ns), static_cast<std::uint8_t>(ar >> 8), static_cast<std::uint8_t>(ar)};
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

Bytes name(const std::vector<std::string>& labels) {
  Bytes out;
  for (const auto& l : labels) {
    out.push_back(static_cast<std::uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return out;
}

// type A, class IN with the cache-flush bit, TTL 120, the address.
Bytes a_tail(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {0x00, 0x01, 0x80, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x04, a, b, c, d};
}

TEST(DnsWrite, WritesAQueryByteForByte) {
  Message query;
  query.questions.push_back({platform::dns::split_labels("velmora-01.local"), 1, 1});
  auto bytes = platform::dns::write_message(query);
  ASSERT_TRUE(bytes) << bytes.error();
  Bytes expected = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 10};
  for (char c : std::string("velmora-01")) expected.push_back(static_cast<std::uint8_t>(c));
  expected.push_back(5);
  for (char c : std::string("local")) expected.push_back(static_cast<std::uint8_t>(c));
  append(expected, {0, 0, 1, 0, 1});
  EXPECT_EQ(*bytes, expected);
}

TEST(DnsWrite, SplitsLabelsAndRefusesNamesTooLong) {
  EXPECT_EQ(platform::dns::split_labels(".a..b\\.c."), (Name{"a", "b.c"}));
  EXPECT_EQ(platform::dns::split_labels(""), Name{});
  EXPECT_EQ(platform::dns::join_labels(Name{"A", "local"}), "A.local");

  Message query;
  query.questions.push_back({Name{std::string(64, 'a'), "local"}, 1, 1});
  EXPECT_FALSE(platform::dns::write_message(query));
  query.questions[0].name = Name{std::string(63, 'a'), "local"};
  EXPECT_TRUE(platform::dns::write_message(query));
  // 4 labels of 63 bytes and the zero: 257 bytes on the wire; 254 for the longest allowed.
  query.questions[0].name = Name(4, std::string(63, 'a'));
  EXPECT_FALSE(platform::dns::write_message(query));
  query.questions[0].name = Name{std::string(63, 'a'), std::string(63, 'a'), std::string(63, 'a'), std::string(61, 'a')};
  EXPECT_TRUE(platform::dns::write_message(query));
}

// A message as large as a datagram whose names all lead through one chain of pointers as long
// as the pointable part of the message holds: the chain sits in a record's data, every later
// owner name points at its top.
Bytes long_pointer_chain() {
  constexpr std::size_t pointable = 1u << 14;
  Bytes p = header(0, 0, 0, 0);
  append(p, name({"hawk", "local"}));
  append(p, a_tail(10, 0, 0, 1));
  std::uint16_t records = 1;
  // One record whose data is the chain: each pointer leads to the one before it, the first to
  // the name at offset 12.
  append(p, name({"chain"}));
  append(p, {0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x78});
  const std::size_t length_at = p.size();
  append(p, {0, 0});
  const std::size_t data_start = p.size();
  std::size_t previous = 12;
  while (p.size() + 2 <= pointable) {
    const std::size_t here = p.size();
    append(p, {static_cast<std::uint8_t>(0xC0 | previous >> 8), static_cast<std::uint8_t>(previous)});
    previous = here;
  }
  const std::size_t data_length = p.size() - data_start;
  p[length_at] = static_cast<std::uint8_t>(data_length >> 8);
  p[length_at + 1] = static_cast<std::uint8_t>(data_length);
  ++records;
  while (p.size() + 16 <= 0xFFFF) {
    append(p, {static_cast<std::uint8_t>(0xC0 | previous >> 8), static_cast<std::uint8_t>(previous)});
    append(p, a_tail(10, 0, 0, 2));
    ++records;
  }
  p[6] = static_cast<std::uint8_t>(records >> 8);
  p[7] = static_cast<std::uint8_t>(records);
  return p;
}

struct Packet {
  const char* what;
  Bytes bytes;
  bool readable;
};

std::vector<Packet> packets() {
  std::vector<Packet> out;
  {
    // Question, one answer whose owner name points back at the question, one additional.
    Bytes p = header(1, 1, 0, 1);
    append(p, name({"velmora-01", "local"}));
    append(p, {0, 1, 0, 1});
    append(p, {0xC0, 0x0C});
    append(p, a_tail(192, 168, 4, 17));
    append(p, {0x03, 'h', 'o', 'p', 0xC0, 0x17});  // "hop" + pointer to "local"
    append(p, a_tail(10, 0, 0, 1));
    out.push_back({"answers with compression", p, true});
  }
  {
    Bytes p = header(0, 0, 0, 0);
    p.pop_back();
    out.push_back({"header cut short", p, false});
  }
  {
    Bytes p = header(0, 200, 0, 0);
    append(p, name({"a"}));
    append(p, a_tail(1, 2, 3, 4));
    out.push_back({"answer count larger than the packet", p, false});
  }
  {
    Bytes p = header(0, 0xFFFF, 0xFFFF, 0xFFFF);
    out.push_back({"huge counts, empty body", p, false});
  }
  {
    Bytes p = header(0, 1, 0, 0);
    append(p, {0xC0, 0x0C});  // points at itself
    append(p, a_tail(1, 2, 3, 4));
    out.push_back({"pointer to itself", p, false});
  }
  {
    Bytes p = header(0, 1, 0, 0);
    append(p, {0xC0, 0x0E, 0x00});  // points forward
    append(p, a_tail(1, 2, 3, 4));
    out.push_back({"pointer forward", p, false});
  }
  {
    // A label followed by a pointer back to the label: a loop that only grows the name.
    Bytes p = header(0, 1, 0, 0);
    append(p, {0x01, 'a', 0xC0, 0x0C});
    append(p, a_tail(1, 2, 3, 4));
    out.push_back({"pointer loop through a label", p, false});
  }
  {
    // Two names that point at each other's pointers.
    Bytes p = header(0, 2, 0, 0);
    append(p, {0xC0, 0x1C});
    append(p, a_tail(1, 2, 3, 4));
    append(p, {0xC0, 0x0C});
    append(p, a_tail(1, 2, 3, 4));
    out.push_back({"pointers to each other", p, false});
  }
  {
    Bytes p = header(0, 1, 0, 0);
    for (int i = 0; i < 5; ++i) {
      p.push_back(60);
      p.insert(p.end(), 60, 'x');
    }
    p.push_back(0);
    append(p, a_tail(1, 2, 3, 4));
    out.push_back({"name over 255 bytes", p, false});
  }
  {
    // Each label is short, but pointers chain them past 255 bytes.
    Bytes p = header(0, 1, 0, 0);
    const std::size_t start = p.size();
    p.push_back(0);
    std::size_t previous = start;
    for (int i = 0; i < 70; ++i) {
      const std::size_t here = p.size();
      append(p, {3, 'a', 'b', 'c', static_cast<std::uint8_t>(0xC0 | (previous >> 8)), static_cast<std::uint8_t>(previous)});
      previous = here;
    }
    append(p, {static_cast<std::uint8_t>(0xC0 | (previous >> 8)), static_cast<std::uint8_t>(previous)});
    append(p, a_tail(1, 2, 3, 4));
    Bytes fixed = p;
    fixed[7] = 1;  // answer count
    out.push_back({"compressed name over 255 bytes", fixed, false});
  }
  {
    Bytes p = header(0, 1, 0, 0);
    append(p, {0x05, 'a', 'b'});  // label runs past the end
    out.push_back({"label cut off", p, false});
  }
  {
    Bytes p = header(0, 1, 0, 0);
    append(p, {0x40, 0x00});
    append(p, a_tail(1, 2, 3, 4));
    out.push_back({"extended label type", p, false});
  }
  {
    Bytes p = header(0, 1, 0, 0);
    append(p, name({"a"}));
    Bytes tail = a_tail(1, 2, 3, 4);
    tail.resize(tail.size() - 2);  // data length 4, two bytes there
    append(p, tail);
    out.push_back({"record data cut off", p, false});
  }
  {
    Bytes p = header(0, 1, 0, 0);
    append(p, name({"a"}));
    append(p, {0, 1, 0, 1, 0, 0, 0, 0});  // type, class and TTL; the data length is missing
    out.push_back({"record header cut off", p, false});
  }
  {
    Bytes p = header(0, 1, 0, 0);
    append(p, {0xC0});
    out.push_back({"pointer cut in half", p, false});
  }
  out.push_back({"names at the end of a pointer chain as long as the message allows", long_pointer_chain(), true});
  {
    // The same chain with its first pointer turned forward: every name through it fails.
    Bytes p = long_pointer_chain();
    const std::size_t first = 12 + name({"hawk", "local"}).size() + 14 + name({"chain"}).size() + 10;
    p[first] = 0xC0 | 0x3F;
    p[first + 1] = 0xFF;
    out.push_back({"a long pointer chain that ends pointing forward", p, false});
  }
  return out;
}

TEST(DnsRead, ReadsGoodPacketsAndRefusesEveryMalformedKind) {
  for (const auto& packet : packets()) {
    auto read = platform::dns::read_message(packet.bytes);
    EXPECT_EQ(read.has_value(), packet.readable) << packet.what << (read ? "" : ": " + read.error());
  }
}

TEST(DnsRead, ExpandsCompressedNamesAndKeepsTheSections) {
  auto read = platform::dns::read_message(packets()[0].bytes);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->questions.size(), 1u);
  EXPECT_EQ(read->questions[0].name, (Name{"velmora-01", "local"}));
  ASSERT_EQ(read->answers.size(), 1u);
  EXPECT_EQ(read->answers[0].name, (Name{"velmora-01", "local"}));
  EXPECT_EQ(read->answers[0].type, platform::dns::type::a);
  EXPECT_EQ(read->answers[0].klass, 0x8001);
  EXPECT_EQ(read->answers[0].ttl, 120u);
  EXPECT_EQ(read->answers[0].data, (Bytes{192, 168, 4, 17}));
  EXPECT_TRUE(read->authorities.empty());
  ASSERT_EQ(read->additionals.size(), 1u);
  EXPECT_EQ(read->additionals[0].name, (Name{"hop", "local"}));
  EXPECT_EQ(read->additionals[0].data, (Bytes{10, 0, 0, 1}));

  // What the writer writes, the reader reads back.
  auto again = platform::dns::write_message(*read);
  ASSERT_TRUE(again);
  auto reread = platform::dns::read_message(*again);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->additionals[0].name, (Name{"hop", "local"}));
}

TEST(DnsRead, NamesThroughALongPointerChainAreTheNameItLeadsTo) {
  const Bytes chained = long_pointer_chain();
  auto read = platform::dns::read_message(chained);
  ASSERT_TRUE(read) << read.error();
  ASSERT_GT(read->answers.size(), 3000u);
  for (const auto& record : read->answers) {
    if (record.type == platform::dns::type::a) {
      ASSERT_EQ(record.name, (Name{"hawk", "local"}));
    }
  }
  EXPECT_EQ(read->answers[1].name, Name{"chain"});
}

// Every prefix of a good packet is a clean failure, never a crash or an overread (run under
// the sanitizers, this also checks the bounds).
TEST(DnsRead, EveryTruncationOfAGoodPacketFailsCleanly) {
  const Bytes good = packets()[0].bytes;
  for (std::size_t n = 0; n < good.size(); ++n) {
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(platform::dns::read_message(cut)) << n;
  }
}

}  // namespace
