// TransferRing over io_uring (liburing): one submission per transfer, so a queued transfer is
// on its way to the device as soon as it is queued.
#include <flasher_core/device/transfer_ring.hpp>

#include <liburing.h>

#include <sys/uio.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace flasher_core::device {
namespace {

// Submits reads and writes on one descriptor to io_uring and returns their completions by tag.
// init() must succeed before anything else is called. Each transfer fills one submission entry and
// is submitted at once; wait() blocks for one completion and passes on its raw result, a byte
// count or a negative errno. Buffers may be registered beforehand, and submit_transfer then picks
// the fixed-buffer operations for transfers inside them.
class UringRing final : public TransferRing {
 public:
  UringRing() = default;
  ~UringRing() override {
    // A ring whose setup failed, or was never attempted, holds nothing that could be unregistered
    // or shut down.
    if (!ready_) return;
    release_buffers();
    io_uring_queue_exit(&ring_);
  }
  UringRing(const UringRing&) = delete;
  UringRing& operator=(const UringRing&) = delete;

  int init(int fd, unsigned depth, RingWork work) {
    fd_ = fd;
    work_ = work;
    int rc = io_uring_queue_init(depth, &ring_, 0);
    // liburing returns 0 or a negative errno. Only a set-up ring is marked ready, which is what
    // the destructor goes by.
    ready_ = rc == 0;
    return rc;
  }

  SysResult<void> submit_write(std::uint64_t offset, std::span<const std::uint8_t> data,
                               std::uint64_t tag) override {
    // The ring only reads from a write's buffer.
    return submit_transfer(true, offset, {const_cast<std::uint8_t*>(data.data()), data.size()}, tag);
  }

  SysResult<void> submit_read(std::uint64_t offset, std::span<std::uint8_t> buffer,
                              std::uint64_t tag) override {
    return submit_transfer(false, offset, buffer, tag);
  }

  // Replaces the earlier set, since a ring holds one set of registered buffers at a time. With an
  // empty list or a refusal by the kernel it returns false and registered_ stays empty, so later
  // transfers use the ordinary operations.
  bool register_buffers(std::span<const std::span<std::uint8_t>> buffers) override {
    release_buffers();
    std::vector<iovec> vectors;
    for (auto buffer : buffers) vectors.push_back({buffer.data(), buffer.size()});
    if (vectors.empty() ||
        io_uring_register_buffers(&ring_, vectors.data(), static_cast<unsigned>(vectors.size())) != 0) {
      return false;
    }
    // Kept in the order given to the kernel, because a position in this list is the buffer index a
    // fixed transfer must name.
    registered_ = std::move(vectors);
    return true;
  }

  void release_buffers() override {
    if (registered_.empty()) return;
    io_uring_unregister_buffers(&ring_);
    registered_.clear();
  }

  SysResult<Completion> wait() override {
    io_uring_cqe* cqe = nullptr;
    for (;;) {
      int rc = io_uring_wait_cqe(&ring_, &cqe);
      if (rc == 0) break;
      // The error is in the return value, negated, and not in errno.
      if (rc != -EINTR) return std::unexpected(-rc);
    }
    // Tag and result are copied out first: once the entry is marked seen, the kernel may reuse it.
    Completion done{io_uring_cqe_get_data64(cqe), cqe->res};
    io_uring_cqe_seen(&ring_, cqe);
    return done;
  }

 private:
  SysResult<void> submit() {
    for (;;) {
      int rc = io_uring_submit(&ring_);
      if (rc >= 0) return {};
      if (rc != -EINTR) return std::unexpected(-rc);
    }
  }

  // A transfer in a registered buffer goes as a fixed-buffer one: its pages are pinned already.
  SysResult<void> submit_transfer(bool write, std::uint64_t offset, std::span<std::uint8_t> bytes,
                                  std::uint64_t tag) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    // No entry is free in the submission queue. Nothing has been prepared, so the caller sees a
    // plain refusal.
    if (!sqe) return std::unexpected(EBUSY);
    const auto length = static_cast<unsigned>(bytes.size());
    if (auto index = registered_index(bytes.data(), bytes.size())) {
      if (write) {
        io_uring_prep_write_fixed(sqe, fd_, bytes.data(), length, offset, *index);
      } else {
        io_uring_prep_read_fixed(sqe, fd_, bytes.data(), length, offset, *index);
      }
    } else if (write) {
      io_uring_prep_write(sqe, fd_, bytes.data(), length, offset);
    } else {
      io_uring_prep_read(sqe, fd_, bytes.data(), length, offset);
    }
    // IOSQE_ASYNC passes the request straight to a kernel worker instead of first trying it within
    // the submit call. Flag and tag are set after the prepare call, which fills in the entry and
    // could overwrite them.
    if (work_ == RingWork::on_kernel_workers) sqe->flags |= IOSQE_ASYNC;
    io_uring_sqe_set_data64(sqe, tag);
    return submit();
  }

  // The registered buffer that holds [data, data + size) whole, if any.
  std::optional<int> registered_index(const std::uint8_t* data, std::size_t size) const {
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    for (std::size_t i = 0; i < registered_.size(); ++i) {
      const auto base = reinterpret_cast<std::uintptr_t>(registered_[i].iov_base);
      const std::size_t length = registered_[i].iov_len;
      // Compares distances so that no sum can wrap, and size <= length keeps the subtraction from
      // going below zero. In an 8192-byte buffer, 4096 bytes starting 4096 in fit (4096 <= 4096),
      // but 8192 bytes from there do not (4096 > 0).
      if (start >= base && size <= length && start - base <= length - size) return static_cast<int>(i);
    }
    return std::nullopt;
  }

  io_uring ring_{};
  std::vector<iovec> registered_;
  int fd_ = -1;
  RingWork work_ = RingWork::in_submitter;
  bool ready_ = false;
};

}  // namespace

// Any setup failure, such as a kernel without io_uring, gives null without a reason, so callers
// treat the ring as optional.
std::unique_ptr<TransferRing> open_uring(int fd, unsigned depth, RingWork work) {
  auto ring = std::make_unique<UringRing>();
  if (ring->init(fd, depth, work) != 0) return nullptr;
  return ring;
}

}  // namespace flasher_core::device
