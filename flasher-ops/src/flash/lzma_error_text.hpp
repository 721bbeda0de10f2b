// The English text of a liblzma failure, as it follows "Decompression error: ".
#pragma once

#include <lzma.h>

#include <string>

namespace flasher_ops::flash {

std::string lzma_error_text(lzma_ret ret);

}  // namespace flasher_ops::flash
