// Zero-filled heap buffers aligned for direct I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace flasher_core::device {

// Direct I/O needs the buffer address to be a multiple of the device's logical block size;
// 4096 covers every card reader and loop device we meet.
inline constexpr std::size_t kIoAlignment = 4096;

class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  // Allocation failure is fatal to the process, as for any other allocation.
  explicit AlignedBuffer(std::size_t size);

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t[], Free> data_;
  std::size_t size_ = 0;
};

inline bool is_io_aligned(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) % kIoAlignment == 0;
}

}  // namespace flasher_core::device
