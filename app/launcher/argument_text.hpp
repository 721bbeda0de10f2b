// Whether command-line arguments are text: the helper-mode check of the executable, which
// links none of the GUI's code.
#pragma once

namespace velmora_flasher::launcher {

// True when argv[0..count) are all well-formed UTF-8; otherwise `bad` is the index of the first
// one that is not.
bool arguments_are_text(int count, char** argv, int* bad);

}  // namespace velmora_flasher::launcher
