// Streams that are read one call at a time: most have no read-ahead.
#include <flasher_core/device/byte_reader.hpp>

namespace flasher_core::device {

std::unique_ptr<ReadAhead> ByteReader::read_ahead(unsigned) { return nullptr; }

}  // namespace flasher_core::device
