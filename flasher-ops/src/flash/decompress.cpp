// xz (liblzma) and gzip (zlib) decoding into a raw image. Both decoders read the whole file:
// every xz stream and every gzip member, as the command-line tools do; stopping after the first
// would write a truncated image that then verifies against itself. Bytes after the last gzip
// member that do not start another member are ignored, as gzip does. An xz file of several
// blocks read from and written to regular files has its blocks decoded in parallel
// (xz_parallel_blocks); everything else streams through one decoder.
#include "flasher_ops/flash/decompress.hpp"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "flash/decompress_options.hpp"
#include "flash/lzma_error_text.hpp"
#include "flash/sparse_write.hpp"
#include "flash/xz_file_index.hpp"
#include "flash/xz_parallel_blocks.hpp"
#include "platform_files/unique_fd.hpp"

namespace flasher_ops::flash {
namespace {

constexpr std::size_t input_chunk_bytes = 1u << 20;

using Fd = platform::files::UniqueFd;

// Reads the compressed file in large pieces for the decoders.
class Input {
 public:
  explicit Input(int fd) : fd_(fd), buffer_(input_chunk_bytes) {}

  // Refills when everything read so far is used up; false at the end of the file.
  platform::Result<bool> fill() {
    if (pos_ < len_) return true;
    while (true) {
      ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return platform::fail(std::strerror(errno));
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return n > 0;
    }
  }
  // Makes at least n bytes available unless the file ends first; false when it does.
  platform::Result<bool> ensure(std::size_t n) {
    if (len_ - pos_ >= n) return true;
    std::memmove(buffer_.data(), buffer_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
    while (len_ < n) {
      ssize_t got = ::read(fd_, buffer_.data() + len_, buffer_.size() - len_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return platform::fail(std::strerror(errno));
      if (got == 0) return false;
      len_ += static_cast<std::size_t>(got);
    }
    return true;
  }
  const std::uint8_t* data() const { return buffer_.data() + pos_; }
  std::size_t available() const { return len_ - pos_; }
  void consume(std::size_t n) { pos_ += n; }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Fills `out` as far as it goes; 0 means the compressed data has ended.
  virtual platform::Result<std::size_t> produce(std::uint8_t* out, std::size_t capacity) = 0;
};

class XzDecoder final : public Decoder {
 public:
  explicit XzDecoder(Input& input) : input_(input) {
    // For what the block-parallel path does not take (a pipe, a file of one block, a file whose
    // index cannot be read). Blocks are decoded in parallel as long as they fit the memory
    // limit; beyond it liblzma uses fewer threads, down to one, and never stops for lack of
    // memory. A file of one block decodes in one thread either way.
    lzma_mt options{};
    options.flags = LZMA_CONCATENATED;
    options.threads = std::max<std::uint32_t>(1, lzma_cputhreads());
    options.memlimit_threading = xz_parallel_memory_limit;
    options.memlimit_stop = UINT64_MAX;
    lzma_ret ret = lzma_stream_decoder_mt(&stream_, &options);
    if (ret != LZMA_OK) throw std::runtime_error("xz decoder: " + lzma_error_text(ret));
  }
  ~XzDecoder() override { lzma_end(&stream_); }

  platform::Result<std::size_t> produce(std::uint8_t* out, std::size_t capacity) override {
    if (ended_) return 0;
    stream_.next_out = out;
    stream_.avail_out = capacity;
    while (stream_.avail_out > 0) {
      lzma_action action = LZMA_RUN;
      if (stream_.avail_in == 0) {
        auto more = input_.fill();
        if (!more) return platform::fail(more.error());
        if (*more) {
          stream_.next_in = input_.data();
          stream_.avail_in = input_.available();
          input_.consume(input_.available());
        } else {
          action = LZMA_FINISH;
        }
      }
      lzma_ret ret = lzma_code(&stream_, action);
      if (ret == LZMA_STREAM_END) {
        ended_ = true;
        break;
      }
      if (ret != LZMA_OK) return platform::fail(lzma_error_text(ret));
    }
    return capacity - stream_.avail_out;
  }

 private:
  Input& input_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool ended_ = false;
};

class GzipDecoder final : public Decoder {
 public:
  explicit GzipDecoder(Input& input) : input_(input) {
    std::memset(&stream_, 0, sizeof stream_);
    if (inflateInit2(&stream_, 15 + 16) != Z_OK) throw std::runtime_error("gzip decoder: out of memory");
  }
  ~GzipDecoder() override { inflateEnd(&stream_); }

  platform::Result<std::size_t> produce(std::uint8_t* out, std::size_t capacity) override {
    if (ended_) return 0;
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(capacity);
    while (stream_.avail_out > 0) {
      if (stream_.avail_in == 0) {
        auto more = refill();
        if (!more) return platform::fail(more.error());
        if (!*more) return platform::fail("unexpected end of file");
      }
      int ret = inflate(&stream_, Z_NO_FLUSH);
      if (ret == Z_STREAM_END) {
        auto next = another_member();
        if (!next) return platform::fail(next.error());
        if (!*next) {
          ended_ = true;
          break;
        }
        inflateReset(&stream_);
        continue;
      }
      if (ret == Z_BUF_ERROR && stream_.avail_in == 0) continue;  // needs more input
      if (ret != Z_OK) {
        return platform::fail(stream_.msg != nullptr ? stream_.msg : fmt::format("zlib error {}", ret));
      }
    }
    return capacity - stream_.avail_out;
  }

 private:
  // Marks what zlib has taken as used and points zlib at what is left.
  void sync() {
    input_.consume(input_.available() - stream_.avail_in);
    stream_.next_in = const_cast<Bytef*>(input_.data());
    stream_.avail_in = static_cast<uInt>(input_.available());
  }

  platform::Result<bool> refill() {
    sync();
    auto more = input_.fill();
    if (!more) return more;
    stream_.next_in = const_cast<Bytef*>(input_.data());
    stream_.avail_in = static_cast<uInt>(input_.available());
    return *more;
  }

  // After a member's trailer: does another member follow? Only its two magic bytes decide.
  platform::Result<bool> another_member() {
    sync();
    auto enough = input_.ensure(2);
    if (!enough) return enough;
    stream_.next_in = const_cast<Bytef*>(input_.data());
    stream_.avail_in = static_cast<uInt>(input_.available());
    if (!*enough) return false;
    return stream_.next_in[0] == 0x1f && stream_.next_in[1] == 0x8b;
  }

  Input& input_;
  z_stream stream_;
  bool ended_ = false;
};

// The streaming path's cancel: what was written is removed.
platform::Result<std::uint64_t> cancelled(Fd& out, const std::filesystem::path& output) {
  out.reset();
  std::error_code ignored;
  std::filesystem::remove(output, ignored);
  return platform::fail("Flash cancelled");
}

bool is_regular(int fd, std::uint64_t* size = nullptr) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (size != nullptr) *size = static_cast<std::uint64_t>(info.st_size);
  return true;
}

}  // namespace

bool is_gzip_name(std::string_view path) {
  if (path.size() < 3) return false;
  auto tail = path.substr(path.size() - 3);
  return tail[0] == '.' && (tail[1] == 'g' || tail[1] == 'G') && (tail[2] == 'z' || tail[2] == 'Z');
}

platform::Result<std::uint64_t> decompress_image(const std::filesystem::path& source,
                                                 const std::filesystem::path& output,
                                                 const CancelFlag& cancel, const SharedSink& sink,
                                                 bool gzip) {
  return decompress_image_with(source, output, cancel, sink, gzip, DecompressOptions{});
}

platform::Result<std::uint64_t> decompress_image_with(const std::filesystem::path& source,
                                                      const std::filesystem::path& output,
                                                      const CancelFlag& cancel, const SharedSink& sink, bool gzip,
                                                      const DecompressOptions& options) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return platform::fail("Failed to open image", std::strerror(errno));
  Fd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return platform::fail("Failed to create decompressed file", std::strerror(errno));
  if (cancel && cancel->load()) return cancelled(out, output);

  // Holes are left only in a regular file: anywhere else a skipped block would keep old bytes.
  const bool sparse = is_regular(out.get());

  std::uint64_t source_size = 0;
  if (!gzip && options.xz_blocks_in_parallel && sparse && is_regular(in.get(), &source_size)) {
    // A file of one block gains nothing from it; a file whose index cannot be read is left to
    // the streaming decoder, which reports what is wrong with it as it gets there.
    auto index = read_xz_index(in.get(), source_size);
    if (index && lzma_index_block_count(index->get()) > 1) {
      auto written = decode_xz_blocks(std::move(*index), in.get(), out.get(), cancel, sink, options.progress_interval,
                                      options.xz_memory_limit);
      if (!written && written.error() == "Flash cancelled") return cancelled(out, output);
      return written;
    }
  }

  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Input input(in.get());
  std::unique_ptr<Decoder> decoder;
  if (gzip) {
    decoder = std::make_unique<GzipDecoder>(input);
  } else {
    decoder = std::make_unique<XzDecoder>(input);
  }

  std::vector<std::uint8_t> buffer(decompress_chunk_bytes);
  std::uint64_t written = 0;
  auto last_report = std::chrono::steady_clock::now();
  auto report = [&](const FlashProgressPayload& payload) {
    if (sink) sink->emit(payload);
  };

  while (true) {
    if (cancel && cancel->load()) return cancelled(out, output);
    auto produced = decoder->produce(buffer.data(), buffer.size());
    if (!produced) return platform::fail("Decompression error", produced.error());
    if (*produced == 0) {
      // A trailing run of zeros was skipped, not written: the length comes from here.
      if (sparse && ::ftruncate(out.get(), static_cast<off_t>(written)) != 0) {
        return platform::fail("Write error", std::strerror(errno));
      }
      report({FlashPhase::Decompressing, written, written, 100.0, 0});
      return written;
    }
    auto status = sparse ? write_sparse(out.get(), buffer.data(), *produced, written)
                         : write_at(out.get(), buffer.data(), *produced, std::nullopt);
    if (!status) {
      return platform::fail(status.error());
    }
    written += *produced;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report >= options.progress_interval) {
      report({FlashPhase::Decompressing, written, 0, 0.0, 0});
      last_report = now;
    }
  }
}

}  // namespace flasher_ops::flash
