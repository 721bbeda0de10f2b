// The English text of a liblzma failure.
#include "flash/lzma_error_text.hpp"

#include <fmt/format.h>

namespace flasher_ops::flash {

// Gives a liblzma return code its English phrase; a code without a case keeps its number, so
// LZMA_PROG_ERROR (11) becomes "liblzma error 11", and even LZMA_OK gets error text, so callers
// must test for failure first.
std::string lzma_error_text(lzma_ret ret) {
  switch (ret) {
    case LZMA_FORMAT_ERROR: return "File format not recognized";
    case LZMA_DATA_ERROR: return "Compressed data is corrupt";
    case LZMA_BUF_ERROR: return "Unexpected end of input";
    case LZMA_MEM_ERROR: return "Cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR: return "Memory usage limit reached";
    case LZMA_OPTIONS_ERROR: return "Unsupported options";
    case LZMA_UNSUPPORTED_CHECK: return "Unsupported type of integrity check";
    default: return fmt::format("liblzma error {}", static_cast<int>(ret));
  }
}

}  // namespace flasher_ops::flash
