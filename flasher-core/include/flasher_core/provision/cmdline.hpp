// Adding the first-run parameters to the kernel command line in the boot partition's cmdline.txt.
#pragma once

#include <string_view>

#include "platform_core/result.hpp"
#include "platform_fat/directory.hpp"

namespace flasher_core::provision {

// Appends the suffix (see firstrun_cmdline_suffix) to the one line of cmdline.txt in the root
// directory, once: a file that already holds it, or a blank suffix, is left alone. A missing
// cmdline.txt is created holding the suffix alone.
platform::Status append_firstrun_to_cmdline(platform::fat::Directory& root, std::string_view suffix);

}  // namespace flasher_core::provision
