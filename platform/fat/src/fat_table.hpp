// The first FAT copy, loaded in large windows on first touch and written back to every copy
// in coalesced runs of changed sectors, so that a chain walk or a free count never costs one
// device read per entry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "geometry.hpp"
#include "platform_core/result.hpp"
#include "platform_fat/stream.hpp"

namespace platform::fat {

class FatTable {
 public:
  static constexpr std::uint32_t window_bytes = 128 * 1024;

  FatTable(Stream& stream, const Geometry& geometry);

  Result<std::uint32_t> get(std::uint32_t cluster);
  Status set(std::uint32_t cluster, std::uint32_t value);

  std::uint32_t end_of_chain() const;
  bool is_end(std::uint32_t value) const;

  // The clusters of a chain, in order. The walk stops with an error at a free or out-of-range
  // link, at the first cluster met twice (the chain loops), and as soon as the chain holds
  // more than `limit` clusters (`too_long` is then the error), so a damaged or hostile FAT
  // costs no more steps and memory than the caller allows.
  Result<std::vector<std::uint32_t>> chain(std::uint32_t first, std::size_t limit, std::string_view too_long);
  // Marks `count` free clusters as an end-linked chain appended to nothing; returns them in
  // order, contiguous when the volume allows. The caller links them to their owner.
  Result<std::vector<std::uint32_t>> allocate(std::size_t count);
  Status free_chain(const std::vector<std::uint32_t>& clusters);

  Result<std::uint32_t> free_count();
  std::uint32_t next_free_hint() const { return next_free_; }
  void set_next_free_hint(std::uint32_t hint);

  Status flush();

 private:
  Result<std::uint8_t*> byte_at(std::uint64_t offset);
  void mark_dirty(std::uint64_t offset);

  Stream& stream_;
  const Geometry& geometry_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> windows_;
  std::set<std::uint64_t> dirty_sectors_;
  std::optional<std::uint32_t> free_count_;
  std::uint32_t next_free_ = 2;
};

}  // namespace platform::fat
