// Writing and reading DNS messages.
#include "platform_dns/message.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <platform_core/try.hpp>

namespace platform::dns {
namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;  // on the wire, length octets and the closing zero included
constexpr std::size_t kHeader = 12;
constexpr std::size_t kMinQuestion = 5;  // root name, type, class
constexpr std::size_t kMinRecord = 11;   // root name, type, class, ttl, data length

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

platform::Status put_name(std::vector<std::uint8_t>& out, const Name& name) {
  std::size_t wire = 1;
  for (const auto& label : name) {
    if (label.empty()) return platform::fail("empty label");
    if (label.size() > kMaxLabel) return platform::fail(fmt::format("label longer than {} bytes", kMaxLabel));
    wire += label.size() + 1;
  }
  if (wire > kMaxName) return platform::fail(fmt::format("name longer than {} bytes", kMaxName));
  for (const auto& label : name) {
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return {};
}

platform::Status put_records(std::vector<std::uint8_t>& out, const std::vector<Record>& records) {
  for (const auto& r : records) {
    if (auto named = put_name(out, r.name); !named) return named;
    if (r.data.size() > 0xFFFF) return platform::fail("record data longer than 65535 bytes");
    put16(out, r.type);
    put16(out, r.klass);
    put32(out, r.ttl);
    put16(out, static_cast<std::uint16_t>(r.data.size()));
    out.insert(out.end(), r.data.begin(), r.data.end());
  }
  return {};
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }

  platform::Result<std::uint16_t> u16() {
    if (remaining() < 2) return platform::fail("message ends early");
    std::uint16_t v = static_cast<std::uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
    pos_ += 2;
    return v;
  }

  platform::Result<std::uint32_t> u32() {
    auto high = TRY(u16());
    auto low = TRY(u16());
    return static_cast<std::uint32_t>(high) << 16 | low;
  }

  // A name at the current position. Each pointer must lead before every byte of the name read
  // so far, which rules out loops and forward jumps; the whole name stays within the 255 bytes
  // a name may have.
  platform::Result<Name> name() {
    Name labels;
    std::size_t at = pos_;
    std::size_t floor = pos_;
    std::size_t wire = 1;
    bool jumped = false;
    for (;;) {
      if (at >= bytes_.size()) return platform::fail("name runs past the message");
      const std::uint8_t length = bytes_[at];
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= bytes_.size()) return platform::fail("name runs past the message");
        const std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | bytes_[at + 1];
        if (target >= floor) return platform::fail("compression pointer does not point backwards");
        if (!jumped) pos_ = at + 2;
        jumped = true;
        auto landed = TRY(follow_pointers(target));
        at = floor = landed;
        continue;
      }
      if ((length & 0xC0) != 0) return platform::fail("unknown label type");
      if (length == 0) {
        if (!jumped) pos_ = at + 1;
        return labels;
      }
      wire += length + 1;
      if (wire > kMaxName) return platform::fail(fmt::format("name longer than {} bytes", kMaxName));
      if (at + 1 + length > bytes_.size()) return platform::fail("name runs past the message");
      labels.emplace_back(reinterpret_cast<const char*>(bytes_.data() + at + 1), length);
      at += 1 + length;
    }
  }

  platform::Result<std::vector<std::uint8_t>> take(std::size_t n) {
    if (remaining() < n) return platform::fail("record data runs past the message");
    std::vector<std::uint8_t> out(bytes_.begin() + pos_, bytes_.begin() + pos_ + n);
    pos_ += n;
    return out;
  }

 private:
  // Where a jump to `target` lands once every pointer after it is followed: the first byte that
  // is not a pointer. Pointers add nothing to a name, so a chain of them leads to the same place
  // from whichever name it is entered; each offset is followed once per message and remembered,
  // or a message of many names pointing into one long chain would walk it again for each.
  // Past the first jump, each pointer must lead before the one that led to it.
  platform::Result<std::size_t> follow_pointers(std::size_t target) {
    if (landings_.empty()) landings_.assign(std::min(bytes_.size(), kPointable), kUnknown);
    std::size_t at = target;
    std::uint32_t landing = kUnknown;
    chain_.clear();
    for (;;) {
      if (landings_[at] != kUnknown) {
        landing = landings_[at];
        break;
      }
      chain_.push_back(at);
      if ((bytes_[at] & 0xC0) != 0xC0) {
        landing = static_cast<std::uint32_t>(at);
        break;
      }
      if (at + 1 >= bytes_.size()) {
        landing = kRunsPast;
        break;
      }
      const std::size_t next = static_cast<std::size_t>(bytes_[at] & 0x3F) << 8 | bytes_[at + 1];
      if (next >= at) {
        landing = kForward;
        break;
      }
      at = next;
    }
    for (const std::size_t visited : chain_) landings_[visited] = landing;
    if (landing == kRunsPast) return platform::fail("name runs past the message");
    if (landing == kForward) return platform::fail("compression pointer does not point backwards");
    return std::size_t{landing};
  }

  // A pointer holds 14 bits of offset.
  static constexpr std::size_t kPointable = std::size_t{1} << 14;
  // Landings beyond any offset a pointer can hold.
  static constexpr std::uint32_t kUnknown = 0xFFFFFFFF;
  static constexpr std::uint32_t kRunsPast = 0xFFFFFFFE;
  static constexpr std::uint32_t kForward = 0xFFFFFFFD;

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::vector<std::uint32_t> landings_;
  std::vector<std::size_t> chain_;
};

platform::Status read_records(Reader& reader, std::uint16_t count, std::vector<Record>& out) {
  for (std::uint16_t i = 0; i < count; ++i) {
    Record r;
    auto name = TRY(reader.name());
    r.name = std::move(name);
    auto type = TRY(reader.u16());
    auto klass = TRY(reader.u16());
    auto ttl = TRY(reader.u32());
    auto length = TRY(reader.u16());
    auto data = TRY(reader.take(length));
    r.type = type;
    r.klass = klass;
    r.ttl = ttl;
    r.data = std::move(data);
    out.push_back(std::move(r));
  }
  return {};
}

}  // namespace

Name split_labels(std::string_view text) {
  Name labels;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      current += text[++i];
    } else if (text[i] == '.') {
      if (!current.empty()) labels.push_back(std::move(current));
      current.clear();
    } else {
      current += text[i];
    }
  }
  if (!current.empty()) labels.push_back(std::move(current));
  return labels;
}

std::string join_labels(const Name& name) {
  std::string out;
  for (const auto& label : name) {
    if (!out.empty()) out += '.';
    out += label;
  }
  return out;
}

platform::Result<std::vector<std::uint8_t>> write_message(const Message& m) {
  for (auto count : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (count > 0xFFFF) return platform::fail("too many entries in one section");
  }
  std::vector<std::uint8_t> out;
  put16(out, m.id);
  put16(out, m.flags);
  put16(out, static_cast<std::uint16_t>(m.questions.size()));
  put16(out, static_cast<std::uint16_t>(m.answers.size()));
  put16(out, static_cast<std::uint16_t>(m.authorities.size()));
  put16(out, static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    TRY(put_name(out, q.name));
    put16(out, q.type);
    put16(out, q.klass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    TRY(put_records(out, *section));
  }
  return out;
}

platform::Result<Message> read_message(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeader) return platform::fail("message shorter than its header");
  Reader reader(bytes);
  Message m;
  m.id = *reader.u16();
  m.flags = *reader.u16();
  const std::uint16_t questions = *reader.u16();
  const std::uint16_t answers = *reader.u16();
  const std::uint16_t authorities = *reader.u16();
  const std::uint16_t additionals = *reader.u16();
  // Counts that the bytes cannot hold are refused before anything is reserved or read.
  const std::size_t least = questions * kMinQuestion + (std::size_t{answers} + authorities + additionals) * kMinRecord;
  if (least > reader.remaining()) return platform::fail("counts larger than the message");
  for (std::uint16_t i = 0; i < questions; ++i) {
    auto name = TRY(reader.name());
    auto type = TRY(reader.u16());
    auto klass = TRY(reader.u16());
    m.questions.push_back({std::move(name), type, klass});
  }
  TRY(read_records(reader, answers, m.answers));
  TRY(read_records(reader, authorities, m.authorities));
  TRY(read_records(reader, additionals, m.additionals));
  return m;
}

}  // namespace platform::dns
