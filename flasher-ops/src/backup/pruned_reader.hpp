// Reading a large JSON document for a few of its members: the whole text is checked exactly as
// the strict reader checks it (with repeated keys kept), but only the members asked for become
// values. A drone's backup is megabytes of settings the store never looks at; the listing
// reads four members of each.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "platform_json/value.hpp"

namespace flasher_ops::backup {

struct KeptMembers;

// One member to build: its key and, when it is an object, which of its own members to build
// (none given: the whole value).
struct KeptMember {
  std::string_view key;
  const KeptMembers* inner = nullptr;
};

struct KeptMembers {
  std::span<const KeptMember> members;
};

// The object that `text` holds, with every object that `keep` describes reduced to the members
// it names (each occurrence of a repeated one kept, in document order); any other value that a
// kept member holds is built whole. Nothing when the text is not one JSON object, or when the
// strict reader (platform::json::parse with DuplicateKeys::Keep) would refuse it.
std::optional<platform::json::Value> read_pruned(std::string_view text, const KeptMembers& keep);

}  // namespace flasher_ops::backup
