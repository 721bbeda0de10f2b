// UTF-8 checking of the arguments before the helper flag.
#include "launcher/argument_text.hpp"

#include <platform_utf8/utf8.hpp>

namespace velmora_flasher::launcher {

bool arguments_are_text(int count, char** argv, int* bad) {
  for (int i = 0; i < count; ++i) {
    if (!platform::utf8::is_valid(argv[i] ? argv[i] : "")) {
      if (bad) *bad = i;
      return false;
    }
  }
  return true;
}

}  // namespace velmora_flasher::launcher
