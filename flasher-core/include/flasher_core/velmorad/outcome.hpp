// What happened to the device daemon package on a card, and its JSON form: the bare string
// "builtIn", or an object with the one member "added" or "skipped" holding a text.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace flasher_core::velmorad {

struct VelmoradOutcome {
  enum class Kind { added, built_in, skipped };
  Kind kind = Kind::built_in;
  std::string text;  // the version label for added, the reason for skipped, empty for builtIn

  static VelmoradOutcome added(std::string version) { return {Kind::added, std::move(version)}; }
  static VelmoradOutcome built_in() { return {Kind::built_in, {}}; }
  static VelmoradOutcome skipped(std::string reason) { return {Kind::skipped, std::move(reason)}; }

  bool operator==(const VelmoradOutcome&) const = default;
};

// The JSON value, for embedding in a larger document such as a progress line.
nlohmann::ordered_json velmorad_outcome_to_json(const VelmoradOutcome& outcome);
// The compact JSON text, for a command's result.
std::string serialize_velmorad_outcome(const VelmoradOutcome& outcome);

}  // namespace flasher_core::velmorad
