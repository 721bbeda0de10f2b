// The stream may return short counts (a cache never crosses its block boundary), so both loop.
#include "volume_io.hpp"

namespace platform::fat {

Status read_at(Stream& stream, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (auto moved = stream.seek(offset); !moved) return fail(moved.error());
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = stream.read(buffer.subspan(done));
    if (!n) return fail(n.error());
    if (*n == 0) return fail("failed to fill whole buffer");
    done += *n;
  }
  return {};
}

Status write_at(Stream& stream, std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (auto moved = stream.seek(offset); !moved) return fail(moved.error());
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = stream.write(data.subspan(done));
    if (!n) return fail(n.error());
    if (*n == 0) return fail("failed to write whole buffer");
    done += *n;
  }
  return {};
}

}  // namespace platform::fat
