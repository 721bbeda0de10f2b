// xz (liblzma) and gzip (zlib) decoding into a raw image. Both decoders read the whole file:
// every xz stream and every gzip member, as the command-line tools do; stopping after the first
// would write a truncated image that then verifies against itself. Bytes after the last gzip
// member that do not start another member are ignored, as gzip does.
#include "flasher_ops/flash/decompress.hpp"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "platform_files/unique_fd.hpp"

namespace flasher_ops::flash {
namespace {

constexpr std::size_t input_chunk_bytes = 1u << 20;
// The memory the xz decoder may use for decoding blocks in parallel.
constexpr std::uint64_t xz_threading_memory_limit = 256ull << 20;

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

std::string lzma_text(lzma_ret ret) {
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

class XzDecoder final : public Decoder {
 public:
  explicit XzDecoder(Input& input) : input_(input) {
    // Blocks are decoded in parallel, one per core, as long as they fit the threading limit;
    // beyond it liblzma uses fewer threads, down to one, and never stops for lack of memory.
    // A file of one block (as written by single-threaded xz) decodes in one thread either way.
    lzma_mt options{};
    options.flags = LZMA_CONCATENATED;
    options.threads = std::max<std::uint32_t>(1, lzma_cputhreads());
    options.memlimit_threading = xz_threading_memory_limit;
    options.memlimit_stop = UINT64_MAX;
    lzma_ret ret = lzma_stream_decoder_mt(&stream_, &options);
    if (ret != LZMA_OK) throw std::runtime_error("xz decoder: " + lzma_text(ret));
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
      if (ret != LZMA_OK) return platform::fail(lzma_text(ret));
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

// Card images are mostly empty space. Blocks of zeros are skipped rather than written, which
// leaves holes in the fresh output file that read back as zeros: less to write, less disk used.
constexpr std::size_t sparse_block = 4096;

bool all_zero(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t zeros[sparse_block] = {};
  return std::memcmp(data, zeros, size) == 0;
}

// At `offset` with pwrite, or at the descriptor's position when offset is nothing.
platform::Status write_at(int fd, const std::uint8_t* data, std::size_t size, std::optional<std::uint64_t> offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = offset ? ::pwrite(fd, data + done, size - done, static_cast<off_t>(*offset + done))
                       : ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::fail("Write error", std::strerror(errno));
    if (n == 0) return platform::fail("Write error: failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

platform::Status write_sparse(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t run_end = pos;
    while (run_end < size) {
      const std::size_t block = std::min(sparse_block, size - run_end);
      if (all_zero(data + run_end, block)) break;
      run_end += block;
    }
    if (run_end > pos) {
      if (auto status = write_at(fd, data + pos, run_end - pos, offset + pos); !status) return status;
      pos = run_end;
    }
    while (pos < size) {
      const std::size_t block = std::min(sparse_block, size - pos);
      if (!all_zero(data + pos, block)) break;
      pos += block;
    }
  }
  return {};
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
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return platform::fail("Failed to open image", std::strerror(errno));
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Input input(in.get());
  std::unique_ptr<Decoder> decoder;
  if (gzip) {
    decoder = std::make_unique<GzipDecoder>(input);
  } else {
    decoder = std::make_unique<XzDecoder>(input);
  }

  Fd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return platform::fail("Failed to create decompressed file", std::strerror(errno));

  // Holes are left only in a regular file: anywhere else a skipped block would keep old bytes.
  struct stat out_info {};
  const bool sparse = ::fstat(out.get(), &out_info) == 0 && S_ISREG(out_info.st_mode);

  std::vector<std::uint8_t> buffer(decompress_chunk_bytes);
  std::uint64_t written = 0;
  auto last_report = std::chrono::steady_clock::now();
  auto report = [&](const FlashProgressPayload& payload) {
    if (sink) sink->emit(payload);
  };

  while (true) {
    if (cancel && cancel->load()) {
      out.reset();
      std::error_code ignored;
      std::filesystem::remove(output, ignored);
      return platform::fail("Flash cancelled");
    }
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
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_report).count() >= 100) {
      report({FlashPhase::Decompressing, written, 0, 0.0, 0});
      last_report = now;
    }
  }
}

}  // namespace flasher_ops::flash
