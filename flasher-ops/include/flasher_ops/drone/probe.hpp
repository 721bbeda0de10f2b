// Whether drones answer: a drone counts as reachable when its daemon answers GET "/healthz"
// with 200 and the text "ok". Probes never fail; a drone that does not answer is simply
// absent from the result. Used by the Devices page, the finder after a write, and the
// background backup passes.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform_core/result.hpp"

namespace flasher_ops::drone {

// The limit of each health request of one `probe_device` call, and of each URL of a list.
inline constexpr std::chrono::seconds kSingleProbeLimit{8};
inline constexpr std::chrono::seconds kListProbeLimit{5};
// The most of a health answer's body that is read; "ok" needs two bytes.
inline constexpr std::size_t kHealthBodyLimit = 4096;

// One health request to `url` + "/healthz": the IP address the healthy answer came from (the
// connection's remote address), or why it does not count. Blocking; a set `abandon` flag ends
// it early.
platform::Result<std::string> probe_health_endpoint(const std::string& url, std::chrono::milliseconds limit,
                                                    const std::atomic<bool>* abandon = nullptr);

// The candidate URLs of one drone URL: for a ".local" host, the URL with each of `addresses`
// in place of the host (trailing "/" removed), then the URL itself, unaltered.
std::vector<std::string> probe_candidates(const std::string& url, const std::vector<std::string>& addresses);

// The host of `url` when it parses with a host that ends in ".local" (as the parser lower-cases it).
std::optional<std::string> mdns_host_of(const std::string& url);

// Probes every candidate at once; the address of the first healthy answer, the others being
// abandoned at once; nothing when all failed.
asio::awaitable<std::optional<std::string>> probe_first_healthy(std::vector<std::string> candidates,
                                                                std::chrono::milliseconds limit);

// Looks a ".local" host up first, then probes every candidate at once; the first healthy
// answer wins and the rest are abandoned. Its address in text form, or nothing.
asio::awaitable<std::optional<std::string>> probe_drone(std::string url, std::chrono::milliseconds limit);

// The body of one task of probe_drones: the URL itself when it answered.
asio::awaitable<std::optional<std::string>> probe_drone_task(std::string url);

// Every URL at once, each with the list limit; the URLs that answered, in input order,
// repeats included and the texts unaltered.
asio::awaitable<std::vector<std::string>> probe_drones(std::vector<std::string> urls);

}  // namespace flasher_ops::drone
