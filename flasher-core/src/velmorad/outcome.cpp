// JSON writers of the daemon package outcome.
#include <flasher_core/velmorad/outcome.hpp>

namespace flasher_core::velmorad {

nlohmann::ordered_json velmorad_outcome_to_json(const VelmoradOutcome& outcome) {
  switch (outcome.kind) {
    case VelmoradOutcome::Kind::added:
      return nlohmann::ordered_json{{"added", outcome.text}};
    case VelmoradOutcome::Kind::skipped:
      return nlohmann::ordered_json{{"skipped", outcome.text}};
    case VelmoradOutcome::Kind::built_in:
      break;
  }
  return "builtIn";
}

std::string serialize_velmorad_outcome(const VelmoradOutcome& outcome) {
  // Invalid UTF-8 in a reason (from a remote index) is replaced rather than thrown.
  return velmorad_outcome_to_json(outcome).dump(-1, ' ', false,
                                                nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace flasher_core::velmorad
