// The set of drones being backed up.
#include "flasher_ops/backup/in_flight.hpp"

namespace flasher_ops::backup {

// A guard without a set releases nothing. The set must outlive its guards, since this locks it and
// erases the URL.
InFlightGuard::~InFlightGuard() {
  if (!set_) return;
  std::lock_guard hold(set_->lock_);
  set_->urls_.erase(url_);
}

bool InFlight::contains(const std::string& url) const {
  std::lock_guard hold(lock_);
  return urls_.contains(url);
}

bool InFlight::empty() const {
  std::lock_guard hold(lock_);
  return urls_.empty();
}

std::optional<InFlightGuard> in_flight_begin(InFlight& set, const std::string& url) {
  {
    std::lock_guard hold(set.lock_);
    // Insertion tests and claims in one step under the lock, so two simultaneous calls can't both
    // get a guard.
    if (!set.urls_.insert(url).second) return std::nullopt;
  }
  return InFlightGuard(set, url);
}

}  // namespace flasher_ops::backup
