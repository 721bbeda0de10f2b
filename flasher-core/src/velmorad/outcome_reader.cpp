// Reading what the helper reported about the daemon package.
#include <flasher_core/velmorad/outcome_reader.hpp>

#include <fmt/format.h>

#include <platform_core/try.hpp>
#include <platform_json/parse.hpp>

namespace flasher_core::velmorad {
namespace {

// Turns JSON back into a VelmoradOutcome, which is either the string "builtIn" or an object whose
// single member carries the text. parse_velmorad_outcome parses the text and passes the value to
// read_velmorad_outcome, which reports unfamiliar names through this helper together with their
// position.
std::unexpected<platform::json::ReadError> unknown_variant(std::string_view name, platform::json::Position at) {
  return platform::json::read_fail(
      fmt::format("unknown variant `{}`, expected one of `added`, `builtIn`, `skipped`", name), at);
}

}  // namespace

platform::json::Read<VelmoradOutcome> read_velmorad_outcome(const platform::json::Value& value) {
  if (value.is_string()) {
    if (value.as_string() == "builtIn") return VelmoradOutcome::built_in();
    return unknown_variant(value.as_string(), value.at());
  }
  if (!value.is_object()) return platform::json::invalid_type(value, "enum VelmoradOutcome");
  const auto& members = value.as_object();
  // Refuses an empty object as well as one with both members, so front() below has exactly one
  // member to return.
  if (members.size() != 1) {
    return platform::json::invalid_value(value, "an object with a single member `added` or `skipped`");
  }
  const auto& [name, inner] = members.front();
  if (name != "added" && name != "skipped") {
    // Points at the offending key when key positions were recorded, otherwise at the object
    // itself.
    const auto at = value.key_positions().empty() ? value.at() : value.key_positions().front();
    return unknown_variant(name, at);
  }
  auto text = TRY(platform::json::read_string(inner));
  return name == "added" ? VelmoradOutcome::added(std::move(text)) : VelmoradOutcome::skipped(std::move(text));
}

platform::Result<VelmoradOutcome> parse_velmorad_outcome(std::string_view text) {
  auto value = TRY(platform::json::parse(text));
  auto outcome = read_velmorad_outcome(value);
  // The positioned error is flattened to text, so shape errors and syntax errors reach the caller
  // in the same form.
  if (!outcome) return platform::fail(outcome.error().text());
  return *outcome;
}

}  // namespace flasher_core::velmorad
