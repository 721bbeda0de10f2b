// Block-parallel xz decoding: workers claim the index's blocks in order from one shared
// iterator, and each decodes its block with liblzma's block decoder, which checks the block's
// sizes against the index and its integrity check itself.
#include "flash/xz_parallel_blocks.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "flash/lzma_error_text.hpp"
#include "flash/sparse_write.hpp"
#include "flasher_ops/blocking_pool/run_blocking.hpp"
#include "flasher_ops/flash/decompress.hpp"

namespace flasher_ops::flash {
namespace {

// Both buffers of a worker: big enough for few system calls, small enough that a decoded piece
// is still in the cache when it is scanned for zeros and written.
constexpr std::size_t piece_bytes = decompress_chunk_bytes;
// Decoded pieces a worker may hold while another worker is writing. Writes into one file take
// the file's lock in turn; a worker that had to wait for it would idle (or, in the kernel, spin
// on it) instead of decoding.
constexpr std::size_t pending_pieces = 8;

// A worker's own buffers: one for the input, the pieces for the output.
constexpr std::uint64_t buffer_bytes = (1 + pending_pieces) * piece_bytes;

const std::string cancelled_text = "Flash cancelled";

std::unexpected<std::string> decode_failure(lzma_ret ret) {
  return platform::fail("Decompression error", lzma_error_text(ret));
}

// What one worker holds while it decodes with `filters`: the decoder and its own buffers.
platform::Result<std::uint64_t> worker_memory(const lzma_filter* filters) {
  const std::uint64_t decoder = lzma_raw_decoder_memusage(filters);
  if (decoder == UINT64_MAX) return decode_failure(LZMA_OPTIONS_ERROR);
  return decoder + buffer_bytes;
}

// Where one block lies in the file and in the output, as the index gives it.
struct BlockPlace {
  std::uint64_t compressed_offset = 0;  // the block header
  std::uint64_t total_size = 0;         // header, data, padding and check
  std::uint64_t unpadded_size = 0;
  std::uint64_t uncompressed_offset = 0;
  std::uint64_t uncompressed_size = 0;
  // The stream's check type; the file information decoder records it for every stream.
  std::optional<lzma_check> check;
};

BlockPlace place_of(const lzma_index_iter& at) {
  BlockPlace place;
  place.compressed_offset = at.block.compressed_file_offset;
  place.total_size = at.block.total_size;
  place.unpadded_size = at.block.unpadded_size;
  place.uncompressed_offset = at.block.uncompressed_file_offset;
  place.uncompressed_size = at.block.uncompressed_size;
  if (at.stream.flags != nullptr) place.check = at.stream.flags->check;
  return place;
}

// Reads all of [offset, offset + size) or fails; a file that ends early is corrupt input.
platform::Status read_exactly(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::fail("Decompression error", std::strerror(errno));
    if (n == 0) return decode_failure(LZMA_BUF_ERROR);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The filter chain of one block header, whose options liblzma allocates.
struct BlockHeader {
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_block block{};

  BlockHeader() {
    for (auto& filter : filters) filter = {LZMA_VLI_UNKNOWN, nullptr};
  }
  ~BlockHeader() { lzma_filters_free(filters, nullptr); }
  BlockHeader(const BlockHeader&) = delete;
  BlockHeader& operator=(const BlockHeader&) = delete;

  // Reads and checks the header at the block's place; `block` is then ready for the decoder,
  // with the sizes the index gives, which the decoder holds the block to.
  platform::Status read(int fd, const BlockPlace& place) {
    if (!place.check) return decode_failure(LZMA_DATA_ERROR);
    std::uint8_t bytes[LZMA_BLOCK_HEADER_SIZE_MAX];
    if (auto status = read_exactly(fd, bytes, 1, place.compressed_offset); !status) return status;
    block.version = 1;
    block.check = *place.check;
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(bytes[0]);
    // A zero size byte starts an index, not a block: the index does not describe this file.
    if (bytes[0] == 0 || block.header_size > place.total_size) return decode_failure(LZMA_DATA_ERROR);
    if (auto status = read_exactly(fd, bytes + 1, block.header_size - 1, place.compressed_offset + 1); !status) {
      return status;
    }
    if (lzma_ret ret = lzma_block_header_decode(&block, nullptr, bytes); ret != LZMA_OK) return decode_failure(ret);
    if (lzma_ret ret = lzma_block_compressed_size(&block, place.unpadded_size); ret != LZMA_OK) {
      return decode_failure(ret);
    }
    if (block.uncompressed_size != LZMA_VLI_UNKNOWN && block.uncompressed_size != place.uncompressed_size) {
      return decode_failure(LZMA_DATA_ERROR);
    }
    block.uncompressed_size = place.uncompressed_size;
    return {};
  }
};

// What the calling thread and the pool's workers share. It lives as long as the last of them:
// a worker that starts after the call has returned finds no block left and ends.
struct Decoding {
  Decoding(XzIndex owned_index, int in_fd, int out_fd, CancelFlag cancel_flag, std::uint64_t memory)
      : index(std::move(owned_index)), in(in_fd), out(out_fd), cancel(std::move(cancel_flag)), memory_limit(memory) {
    lzma_index_iter_init(&next, index.get());
  }

  XzIndex index;
  // Used only by a worker holding a claimed block; the call returns only once none does.
  const int in;
  const int out;
  const CancelFlag cancel;
  const std::uint64_t memory_limit;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> decoded{0};

  std::mutex lock;
  std::mutex write_lock;
  std::condition_variable changed;
  lzma_index_iter next;
  bool blocks_left = true;
  int busy = 0;
  std::optional<std::string> failure;
  std::uint64_t memory_reserved = 0;  // by the workers' decoders and buffers

  bool should_stop() const { return stop.load(std::memory_order_relaxed) || (cancel && cancel->load()); }

  // The next block, or nothing once every block is taken or the decoding has stopped.
  std::optional<BlockPlace> claim() {
    std::lock_guard guard(lock);
    if (!blocks_left || stop.load()) return std::nullopt;
    if (lzma_index_iter_next(&next, LZMA_INDEX_ITER_BLOCK)) {
      blocks_left = false;
      return std::nullopt;
    }
    ++busy;
    return place_of(next);
  }

  // Reserves memory for a decoder of `bytes` once the others' reservations leave room for it,
  // or at once when no one else holds any: a block is never refused for lack of memory, it
  // waits for the others instead. False when the decoding stopped meanwhile.
  bool reserve_memory(std::uint64_t bytes) {
    std::unique_lock guard(lock);
    while (memory_reserved > 0 && memory_reserved + bytes > memory_limit) {
      if (should_stop()) return false;
      changed.wait(guard);
    }
    memory_reserved += bytes;
    return true;
  }

  void return_memory(std::uint64_t bytes) {
    if (bytes == 0) return;
    std::lock_guard guard(lock);
    memory_reserved -= bytes;
    changed.notify_all();
  }

  // A claimed block is done with; the first failure stops every worker.
  void release(const platform::Status& status) {
    std::lock_guard guard(lock);
    --busy;
    if (!status && !failure) {
      failure = status.error();
      stop.store(true);
    }
    changed.notify_all();
  }
};

// One worker's decoder and buffers, kept from block to block so that the dictionary is
// allocated once.
class Worker {
 public:
  explicit Worker(Decoding& decoding) : decoding_(decoding) {}
  ~Worker() {
    lzma_end(&stream_);
    decoding_.return_memory(reserved_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Decodes blocks until none is left or the decoding stops; `after_piece` runs after every
  // piece decoded (the calling thread reports progress there).
  void run(const std::function<void()>& after_piece) {
    while (auto place = decoding_.claim()) {
      platform::Status status;
      try {
        status = decode(*place, after_piece);
      } catch (const std::bad_alloc&) {
        status = decode_failure(LZMA_MEM_ERROR);
      } catch (const std::exception& error) {
        status = platform::fail("Decompression error", error.what());
      }
      // What a stopped block left unwritten is dropped.
      for (auto& piece : pieces_) piece.size = 0;
      pending_ = 0;
      decoding_.release(status);
    }
  }

 private:
  struct Piece {
    std::vector<std::uint8_t> bytes;
    std::uint64_t offset = 0;
    std::size_t size = 0;
  };

  platform::Status decode(const BlockPlace& place, const std::function<void()>& after_piece) {
    if (input_.empty()) {
      input_.resize(piece_bytes);
      pieces_.resize(pending_pieces);
      for (auto& piece : pieces_) piece.bytes.resize(piece_bytes);
    }
    // The decoder keeps a pointer to the header's block and writes the block's sizes and check
    // into it as it finishes, so the header lives as long as this block is decoded.
    BlockHeader header;
    if (auto status = header.read(decoding_.in, place); !status) return status;
    std::uint64_t left_to_read = place.total_size - header.block.header_size;
    if (auto status = reserve_for(header.filters); !status) return status;
    if (decoding_.should_stop()) return stopped();
    if (lzma_ret ret = lzma_block_decoder(&stream_, &header.block); ret != LZMA_OK) return decode_failure(ret);
    std::uint64_t read_at = place.compressed_offset + (place.total_size - left_to_read);
    std::uint64_t decoded = 0;  // of this block, in pieces complete or being filled
    stream_.avail_in = 0;
    while (true) {
      if (decoding_.should_stop()) return stopped();
      if (stream_.avail_in == 0 && left_to_read > 0) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(input_.size(), left_to_read));
        if (auto status = read_exactly(decoding_.in, input_.data(), size, read_at); !status) return status;
        read_at += size;
        left_to_read -= size;
        stream_.next_in = input_.data();
        stream_.avail_in = size;
      }
      Piece& piece = pieces_[pending_];
      if (piece.size == 0) piece.offset = place.uncompressed_offset + decoded;
      stream_.next_out = piece.bytes.data() + piece.size;
      stream_.avail_out = piece.bytes.size() - piece.size;
      const lzma_ret ret = lzma_code(&stream_, left_to_read == 0 ? LZMA_FINISH : LZMA_RUN);
      const std::size_t produced = piece.bytes.size() - piece.size - stream_.avail_out;
      // The decoder holds the block to the index's size; this only keeps every write inside
      // the block's own part of the output whatever happens.
      if (produced > place.uncompressed_size - decoded) return decode_failure(LZMA_DATA_ERROR);
      piece.size += produced;
      decoded += produced;
      if (ret != LZMA_OK && ret != LZMA_STREAM_END) return decode_failure(ret);
      const bool block_done = ret == LZMA_STREAM_END;
      if (piece.size == piece.bytes.size() || (block_done && piece.size > 0)) {
        decoding_.decoded.fetch_add(piece.size, std::memory_order_relaxed);
        ++pending_;
        // While another worker is writing, decode on and write later, unless every buffer is
        // full.
        if (pending_ == pieces_.size()) {
          if (auto status = write_pending(std::unique_lock(decoding_.write_lock)); !status) return status;
        } else if (std::unique_lock lock(decoding_.write_lock, std::try_to_lock); lock.owns_lock()) {
          if (auto status = write_pending(std::move(lock)); !status) return status;
        }
        if (after_piece) after_piece();
      }
      if (block_done) {
        // The block's check and padding are part of it: all of it must have been used.
        if (left_to_read != 0 || stream_.avail_in != 0 || decoded != place.uncompressed_size) {
          return decode_failure(LZMA_DATA_ERROR);
        }
        return write_pending(std::unique_lock(decoding_.write_lock));
      }
    }
  }

  // A cancel is answered as such; a stop for another worker's failure leaves that failure be.
  platform::Status stopped() const {
    if (decoding_.cancel && decoding_.cancel->load()) return platform::fail(cancelled_text);
    return {};
  }

  // Holds this worker's reservation to what a decoder for `filters` takes (blocks of one file
  // normally share one chain, so this changes nothing after the first block). To wait for more,
  // the worker first frees its own decoder: workers waiting on each other's memory never hold
  // any.
  platform::Status reserve_for(const lzma_filter* filters) {
    auto memory = worker_memory(filters);
    if (!memory) return platform::fail(memory.error());
    const std::uint64_t need = *memory;
    if (need <= reserved_) {
      decoding_.return_memory(reserved_ - need);
      reserved_ = need;
      return {};
    }
    lzma_end(&stream_);
    stream_ = LZMA_STREAM_INIT;
    decoding_.return_memory(reserved_);
    reserved_ = 0;
    if (decoding_.reserve_memory(need)) reserved_ = need;
    return {};
  }

  // Writes the pending pieces while `held` holds the file's write lock.
  platform::Status write_pending([[maybe_unused]] std::unique_lock<std::mutex> held) {
    for (std::size_t i = 0; i < pending_; ++i) {
      Piece& piece = pieces_[i];
      if (auto status = write_sparse(decoding_.out, piece.bytes.data(), piece.size, piece.offset); !status) {
        return status;
      }
      piece.size = 0;
    }
    pending_ = 0;
    return {};
  }

  Decoding& decoding_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::vector<std::uint8_t> input_;
  std::vector<Piece> pieces_;
  std::size_t pending_ = 0;  // pieces complete and not yet written
  std::uint64_t reserved_ = 0;
};

// How many workers fit the memory budget, judged by the first block (a file's blocks normally
// share one filter chain); one at least, and no more than cores or blocks.
platform::Result<std::size_t> worker_count(Decoding& decoding) {
  lzma_index_iter first;
  lzma_index_iter_init(&first, decoding.index.get());
  if (lzma_index_iter_next(&first, LZMA_INDEX_ITER_BLOCK)) return 1;
  BlockHeader header;
  if (auto status = header.read(decoding.in, place_of(first)); !status) return platform::fail(status.error());
  auto per_worker = worker_memory(header.filters);
  if (!per_worker) return platform::fail(per_worker.error());
  const std::uint64_t blocks = lzma_index_block_count(decoding.index.get());
  const std::uint64_t cores = std::max<std::uint32_t>(1, lzma_cputhreads());
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(1, std::min({cores, blocks, decoding.memory_limit / *per_worker})));
}

}  // namespace

platform::Result<std::uint64_t> decode_xz_blocks(XzIndex index, int in, int out, const CancelFlag& cancel,
                                                 const SharedSink& sink,
                                                 std::chrono::milliseconds progress_interval,
                                                 std::uint64_t memory_limit) {
  const std::uint64_t total = lzma_index_uncompressed_size(index.get());
  auto decoding = std::make_shared<Decoding>(std::move(index), in, out, cancel, memory_limit);
  auto workers = worker_count(*decoding);
  if (!workers) return platform::fail(workers.error());

  for (std::size_t i = 1; i < *workers; ++i) {
    try {
      blocking_pool::dispatch_blocking([decoding] {
        Worker worker(*decoding);
        worker.run(nullptr);
      });
    } catch (...) {
      break;  // the workers already started and the calling thread decode the rest
    }
  }

  auto last_report = std::chrono::steady_clock::now();
  auto report_if_due = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report < progress_interval) return;
    last_report = now;
    if (sink) sink->emit(FlashProgressPayload{FlashPhase::Decompressing, decoding->decoded.load(), 0, 0.0, 0});
  };
  {
    Worker worker(*decoding);
    worker.run(report_if_due);
  }
  // Every block is taken or the decoding stopped; wait for the blocks still being decoded.
  std::unique_lock guard(decoding->lock);
  while (decoding->busy > 0) {
    decoding->changed.wait_for(guard, std::max(progress_interval, std::chrono::milliseconds(1)));
    guard.unlock();
    report_if_due();
    guard.lock();
  }
  if (decoding->failure) return platform::fail(*decoding->failure);
  guard.unlock();

  if (decoding->decoded.load() != total) return decode_failure(LZMA_DATA_ERROR);
  // Trailing zero blocks were left out: the length comes from here.
  if (::ftruncate(out, static_cast<off_t>(total)) != 0) return platform::fail("Write error", std::strerror(errno));
  if (sink) sink->emit(FlashProgressPayload{FlashPhase::Decompressing, total, total, 100.0, 0});
  return total;
}

}  // namespace flasher_ops::flash
