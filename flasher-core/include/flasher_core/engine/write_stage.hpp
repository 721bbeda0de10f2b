// The stages the image writer reports progress for, and the progress callback.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace flasher_core::engine {

enum class WriteStage { write, verify, customize };

// "write", "verify", "customize": the texts of the helper's progress lines.
std::string_view to_string(WriteStage stage);

// Called synchronously on the writer's thread with (stage, done bytes, total bytes).
using ProgressCallback = std::function<void(WriteStage, std::uint64_t, std::uint64_t)>;

}  // namespace flasher_core::engine
