// Health probes. The requests are blocking libcurl transfers; each candidate gets a thread of
// its own rather than a place in the shared blocking pool, so that a list of drones is probed
// all at once (costing no more than its slowest drone) and cannot hold up image work.
#include "flasher_ops/drone/probe.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "flasher_ops/drone/http_clients.hpp"
#include "flasher_ops/drone/mdns.hpp"
#include "flasher_ops/gather/gather.hpp"
#include "flasher_ops/handoff/wake.hpp"
#include "platform_url/url.hpp"
#include "platform_utf8/utf8.hpp"

namespace flasher_ops::drone {
namespace {

// The address as this system writes it (dotted decimal; RFC 5952 for IPv6).
std::optional<std::string> canonical_address(const std::string& text) {
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1 && ::inet_ntop(AF_INET, &v4, out, sizeof out)) return out;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && ::inet_ntop(AF_INET6, &v6, out, sizeof out)) return out;
  return std::nullopt;
}

platform::Result<std::string> probe_with(const platform::http::Client& client, const std::string& url,
                                         std::chrono::milliseconds limit, const std::atomic<bool>* abandon) {
  platform::http::Request request;
  request.url = fmt::format("{}/healthz", url);
  request.time_limit = limit;
  request.cancel = abandon;
  request.max_body_bytes = kHealthBodyLimit;
  auto head = client.send(request);
  if (!head) return platform::fail(head.error().message);
  auto address = canonical_address(head->remote_address);
  if (!address) return platform::fail("the connection's remote address is not known");
  if (head->status != 200) return platform::fail(platform::http::status_text(head->status));
  if (!platform::utf8::is_valid(head->body)) return platform::fail("the health answer is not text");
  if (platform::utf8::trim_white_space(head->body) != "ok") return platform::fail("the health answer is not ok");
  return *address;
}

// The first candidate to answer healthy, shared with the candidates' threads: plain memory and
// a wake link to the awaiting frame (see handoff/wake.hpp), which may be gone before them.
struct Race {
  Race(std::size_t count, std::shared_ptr<handoff::WakeLink> link) : remaining(count), link(std::move(link)) {}
  std::atomic<bool> abandon{false};
  std::mutex lock;
  std::size_t remaining;
  bool decided = false;
  std::optional<std::string> winner;
  std::shared_ptr<handoff::WakeLink> link;

  void finish(platform::Result<std::string> outcome) {
    {
      std::lock_guard hold(lock);
      --remaining;
      if (decided) return;
      if (outcome) {
        winner = std::move(*outcome);
        abandon = true;  // the others stop within about a second; nobody waits for them
      } else if (remaining > 0) {
        return;
      }
      decided = true;
    }
    link->wake();
  }
};

// Lets the candidates still running stop early once the frame has gone.
struct AbandonOnExit {
  ~AbandonOnExit() { race->abandon = true; }
  std::shared_ptr<Race> race;
};

}  // namespace

asio::awaitable<std::optional<std::string>> probe_first_healthy(std::vector<std::string> candidates,
                                                                std::chrono::milliseconds limit) {
  std::optional<std::string> winner;
  if (candidates.empty()) co_return winner;
  auto executor = co_await asio::this_coro::executor;
  handoff::Wake wake(executor);
  auto race = std::make_shared<Race>(candidates.size(), wake.link());
  const AbandonOnExit abandon_on_exit{race};
  // The threads are detached and may still run while the process exits: each holds its own
  // reference to the client rather than reaching the static one.
  auto client = health_probe_client();
  for (auto& candidate : candidates) {
    try {
      std::thread([race, client, candidate, limit] {
        race->finish(probe_with(*client, candidate, limit, &race->abandon));
      }).detach();
    } catch (const std::system_error&) {
      race->finish(platform::fail("no thread for the probe"));
    }
  }
  auto decided = wake.wait();
  co_await std::move(decided);
  {
    std::lock_guard hold(race->lock);
    winner = race->winner;
  }
  co_return winner;
}

platform::Result<std::string> probe_health_endpoint(const std::string& url, std::chrono::milliseconds limit,
                                                    const std::atomic<bool>* abandon) {
  auto client = health_probe_client();
  return probe_with(*client, url, limit, abandon);
}

std::optional<std::string> mdns_host_of(const std::string& url) {
  auto parsed = platform::url::parse(url);
  if (!parsed || !parsed->host || !parsed->host->ends_with(".local")) return std::nullopt;
  return *parsed->host;
}

std::vector<std::string> probe_candidates(const std::string& url, const std::vector<std::string>& addresses) {
  std::vector<std::string> candidates;
  if (auto parsed = platform::url::parse(url)) {
    for (const auto& address : addresses) {
      auto copy = *parsed;
      copy.host = address;
      std::string text = copy.text();
      while (text.ends_with('/')) text.pop_back();
      candidates.push_back(std::move(text));
    }
  }
  candidates.push_back(url);
  return candidates;
}

asio::awaitable<std::optional<std::string>> probe_drone(std::string url, std::chrono::milliseconds limit) {
  std::vector<std::string> addresses;
  if (auto host = mdns_host_of(url)) {
    auto lookup = resolve_mdns_host(*host, kMdnsAnswerWait);
    auto found = co_await std::move(lookup);
    for (const auto& address : found) addresses.push_back(ipv4_text(address));
  }
  auto candidates = probe_candidates(url, addresses);
  auto racing = probe_first_healthy(std::move(candidates), limit);
  auto winner = co_await std::move(racing);
  co_return winner;
}

asio::awaitable<std::optional<std::string>> probe_drone_task(std::string url) {
  const std::chrono::milliseconds limit = kListProbeLimit;
  auto probing = probe_drone(url, limit);
  auto address = co_await std::move(probing);
  std::optional<std::string> answered;
  if (address) answered = url;
  co_return answered;
}

asio::awaitable<std::vector<std::string>> probe_drones(std::vector<std::string> urls) {
  std::vector<asio::awaitable<std::optional<std::string>>> tasks;
  for (const auto& url : urls) tasks.push_back(probe_drone_task(url));
  auto all = gather::gather(std::move(tasks));
  auto results = co_await std::move(all);
  std::vector<std::string> answered;
  for (auto& result : results) {
    if (result && *result) answered.push_back(std::move(**result));
  }
  co_return answered;
}

}  // namespace flasher_ops::drone
