// The stream may return short counts (a cache never crosses its block boundary), so both loop.
#include "platform_fat/stream.hpp"

namespace platform::fat {

Status Stream::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = read(buffer.subspan(done));
    if (!n) return fail(n.error());
    if (*n == 0) return fail("failed to fill whole buffer");
    done += *n;
  }
  return {};
}

Status Stream::write_all(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = write(data.subspan(done));
    if (!n) return fail(n.error());
    if (*n == 0) return fail("failed to write whole buffer");
    done += *n;
  }
  return {};
}

}  // namespace platform::fat
