// The strict JSON reader: one value, optional white space around it, nothing else. Duplicate
// keys in an object, invalid UTF-8, control characters in strings, lone surrogates and nesting
// deeper than the limit are faults. Messages end with " at line L column C".
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform_core/result.hpp"
#include "platform_json/value.hpp"

namespace platform::json {

inline constexpr std::size_t default_depth_limit = 128;

// What a key given twice in one object means.
enum class DuplicateKeys {
  Refuse,    // a fault: "duplicate field `k`" (the default)
  Keep,      // every member stays, in document order; record readers then refuse duplicates
             // of the fields they know and skip the others (lenient reading of outside replies)
  LastWins,  // the later member replaces the earlier one in place
};

struct ParseOptions {
  std::size_t depth_limit = default_depth_limit;
  DuplicateKeys duplicates = DuplicateKeys::Refuse;
  // The members of a top-level object that the caller reads. Every other member is read and
  // checked just as strictly (syntax, depth, repeated keys by `duplicates`) but left out of
  // the tree, so that a large reply costs memory only for what is used. Empty: keep them all.
  std::span<const std::string_view> top_level_members = {};
};

// Parses exactly one JSON value. Errors read like
// "duplicate field `x` at line 1 column 12" or "trailing characters at line 1 column 3".
Result<Value> parse(std::string_view text, ParseOptions options = {});

// The same value without positions, from a document that is already parsed (command arguments).
Value from_nlohmann(const nlohmann::json& value);
// Back to nlohmann's form; object members keep the last of duplicate keys.
nlohmann::json to_nlohmann(const Value& value);
// Strict parse straight to nlohmann's form.
Result<nlohmann::json> parse_nlohmann(std::string_view text, ParseOptions options = {});

}  // namespace platform::json
