// DNS messages as they go over the wire (RFC 1035 section 4.1). The reader treats its input as
// hostile: every count, length, label and compression pointer is checked against the message,
// so a malformed message is a clean failure, never a crash, a loop or a large allocation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform_core/result.hpp"

namespace platform::dns {

namespace type {
inline constexpr std::uint16_t a = 1;
inline constexpr std::uint16_t cname = 5;
inline constexpr std::uint16_t ptr = 12;
inline constexpr std::uint16_t aaaa = 28;
}  // namespace type
inline constexpr std::uint16_t class_in = 1;

// A name as its labels, each 1 to 63 bytes; the root is no labels.
using Name = std::vector<std::string>;

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;  // with any flag bits (such as mDNS's unicast-response bit)
};

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;  // with any flag bits (such as mDNS's cache-flush bit)
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> data;  // as sent: names inside it are not expanded
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
};

// Splits presentation text at "." into labels; a backslash makes the next character part of
// the label. Empty labels (a leading, trailing or doubled ".") are left out.
Name split_labels(std::string_view text);

// The labels joined by ".", without a trailing dot.
std::string join_labels(const Name& name);

// Writes the message without compression. Fails for an empty or over-long label (more than
// 63 bytes) and for a name of more than 255 bytes on the wire.
platform::Result<std::vector<std::uint8_t>> write_message(const Message& message);

// Reads a whole message; name compression is followed only backwards. Fails with a short
// description of the first fault.
platform::Result<Message> read_message(std::span<const std::uint8_t> bytes);

}  // namespace platform::dns
