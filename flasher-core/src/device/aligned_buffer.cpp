// Zero-filled aligned allocations for direct I/O.
#include <flasher_core/device/aligned_buffer.hpp>

#include <cstdlib>
#include <cstring>
#include <new>

namespace flasher_core::device {

AlignedBuffer::AlignedBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  // aligned_alloc wants a multiple of the alignment.
  std::size_t rounded = (size + kIoAlignment - 1) / kIoAlignment * kIoAlignment;
  void* p = std::aligned_alloc(kIoAlignment, rounded);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, rounded);
  data_.reset(static_cast<std::uint8_t*>(p));
}

void AlignedBuffer::Free::operator()(std::uint8_t* p) const { std::free(p); }

}  // namespace flasher_core::device
