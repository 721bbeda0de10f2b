// Argument kinds of the command table, on top of the strict reader's value readers so that a
// mismatch is described the same way everywhere.
#include "dispatcher/command_args.hpp"

#include <fmt/format.h>

#include "flasher_core/provision/record_json.hpp"
#include "platform_json/parse.hpp"

namespace velmora_flasher::dispatcher {
namespace json = platform::json;

// Returns a pointer into the caller's JSON, valid only while that JSON lives and is unchanged.
// Arguments that are not an object at all also give null, so a required key is then reported as
// missing and an optional one reads as none.
const nlohmann::json* CommandArgs::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::unexpected<std::string> CommandArgs::mismatch(std::string_view key, std::string_view cause) const {
  return platform::fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause));
}

// The cause names the command and key again inside the common wrapper. For `id` of delete_backup
// the answer is "invalid args `id` for command `delete_backup`: command delete_backup missing
// required key id".
std::unexpected<std::string> CommandArgs::missing(std::string_view key) const {
  return mismatch(key, fmt::format("command {} missing required key {}", command_, key));
}

// The common path of the required kinds that have a reader: find the key, convert the value, let
// the reader judge it. A null value counts as present and goes to the reader, unlike in
// optional_text. The template is defined in this source file, so only code here can instantiate
// it.
template <typename T>
platform::Result<T> CommandArgs::read_required(std::string_view key,
                                               json::Read<T> (*reader)(const json::Value&)) const {
  const nlohmann::json* value = find(key);
  if (!value) return missing(key);
  auto read = reader(json::from_nlohmann(*value));
  if (!read) return mismatch(key, read.error().message);
  return std::move(*read);
}

platform::Result<std::string> CommandArgs::text(std::string_view key) const {
  return read_required<std::string>(key, json::read_string);
}

platform::Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  const nlohmann::json* value = find(key);
  // Only absence and null become none; a value of another type, such as 5, still fails below.
  if (!value || value->is_null()) return std::optional<std::string>{};
  auto read = json::read_string(json::from_nlohmann(*value));
  if (!read) return mismatch(key, read.error().message);
  return std::optional<std::string>(std::move(*read));
}

platform::Result<bool> CommandArgs::boolean(std::string_view key) const {
  return read_required<bool>(key, json::read_bool);
}

platform::Result<std::uint64_t> CommandArgs::unsigned64(std::string_view key) const {
  return read_required<std::uint64_t>(key, json::read_u64);
}

// A null value is returned as a null JSON value, so a caller can tell it from a missing key, which
// is an error. The result is a copy and does not depend on the arguments' lifetime.
platform::Result<nlohmann::json> CommandArgs::any_value(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (!value) return missing(key);
  return *value;
}

platform::Result<nlohmann::json> CommandArgs::object(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (!value) return missing(key);
  // No reader is involved here, so invalid_type is called just for its message, which keeps the
  // wording the same as for the other kinds.
  if (!value->is_object()) return mismatch(key, json::invalid_type(json::from_nlohmann(*value), "a map").error().message);
  return *value;
}

namespace {
// read_required takes a plain pointer to a function of one argument, while read_list also needs
// the element reader; this wrapper binds it.
json::Read<std::vector<std::string>> read_text_list(const json::Value& value) {
  return json::read_list<std::string>(value, json::read_string);
}
}  // namespace

platform::Result<std::vector<std::string>> CommandArgs::text_list(std::string_view key) const {
  return read_required<std::vector<std::string>>(key, read_text_list);
}

platform::Result<flasher_core::provision::InitFormat> CommandArgs::init_format(std::string_view key) const {
  return read_required<flasher_core::provision::InitFormat>(key, flasher_core::provision::read_init_format);
}

// Runs the same accessors that the bodies use, so a call that passes here decodes the same way
// later. It stops at the first failure: with two bad arguments, the one earlier in `specs` is the
// one reported.
platform::Status CommandArgs::check(std::initializer_list<ArgSpec> specs) const {
  for (const ArgSpec& spec : specs) {
    platform::Status status;
    // Generic because each accessor returns a different result type; the decoded value is dropped
    // and just the error text is kept.
    auto keep_error = [&status](const auto& result) {
      if (!result) status = std::unexpected(result.error());
    };
    // There is no default branch: a kind added to ArgKind without a case here would leave `status`
    // successful and its argument unchecked.
    switch (spec.kind) {
      case ArgKind::text: keep_error(text(spec.key)); break;
      case ArgKind::optional_text: keep_error(optional_text(spec.key)); break;
      case ArgKind::boolean: keep_error(boolean(spec.key)); break;
      case ArgKind::unsigned64: keep_error(unsigned64(spec.key)); break;
      case ArgKind::any_value: keep_error(any_value(spec.key)); break;
      case ArgKind::object: keep_error(object(spec.key)); break;
      case ArgKind::text_list: keep_error(text_list(spec.key)); break;
      case ArgKind::init_format: keep_error(init_format(spec.key)); break;
    }
    if (!status) return status;
  }
  return {};
}

}  // namespace velmora_flasher::dispatcher
