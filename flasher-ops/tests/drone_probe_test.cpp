// Health probes against a fake daemon on 127.0.0.1: what counts as an answer, the candidate
// URLs of ".local" hosts, the list probe's order and repeats, and the time limits.
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "flasher_ops/drone/probe.hpp"
#include "support/fake_velmorad.hpp"
#include "support/ops_testing.hpp"

namespace {

using namespace std::chrono_literals;
using flasher_ops::drone::probe_candidates;
using flasher_ops::drone::probe_drone;
using flasher_ops::drone::probe_drones;
using flasher_ops::drone::probe_health_endpoint;
using ops_testing::DaemonAnswer;
using ops_testing::FakeVelmorad;
using ops_testing::run_await;

// Each case replaces the `/healthz` answer of one shared daemon and then probes it directly. A
// healthy probe yields the address it reached rather than a bare yes, so the test checks that text
// as well.
TEST(DroneProbe, OnlyA200WithTheTextOkCounts) {
  FakeVelmorad daemon;
  struct Case {
    DaemonAnswer answer;
    bool healthy;
  };
  // Surrounding white space is ignored, Unicode spaces included, but case and extra letters are
  // not. The 10000-space body would trim to "ok" if it were read whole, so only the size limit
  // makes it fail.
  const Case cases[] = {
      {{200, "ok", "text/plain"}, true},
      {{200, "ok\n", "text/plain"}, true},
      {{200, "  ok  ", "text/plain"}, true},
      {{200, "\xc2\xa0ok\xe2\x80\x83", "text/plain"}, true},  // no-break space, em space
      {{200, "OK", "text/plain"}, false},
      {{200, "okay", "text/plain"}, false},
      {{200, "", "text/plain"}, false},
      {{200, "o\xffk", "text/plain"}, false},
      {{200, std::string(10000, ' ') + "ok", "text/plain"}, false},  // past the body limit
      {{204, "", "text/plain"}, false},
      {{500, "ok", "text/plain"}, false},
      {{301, "ok", "text/plain", 0ms, daemon.url() + "/elsewhere/healthz"}, false},
      {{302, "ok", "text/plain", 0ms, daemon.url() + "/elsewhere/healthz"}, false},
  };
  for (const auto& c : cases) {
    daemon.answer("GET", "/healthz", c.answer);
    auto probed = probe_health_endpoint(daemon.url(), 3s);
    EXPECT_EQ(probed.has_value(), c.healthy) << c.answer.status << " " << c.answer.body;
    if (probed) EXPECT_EQ(*probed, "127.0.0.1");
  }
  // Hits add up over the whole loop, so this one check covers both the 301 and the 302 case.
  EXPECT_EQ(daemon.hits("/elsewhere/healthz"), 0) << "a redirect was followed";
}

TEST(DroneProbe, UnusableAndUnreachableUrlsGiveNothing) {
  FakeVelmorad daemon;
  const auto port = daemon.url().substr(daemon.url().rfind(':') + 1);
  // In order: no scheme, no scheme but a port, a foreign scheme, a port where no listener is
  // expected, an IPv6 host and an empty text.
  for (const std::string& url : std::vector<std::string>{"velmora-01.local", "127.0.0.1:" + port, "ftp://127.0.0.1:" + port, "http://127.0.0.1:1",
                          "http://[::1]:" + port, ""}) {
    auto address = run_await(probe_drone(url, 2s));
    EXPECT_FALSE(address) << url;
  }
  EXPECT_EQ(daemon.hits("/healthz"), 0);
}

TEST(DroneProbe, ADaemonOnlyOnIpv6IsNeverReached) {
  httplib::Server v6;
  // Atomic because the handler runs on the server's threads while the test reads the count from
  // its own.
  std::atomic<int> hits{0};
  v6.Get("/healthz", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("ok", "text/plain");
  });
  v6.set_keep_alive_max_count(1);
  // Binding comes before the thread starts, so the port is known for the URL and a host without
  // `::1` can skip with no thread left to join.
  const int port = v6.bind_to_any_port("::1");
  if (port <= 0) GTEST_SKIP() << "no IPv6 loopback here";
  std::thread serving([&] { v6.listen_after_bind(); });
  while (!v6.is_running()) std::this_thread::sleep_for(1ms);
  auto address = run_await(probe_drone("http://[::1]:" + std::to_string(port), 2s));
  // `listen_after_bind` returns only once the server is stopped, so joining first would hang.
  v6.stop();
  serving.join();
  EXPECT_FALSE(address);
  EXPECT_EQ(hits.load(), 0);
}

TEST(DroneProbe, ADaemonSlowerThanTheLimitDoesNotCount) {
  FakeVelmorad daemon;
  // The 1500 ms delay lies between the two limits below: 500 ms gives up, while 5 s succeeds and
  // shows that the daemon itself was healthy.
  daemon.answer("GET", "/healthz", {200, "ok", "text/plain", 1500ms});
  EXPECT_FALSE(run_await(probe_drone(daemon.url(), 500ms)));
  EXPECT_EQ(run_await(probe_drone(daemon.url(), 5s)), "127.0.0.1");
}

TEST(DroneProbe, TheListKeepsInputOrderRepeatsAndTexts) {
  FakeVelmorad a;
  FakeVelmorad b;
  b.answer("GET", "/healthz", {503, "down", "text/plain"});
  EXPECT_TRUE(run_await(probe_drones({})).empty());
  // Of the five entries only the first and third survive: a repeated URL is reported once per
  // occurrence, and failures drop out without leaving a gap.
  const std::vector<std::string> urls{a.url(), b.url(), a.url(), "not a url", a.url() + "/"};
  auto answered = run_await(probe_drones(urls), 2);
  // "…/" asks for "//healthz", which the daemon does not serve.
  EXPECT_EQ(answered, (std::vector<std::string>{a.url(), a.url()}));
}

TEST(DroneProbe, TheFirstHealthyCandidateWinsAndTheRestAreAbandoned) {
  FakeVelmorad slow;
  slow.answer("GET", "/healthz", {200, "ok", "text/plain", 4s});
  FakeVelmorad quick;
  FakeVelmorad broken;
  broken.answer("GET", "/healthz", {500, "", "text/plain"});
  const auto started = std::chrono::steady_clock::now();
  // The quick URL stands last and a 500 comes from the one before it, so neither list position nor
  // an early failure may decide the result. Waiting for the slow one would take 4 s, beyond the 3
  // s bound below.
  auto winner = run_await(flasher_ops::drone::probe_first_healthy({slow.url(), broken.url(), quick.url()}, 8s));
  EXPECT_EQ(winner, "127.0.0.1");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "the slow candidate held up the answer";
  EXPECT_FALSE(run_await(flasher_ops::drone::probe_first_healthy({broken.url(), "http://127.0.0.1:1"}, 2s)));
}

// The application may end while a probe is in flight: its threads then finish on their own and
// touch nothing of the run time that is gone.
TEST(DroneProbe, AProbeOutlivedByItsRunTimeEndsQuietly) {
  // Declared outside the inner block so that the daemon outlives the `io_context` and can still
  // answer the abandoned requests.
  FakeVelmorad slow;
  slow.answer("GET", "/healthz", {200, "ok", "text/plain", 800ms});
  {
    asio::io_context io;
    asio::co_spawn(io, flasher_ops::drone::probe_first_healthy({slow.url(), slow.url()}, 5s), asio::detached);
    // Returns after 200 ms, well before the 800 ms answers, so the context is destroyed with the
    // lookup still suspended.
    io.run_for(200ms);
  }
  // Leaves time for the late answers to arrive while the process is still alive; a probe thread
  // touching the destroyed context would do so here.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(slow.hits("/healthz"), 2);
}

TEST(DroneProbe, TheListWaitsForItsSlowestDrone) {
  FakeVelmorad slow;
  slow.answer("GET", "/healthz", {200, "ok", "text/plain", 1500ms});
  FakeVelmorad quick;
  auto answered = run_await(probe_drones({slow.url(), quick.url()}));
  // The quick drone answers first yet stays second: results follow the input, not the order of
  // completion.
  EXPECT_EQ(answered, (std::vector<std::string>{slow.url(), quick.url()}));
}

TEST(DroneProbe, AddressCandidatesKeepEverythingButTheHost) {
  EXPECT_EQ(probe_candidates("http://op:pw@Velmora-01.LOCAL:8080/dash/?q=1#f", {"10.0.0.7", "10.0.0.8"}),
            (std::vector<std::string>{"http://op:pw@10.0.0.7:8080/dash/?q=1#f", "http://op:pw@10.0.0.8:8080/dash/?q=1#f",
                                      "http://op:pw@Velmora-01.LOCAL:8080/dash/?q=1#f"}));
  // A bare "/" path is dropped from the address candidate, while the original URL, tried last,
  // keeps its exact text.
  EXPECT_EQ(probe_candidates("http://velmora-01.local/", {"10.0.0.7"}),
            (std::vector<std::string>{"http://10.0.0.7", "http://velmora-01.local/"}));
  // The host comes back in lower case and without its port. It needs a scheme in front and
  // `.local` as its very end, so "velmora-01.local.example" gives nothing.
  EXPECT_EQ(flasher_ops::drone::mdns_host_of("http://Velmora-01.LOCAL:8080"), "velmora-01.local");
  EXPECT_FALSE(flasher_ops::drone::mdns_host_of("velmora-01.local"));
  EXPECT_FALSE(flasher_ops::drone::mdns_host_of("http://10.42.0.1"));
  EXPECT_FALSE(flasher_ops::drone::mdns_host_of("http://velmora-01.local.example"));
}

}  // namespace
