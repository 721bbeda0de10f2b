// The requests the debug API has handed to the window and is waiting on, by id.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>

namespace velmora_flasher::debugapi {

class Pending {
 public:
  // The next id (0, 1, 2, ...) and the future its answer arrives on. The waiter is in the map
  // before the caller announces the request, so an answer that comes at once is not lost.
  std::pair<std::uint64_t, std::future<nlohmann::json>> register_request();

  // Takes the waiter with that id out of the map; nothing when there is none.
  std::optional<std::promise<nlohmann::json>> remove(std::uint64_t id);

  std::size_t waiting() const;

 private:
  std::atomic<std::uint64_t> next_id_{0};
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::promise<nlohmann::json>> waiters_;
};

std::optional<std::promise<nlohmann::json>> remove_pending_request(Pending& pending, std::uint64_t id);

// The body of the command debug_reply: hands the front end's result to the waiting request.
// An id never issued, answered already or timed out is ignored.
void debug_reply(Pending& pending, std::uint64_t id, nlohmann::json result);

}  // namespace velmora_flasher::debugapi
