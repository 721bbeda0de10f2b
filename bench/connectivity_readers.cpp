// The connectivity readers fed their worst inputs at the size caps: nmcli's scan listing at its
// 1 MiB output cap (every SSID distinct, each seen twice) through the nearby-SSID list, and a
// DNS message of a whole datagram whose names all lead through one pointer chain as long as a
// message can hold. Each is timed against one plain pass over the same bytes (the listing's
// lines copied out, the message's bytes summed) and prints the median of several runs, the
// ratio and the peak memory.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "flasher_ops/wifi/nmcli_output.hpp"
#include "platform_dns/message.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(const std::function<void()>& work, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string scan_at_cap() {
  std::string scan;
  for (int i = 0; scan.size() < (1u << 20) - 64; ++i) {
    const std::string ssid = fmt::format("n{}", i * 7919 % 100003);
    scan += fmt::format("no:{}:{}\n", i % 101, ssid);
    scan += fmt::format("no:{}:{}\n", (i * 31) % 101, ssid);
  }
  return scan;
}

std::vector<std::uint8_t> chained_message() {
  std::vector<std::uint8_t> p = {0, 0, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto put = [&](std::initializer_list<std::uint8_t> bytes) { p.insert(p.end(), bytes); };
  const std::vector<std::uint8_t> a_tail = {0, 1, 0x80, 1, 0, 0, 0, 0x78, 0, 4, 10, 0, 0, 1};
  put({4, 'h', 'a', 'w', 'k', 5, 'l', 'o', 'c', 'a', 'l', 0});
  p.insert(p.end(), a_tail.begin(), a_tail.end());
  put({5, 'c', 'h', 'a', 'i', 'n', 0, 0, 0x10, 0, 1, 0, 0, 0, 0x78});
  const std::size_t length_at = p.size();
  put({0, 0});
  const std::size_t data_start = p.size();
  std::size_t previous = 12;
  while (p.size() + 2 <= (1u << 14)) {
    const std::size_t here = p.size();
    put({static_cast<std::uint8_t>(0xC0 | previous >> 8), static_cast<std::uint8_t>(previous)});
    previous = here;
  }
  const std::size_t data_length = p.size() - data_start;
  p[length_at] = static_cast<std::uint8_t>(data_length >> 8);
  p[length_at + 1] = static_cast<std::uint8_t>(data_length);
  std::uint16_t records = 2;
  while (p.size() + 16 <= 0xFFFF) {
    put({static_cast<std::uint8_t>(0xC0 | previous >> 8), static_cast<std::uint8_t>(previous)});
    p.insert(p.end(), a_tail.begin(), a_tail.end());
    ++records;
  }
  p[6] = static_cast<std::uint8_t>(records >> 8);
  p[7] = static_cast<std::uint8_t>(records);
  return p;
}

int report(const char* what, std::size_t bytes, double reader_ms, double once_ms) {
  const double ratio = reader_ms / std::max(once_ms, 1e-6);
  std::printf("%s: %zu bytes, reader %.3f ms, one pass %.3f ms, ratio %.1f, peak %ld KiB\n", what, bytes, reader_ms,
              once_ms, ratio, peak_kib());
  return 0;
}

}  // namespace

int main() {
  volatile std::size_t sink = 0;
  const std::string scan = scan_at_cap();
  const double nearby = median_ms(
      [&] { sink = sink + flasher_ops::wifi::nearby_ssids(flasher_ops::wifi::parse_wifi_scan(scan)).size(); }, 7);
  // Reading the listing once: each line copied out as a text of its own.
  const double lines = median_ms(
      [&] {
        std::vector<std::string> copied;
        for (std::size_t at = 0; at < scan.size();) {
          const auto end = scan.find('\n', at);
          copied.emplace_back(scan, at, end - at);
          at = end + 1;
        }
        sink = sink + copied.size();
      },
      7);
  report("nmcli scan at the 1 MiB cap, nearby list", scan.size(), nearby, lines);

  const auto message = chained_message();
  const double dns = median_ms(
      [&] {
        auto read = platform::dns::read_message(message);
        sink = sink + (read ? read->answers.size() : 0);
      },
      7);
  const double sum = median_ms(
      [&] {
        std::size_t total = 0;
        for (const auto byte : message) total += byte;
        sink = sink + total;
      },
      7);
  report("DNS message of 64 KiB through one long pointer chain", message.size(), dns, sum);
  return 0;
}
