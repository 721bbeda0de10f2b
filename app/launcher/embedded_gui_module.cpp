// The GUI module embedded in the executable. The build passes the stripped module's path as
// VELMORA_GUI_MODULE_BLOB and makes this file depend on it, so every rebuild of the module
// rebuilds this object: the executable and its GUI always come from the same build.
#include "launcher/embedded_gui_module.hpp"

#ifndef VELMORA_GUI_MODULE_BLOB
#error "VELMORA_GUI_MODULE_BLOB must name the GUI module to embed"
#endif

// A section of its own that is allocated but neither writable nor executable; the compiler
// adds this object's non-executable stack note as for any other C++ file.
__asm__(
    ".pushsection .rodata.velmora_gui_module, \"a\", @progbits\n"
    ".balign 4096\n"
    ".hidden velmora_gui_module_begin\n"
    ".hidden velmora_gui_module_end\n"
    "velmora_gui_module_begin:\n"
    ".incbin \"" VELMORA_GUI_MODULE_BLOB "\"\n"
    "velmora_gui_module_end:\n"
    ".popsection\n");

extern "C" __attribute__((visibility("hidden"))) const std::byte velmora_gui_module_begin[];
extern "C" __attribute__((visibility("hidden"))) const std::byte velmora_gui_module_end[];

namespace velmora_flasher::launcher {

std::span<const std::byte> embedded_gui_module() {
  return {velmora_gui_module_begin, velmora_gui_module_end};
}

}  // namespace velmora_flasher::launcher
