// Writes an image through the Rockusb block I/O into the in-memory board, and the same image
// into a file through the same engine, and prints the rates, the commands the board received
// and their ratio: what the protocol layer costs beyond moving the bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "board_model.hpp"
#include "flasher_core/device/file_card_device.hpp"
#include "flasher_core/engine/image_writer.hpp"
#include "flasher_ops/usbboard/cancellable_board_device.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Run {
  double seconds = 0;
  std::uint64_t commands = 0;
};

Run write_to_board(const std::string& image, std::uint64_t image_bytes) {
  // The 4096 spare sectors add 2 MiB and also cover the part sector the division drops: 1,000,000
  // bytes give 1953 + 4096 = 6049 sectors.
  const std::uint64_t sectors = image_bytes / 512 + 4096;
  auto board = std::make_shared<rockchip_usb::testing::BoardModel>(sectors);
  // The cancel flag starts false and no handle to it is kept here, so nothing in this program can
  // cancel the write.
  flasher_ops::usbboard::CancellableBoardDevice device(
      rockchip_usb::RockusbBlockIo(rockchip_usb::RockusbTransport(board->endpoints()), sectors * 512),
      std::make_shared<std::atomic<bool>>(false));
  auto reader = flasher_core::device::FileReader::open(image);
  if (!reader) throw std::runtime_error(reader.error());
  // The clock starts once the board, device and reader exist, so their setup is not counted, while
  // the flush below is.
  const auto start = Clock::now();
  auto written = flasher_core::engine::flash_image_to_device(device, *reader, image_bytes, false, {}, {});
  // A failed write throws and ends the whole benchmark, so no rate is worked out from a partial
  // image.
  if (!written) throw std::runtime_error(written.error());
  if (auto flushed = device.flush(); !flushed) throw std::runtime_error(flushed.error());
  // Braced values are evaluated in order, so the time is taken before the count is read. The
  // transport is new in each call, which makes the count that of one run.
  return {seconds_since(start), device.io().transport().commands_sent()};
}

Run write_to_file(const std::string& image, std::uint64_t image_bytes, const std::string& target) {
  {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The target is emptied and then extended again for each run, with the same 2 MiB of room
    // beyond the image as the board has.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(image_bytes + 4096 * 512)) != 0) throw std::runtime_error("target");
    ::close(fd);
  }
  auto card = flasher_core::device::FileCardDevice::open(target);
  auto reader = flasher_core::device::FileReader::open(image);
  if (!card || !reader) throw std::runtime_error("open");
  const auto start = Clock::now();
  auto written = flasher_core::engine::flash_image_to_device(*card, *reader, image_bytes, false, {}, {});
  if (!written) throw std::runtime_error(written.error());
  return {seconds_since(start), 0};
}

// Sorts its own copy, so the caller's order stays. The list must not be empty; with an even count
// the upper middle value is taken, so four values give the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s IMAGE TARGET-FILE RUNS\n", argv[0]);
    return 2;
  }
  const std::string image = argv[1], target = argv[2];
  // Text that is not a number becomes 0 and is raised to 1, which keeps the lists given to median
  // from being empty.
  const int runs = std::max(1, std::atoi(argv[3]));
  auto reader = flasher_core::device::FileReader::open(image);
  if (!reader) return 1;
  const std::uint64_t image_bytes = *reader->length();
  try {
    std::vector<double> board_rates, file_rates, ratios;
    std::uint64_t commands = 0;
    for (int i = 0; i < runs; ++i) {
      // Board and file take turns in each round, so a slow spell of the machine tends to touch
      // both sides of a ratio.
      Run board = write_to_board(image, image_bytes);
      Run file = write_to_file(image, image_bytes, target);
      // The count printed is that of the last round, not a median.
      commands = board.commands;
      board_rates.push_back(static_cast<double>(image_bytes) / board.seconds);
      file_rates.push_back(static_cast<double>(image_bytes) / file.seconds);
      // Speed is the inverse of time, so this is board speed over file speed: 2 s on the board
      // against 1 s on the file gives 0.50.
      ratios.push_back(file.seconds / board.seconds);
    }
    // The last figure is the median of the per-round ratios, which can differ from the ratio of
    // the two median rates. For the commands, 128 of them over a 64 MiB image print as 2.00 per
    // MiB.
    std::printf("%s\n", fmt::format("board_bytes_per_s={:.0f} file_bytes_per_s={:.0f} commands={} "
                                    "commands_per_mib={:.2f} board_speed_vs_file={:.2f}",
                                    median(board_rates), median(file_rates), commands,
                                    static_cast<double>(commands) / (static_cast<double>(image_bytes) / (1 << 20)),
                                    median(ratios))
                            .c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_usb_write: %s\n", e.what());
    return 1;
  }
  return 0;
}
