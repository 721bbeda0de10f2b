// TransferRing over io_uring (liburing): one submission per transfer, so a queued transfer is
// on its way to the device as soon as it is queued.
#include <flasher_core/device/transfer_ring.hpp>

#include <liburing.h>

#include <cerrno>

namespace flasher_core::device {
namespace {

class UringRing final : public TransferRing {
 public:
  UringRing() = default;
  ~UringRing() override {
    if (ready_) io_uring_queue_exit(&ring_);
  }
  UringRing(const UringRing&) = delete;
  UringRing& operator=(const UringRing&) = delete;

  int init(int fd, unsigned depth) {
    fd_ = fd;
    int rc = io_uring_queue_init(depth, &ring_, 0);
    ready_ = rc == 0;
    return rc;
  }

  SysResult<void> submit_write(std::uint64_t offset, std::span<const std::uint8_t> data,
                               std::uint64_t tag) override {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (!sqe) return std::unexpected(EBUSY);
    io_uring_prep_write(sqe, fd_, data.data(), static_cast<unsigned>(data.size()), offset);
    io_uring_sqe_set_data64(sqe, tag);
    return submit();
  }

  SysResult<void> submit_read(std::uint64_t offset, std::span<std::uint8_t> buffer,
                              std::uint64_t tag) override {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (!sqe) return std::unexpected(EBUSY);
    io_uring_prep_read(sqe, fd_, buffer.data(), static_cast<unsigned>(buffer.size()), offset);
    io_uring_sqe_set_data64(sqe, tag);
    return submit();
  }

  SysResult<Completion> wait() override {
    io_uring_cqe* cqe = nullptr;
    for (;;) {
      int rc = io_uring_wait_cqe(&ring_, &cqe);
      if (rc == 0) break;
      if (rc != -EINTR) return std::unexpected(-rc);
    }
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

  io_uring ring_{};
  int fd_ = -1;
  bool ready_ = false;
};

}  // namespace

std::unique_ptr<TransferRing> open_uring(int fd, unsigned depth) {
  auto ring = std::make_unique<UringRing>();
  if (ring->init(fd, depth) != 0) return nullptr;
  return ring;
}

}  // namespace flasher_core::device
