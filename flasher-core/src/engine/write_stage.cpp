// Texts of the writer's stages.
#include <flasher_core/engine/write_stage.hpp>

namespace flasher_core::engine {

// Gives each writer stage a fixed lowercase name; a value outside the enumerators listed falls
// back to "write".
std::string_view to_string(WriteStage stage) {
  switch (stage) {
    case WriteStage::write:
      return "write";
    case WriteStage::verify:
      return "verify";
    case WriteStage::customize:
      return "customize";
  }
  return "write";
}

}  // namespace flasher_core::engine
