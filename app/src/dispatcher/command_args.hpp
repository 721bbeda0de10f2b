// Decoding one command's JSON arguments by kind. Every failure is already the whole answer:
// "invalid args `{key}` for command `{name}`: {cause}".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "flasher_core/provision/records.hpp"
#include "platform_core/result.hpp"
#include "platform_json/read.hpp"

namespace velmora_flasher::dispatcher {

// The kinds an argument can have; what each accepts is in CommandArgs below. Optional records
// have no entry: they are read with their record's reader (optional_record).
enum class ArgKind {
  text,
  optional_text,
  boolean,
  unsigned64,
  any_value,
  object,
  text_list,
  init_format,
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

class CommandArgs {
 public:
  // `args` is the call's arguments object; members that no argument uses are ignored.
  CommandArgs(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  std::string_view command() const { return command_; }

  // A JSON string.
  platform::Result<std::string> text(std::string_view key) const;
  // A JSON string; a missing key or null is none.
  platform::Result<std::optional<std::string>> optional_text(std::string_view key) const;
  // true or false.
  platform::Result<bool> boolean(std::string_view key) const;
  // An integer literal from 0 to 2^64 - 1 (no fraction, no exponent).
  platform::Result<std::uint64_t> unsigned64(std::string_view key) const;
  // Any value, null included; only a missing key fails.
  platform::Result<nlohmann::json> any_value(std::string_view key) const;
  // A JSON object.
  platform::Result<nlohmann::json> object(std::string_view key) const;
  // An array of strings.
  platform::Result<std::vector<std::string>> text_list(std::string_view key) const;
  // "cloud-init" or "first-run".
  platform::Result<flasher_core::provision::InitFormat> init_format(std::string_view key) const;

  // A record as an object or positional array, read by its reader; a missing key or null is none.
  template <typename T>
  platform::Result<std::optional<T>> optional_record(
      std::string_view key, platform::json::Read<T> (*reader)(const platform::json::Value&)) const {
    const nlohmann::json* value = find(key);
    if (!value || value->is_null()) return std::optional<T>{};
    auto read = reader(platform::json::from_nlohmann(*value));
    if (!read) return mismatch(key, read.error().message);
    return std::optional<T>(std::move(*read));
  }

  // Decodes each argument by its kind, in order, and keeps nothing: for commands whose body
  // takes its values later, and for checking a call before a body that is not in this build.
  platform::Status check(std::initializer_list<ArgSpec> specs) const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::unexpected<std::string> missing(std::string_view key) const;
  std::unexpected<std::string> mismatch(std::string_view key, std::string_view cause) const;
  template <typename T>
  platform::Result<T> read_required(std::string_view key, platform::json::Read<T> (*reader)(const platform::json::Value&)) const;

  std::string_view command_;
  const nlohmann::json& args_;
};

}  // namespace velmora_flasher::dispatcher
