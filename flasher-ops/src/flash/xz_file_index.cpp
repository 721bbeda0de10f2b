// Reading the index of a whole .xz file through liblzma's file information decoder, which asks
// for the pieces of the file it needs (the start, then each stream's end) by seeking.
#include "flash/xz_file_index.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "flash/lzma_error_text.hpp"

namespace flasher_ops::flash {
namespace {

// Small: the decoder seeks back from each stream's end, and a piece read past what it then needs
// is read again for the stream before.
constexpr std::size_t index_read_bytes = 16u << 10;

struct StreamEnd {
  lzma_stream* stream;
  ~StreamEnd() { lzma_end(stream); }
};

}  // namespace

platform::Result<XzIndex> read_xz_index(int fd, std::uint64_t file_size) {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_index* index = nullptr;
  lzma_ret ret = lzma_file_info_decoder(&stream, &index, xz_index_memory_limit, file_size);
  if (ret != LZMA_OK) return platform::fail(lzma_error_text(ret));
  StreamEnd end{&stream};
  std::vector<std::uint8_t> buffer(index_read_bytes);
  std::uint64_t position = 0;
  bool at_end = false;
  while (true) {
    if (stream.avail_in == 0 && !at_end) {
      ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(position));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return platform::fail(std::strerror(errno));
      stream.next_in = buffer.data();
      stream.avail_in = static_cast<std::size_t>(n);
      position += static_cast<std::uint64_t>(n);
      // The file got shorter than it was: liblzma answers the missing bytes with an error.
      at_end = n == 0;
    }
    ret = lzma_code(&stream, at_end ? LZMA_FINISH : LZMA_RUN);
    if (ret == LZMA_SEEK_NEEDED) {
      position = stream.seek_pos;
      stream.avail_in = 0;
      at_end = false;
      continue;
    }
    if (ret == LZMA_STREAM_END) return XzIndex(index);
    if (ret != LZMA_OK) return platform::fail(lzma_error_text(ret));
    if (at_end) return platform::fail(lzma_error_text(LZMA_BUF_ERROR));
  }
}

}  // namespace flasher_ops::flash
