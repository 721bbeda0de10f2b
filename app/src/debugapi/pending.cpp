// Pending debug requests.
#include "debugapi/pending.hpp"

namespace velmora_flasher::debugapi {

std::pair<std::uint64_t, std::future<nlohmann::json>> Pending::register_request() {
  const std::uint64_t id = next_id_.fetch_add(1);
  std::promise<nlohmann::json> promise;
  // The future has to be taken before the promise moves into the map, because a moved-from promise
  // has no shared state left to give one.
  auto future = promise.get_future();
  const std::lock_guard lock(mutex_);
  waiters_.emplace(id, std::move(promise));
  return {id, std::move(future)};
}

std::optional<std::promise<nlohmann::json>> Pending::remove(std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  const auto found = waiters_.find(id);
  if (found == waiters_.end()) return std::nullopt;
  // Moved out before the erase: destroying an unanswered promise would wake its future with a
  // broken_promise error.
  std::promise<nlohmann::json> promise = std::move(found->second);
  waiters_.erase(found);
  return promise;
}

std::size_t Pending::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiters_.size();
}

std::optional<std::promise<nlohmann::json>> remove_pending_request(Pending& pending, std::uint64_t id) {
  return pending.remove(id);
}

void debug_reply(Pending& pending, std::uint64_t id, nlohmann::json result) {
  auto waiter = remove_pending_request(pending, id);
  // Removal happens under the lock, so of two replies to one id just the first gets the promise
  // and set_value can't run twice on it.
  if (!waiter) return;
  waiter->set_value(std::move(result));
}

}  // namespace velmora_flasher::debugapi
