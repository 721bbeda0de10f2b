// The drones whose backup is under way, one entry per base URL as the caller gave it, so that
// one drone is never backed up twice at once, whether by hand or by a background pass.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace flasher_ops::backup {

class InFlight;

// Holds one URL in the set; releasing it (destruction) removes the URL, exactly once. A moved
// guard releases nothing.
class InFlightGuard {
 public:
  InFlightGuard(InFlight& set, std::string url) : set_(&set), url_(std::move(url)) {}
  ~InFlightGuard();
  InFlightGuard(InFlightGuard&& other) noexcept : set_(other.set_), url_(std::move(other.url_)) {
    other.set_ = nullptr;
  }
  InFlightGuard& operator=(InFlightGuard&&) = delete;
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;

  const std::string& url() const { return url_; }

 private:
  InFlight* set_;
  std::string url_;
};

class InFlight {
 public:
  // Whether the URL is in the set now (byte for byte).
  bool contains(const std::string& url) const;
  bool empty() const;

 private:
  friend std::optional<InFlightGuard> in_flight_begin(InFlight& set, const std::string& url);
  friend class InFlightGuard;

  // Held only while one string is added or removed, never across a wait.
  mutable std::mutex lock_;
  std::set<std::string> urls_;
};

// Adds the URL and gives its guard; nothing when the same string is already there.
std::optional<InFlightGuard> in_flight_begin(InFlight& set, const std::string& url);

}  // namespace flasher_ops::backup
