// Multicast DNS lookups: the query bytes, which answers count, and the whole lookup against a
// real responder (avahi-daemon with a name published by avahi-publish) inside a private
// network namespace, so that no query ever leaves this machine.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>

#include <filesystem>
#include <fstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "flasher_ops/drone/mdns.hpp"
#include "flasher_ops/drone/probe.hpp"
#include "platform_dns/message.hpp"
#include "platform_testing/background_process.hpp"
#include "platform_testing/temp_dir.hpp"
#include "platform_testing/tool_run.hpp"
#include "support/ops_testing.hpp"

namespace {

using namespace std::chrono_literals;
using flasher_ops::drone::build_mdns_query;
using flasher_ops::drone::Ipv4;
using flasher_ops::drone::parse_mdns_answer;
using platform::dns::Record;
using Bytes = std::vector<std::uint8_t>;

Record a_record(const std::string& name, Ipv4 address) {
  return Record{platform::dns::split_labels(name), platform::dns::type::a, 0x8001, 120,
                Bytes(address.begin(), address.end())};
}

Bytes message(std::vector<Record> answers, std::vector<Record> authorities = {}, std::vector<Record> additionals = {}) {
  platform::dns::Message m;
  m.id = 0x1234;  // not compared with the query's
  m.flags = 0x8400;
  m.answers = std::move(answers);
  m.authorities = std::move(authorities);
  m.additionals = std::move(additionals);
  return *platform::dns::write_message(m);
}

// The same message with its QR bit clear: a query, as another computer would send it.
Bytes query_flags(Bytes datagram) {
  datagram[2] &= 0x7F;
  return datagram;
}

TEST(MdnsQuery, IsOneAQuestionWithoutFlags) {
  auto query = build_mdns_query("velmora-01.local");
  ASSERT_TRUE(query);
  Bytes expected = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 10, 'v', 'e', 'l', 'm', 'o', 'r', 'a', '-', '0', '1',
                    5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0, 1};
  EXPECT_EQ(*query, expected);
  EXPECT_FALSE(build_mdns_query(std::string(64, 'a') + ".local"));
  EXPECT_TRUE(build_mdns_query(std::string(63, 'a') + ".local"));
  EXPECT_FALSE(build_mdns_query(std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." +
                                std::string(62, 'a')));
}

TEST(MdnsAnswer, CountsARecordsForTheHostInAnswersAndAdditionals) {
  const std::string host = "velmora-01.local";
  struct Case {
    const char* what;
    Bytes datagram;
    std::vector<Ipv4> found;
  };
  Record aaaa{platform::dns::split_labels(host), platform::dns::type::aaaa, 1, 120, Bytes(16, 1)};
  Record short_a{platform::dns::split_labels(host), platform::dns::type::a, 1, 120, Bytes{1, 2, 3}};
  // One label "velmora-01.local", dots and all: joined to text it reads like the host.
  Record one_label{platform::dns::Name{host}, platform::dns::type::a, 1, 120, Bytes{10, 0, 0, 3}};
  const Case cases[] = {
      {"upper-case owner", message({a_record("VELMORA-01.LOCAL", {192, 168, 4, 17})}), {{192, 168, 4, 17}}},
      {"other names only", message({a_record("velmora-02.local", {10, 0, 0, 2}), a_record("velmora-01.local.x", {10, 0, 0, 3})}), {}},
      {"AAAA only", message({aaaa}), {}},
      {"A with a short address", message({short_a}), {}},
      {"additional counts, authority not",
       message({a_record(host, {10, 0, 0, 1})}, {a_record(host, {10, 0, 0, 9})}, {a_record(host, {10, 0, 0, 2})}),
       {{10, 0, 0, 1}, {10, 0, 0, 2}}},
      {"unreadable", Bytes{0, 0, 0x84, 0, 0, 0, 0, 5, 0, 0, 0, 0}, {}},
      {"empty", Bytes{}, {}},
      {"a query, not a response", query_flags(message({a_record(host, {10, 0, 0, 1})})), {}},
      {"one label holding the dots", message({one_label}), {}},
      {"the labels with a trailing empty label", message({a_record(host + ".", {10, 0, 0, 4})}), {{10, 0, 0, 4}}},
      {"an extra label", message({a_record("velmora-01.local.local", {10, 0, 0, 5})}), {}},
      {"the dotted label after the right one", message({one_label, a_record("Velmora-01.Local", {10, 0, 0, 6})}), {{10, 0, 0, 6}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mdns_answer(c.datagram, host), c.found) << c.what;
}

TEST(MdnsInterfaces, LoopbackAndLinkLocalAreNeverAsked) {
  EXPECT_FALSE(flasher_ops::drone::mdns_interface_usable({127, 0, 0, 1}));
  EXPECT_FALSE(flasher_ops::drone::mdns_interface_usable({127, 8, 9, 10}));
  EXPECT_FALSE(flasher_ops::drone::mdns_interface_usable({169, 254, 3, 4}));
  EXPECT_TRUE(flasher_ops::drone::mdns_interface_usable({169, 253, 3, 4}));
  EXPECT_TRUE(flasher_ops::drone::mdns_interface_usable({10, 42, 0, 1}));
}

// ---- Inside a private network namespace ----

constexpr const char* kChildEnv = "VELMORA_MDNS_NETNS_CHILD";
constexpr const char* kInside = "10.213.0.1";   // where the queries come from
constexpr const char* kDrone = "10.213.0.2";    // where the responder and the daemon live

bool have(const std::string& tool) {
  return platform::testing::run_tool({"sh", "-c", "command -v " + tool}).exit_code == 0;
}

void sh(const std::vector<std::string>& argv) { platform::testing::must(platform::testing::run_tool(argv), argv[0]); }

// What a responder of the test's own sends before its answer (or instead of it).
enum class Noise {
  Junk,        // three bytes that are no DNS message
  Query,       // the answer's records in a message with QR clear
  OneLabel,    // an answer for the single label "fake-drone.local"
  OtherName,   // an answer for another host
  OtherPort,   // the right answer, sent from a port other than 5353
};

// A responder of the test's own on the drone's end of the veth pair: it answers each query by
// unicast to its sender after `delay`, with the `noise` datagrams first and then, when `answer`
// is set, the answer itself. `on_query` runs when a query arrived, before anything is sent.
class FakeResponder {
 public:
  FakeResponder(const char* address, std::vector<Noise> noise, std::chrono::milliseconds delay, bool answer = true,
                std::function<void()> on_query = {})
      : noise_(std::move(noise)), delay_(delay), answer_(answer), on_query_(std::move(on_query)) {
    fd_ = bound(5353);
    other_fd_ = bound(5354);
    ip_mreq group{};
    ::inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
    ::inet_pton(AF_INET, address, &group.imr_interface);
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) throw std::runtime_error("join");
    ::inet_pton(AF_INET, address, answer_address_.data());
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(other_fd_);
  }

 private:
  static int bound(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) throw std::runtime_error("bind");
    return fd;
  }

  void serve() {
    while (!stop_) {
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, 50) <= 0) continue;
      std::array<std::uint8_t, 1500> query{};
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const auto got = ::recvfrom(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got <= 0 || ntohs(from.sin_port) == 5353) continue;  // only one-shot queries are answered
      if (on_query_) on_query_();
      std::this_thread::sleep_for(delay_);
      const Bytes good = message({a_record("fake-drone.local", answer_address_)});
      auto send = [&](int fd, const Bytes& datagram) {
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      };
      for (const Noise noise : noise_) {
        switch (noise) {
          case Noise::Junk: send(fd_, Bytes{0xde, 0xad, 0xbe}); break;
          case Noise::Query: send(fd_, query_flags(good)); break;
          case Noise::OneLabel: {
            Record dotted = a_record("fake-drone.local", {10, 213, 0, 66});
            dotted.name = platform::dns::Name{"fake-drone.local"};
            send(fd_, message({dotted}));
            break;
          }
          case Noise::OtherName: send(fd_, message({a_record("other-drone.local", {10, 213, 0, 67})})); break;
          case Noise::OtherPort: send(other_fd_, message({a_record("fake-drone.local", {10, 213, 0, 68})})); break;
        }
      }
      if (answer_) send(fd_, good);
    }
  }

  int fd_ = -1;
  int other_fd_ = -1;
  std::vector<Noise> noise_;
  std::chrono::milliseconds delay_;
  bool answer_;
  std::function<void()> on_query_;
  Ipv4 answer_address_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The answer rules against the fake responder. The query goes out of the drone's end itself:
// a copy sent from the other end would arrive with a local source address, which the kernel
// drops, and only the looped-back copy of a query on the responder's own interface arrives.
void check_answer_rules(const char* drone) {
  Ipv4 from{};
  ::inet_pton(AF_INET, drone, from.data());
  auto query = *build_mdns_query("fake-drone.local");
  auto ask = [&](std::chrono::milliseconds wait) {
    return ops_testing::run_await(flasher_ops::drone::query_mdns_on_interface(from, query, "fake-drone.local", wait));
  };
  const std::vector<Noise> all_noise{Noise::Junk, Noise::Query, Noise::OneLabel, Noise::OtherName, Noise::OtherPort};
  {
    FakeResponder responder(drone, {}, 0ms);
    auto found = ask(1500ms);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(flasher_ops::drone::ipv4_text(found[0]), drone);
  }
  {
    FakeResponder responder(drone, all_noise, 0ms);
    auto found = ask(1500ms);
    ASSERT_EQ(found.size(), 1u) << "the answer after the other datagrams was not taken";
    EXPECT_EQ(flasher_ops::drone::ipv4_text(found[0]), drone);
  }
  {
    FakeResponder responder(drone, all_noise, 0ms, false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ask(400ms).empty()) << "a datagram that is not the answer counted";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms) << "the lookup stopped before its time was up";
  }
  {
    FakeResponder responder(drone, {}, 1200ms);
    EXPECT_TRUE(ask(400ms).empty()) << "an answer after the wait does not count";
  }
  // The answer arrives and the wait runs out while the run time's worker is busy, so the
  // receive's completion and the timer's both wait in the queue and run one after the other:
  // the second must find nothing left to do, and nothing may escape the worker.
  for (const int workers : {1, 2}) {
    asio::io_context context;
    auto occupy = [&context, workers] {
      std::this_thread::sleep_for(50ms);  // the lookup is waiting for its datagram by now
      for (int i = 0; i < workers; ++i) asio::post(context, [] { std::this_thread::sleep_for(700ms); });
    };
    FakeResponder responder(drone, {}, 0ms, true, occupy);
    auto lookup = flasher_ops::drone::query_mdns_on_interface(from, query, "fake-drone.local", 300ms);
    auto future = asio::co_spawn(asio::make_strand(context), std::move(lookup), asio::use_future);
    std::vector<std::thread> more;
    for (int i = 1; i < workers; ++i) more.emplace_back([&context] { context.run(); });
    context.run();
    for (auto& thread : more) thread.join();
    const auto found = future.get();
    EXPECT_LE(found.size(), 1u);
    for (const auto& address : found) EXPECT_EQ(flasher_ops::drone::ipv4_text(address), drone);
  }
}

// Runs this test again as PID 1 of fresh network, mount and PID namespaces: everything it
// starts ends with it, and its packets stay in a network of two veth ends.
TEST(MdnsNetns, ResolvesAPublishedNameAndProbesTheDroneAtItsAddress) {
  if (std::getenv(kChildEnv) == nullptr) {
    for (const char* tool : {"unshare", "ip", "avahi-daemon", "avahi-publish", "dbus-daemon"}) {
      if (!have(tool)) GTEST_SKIP() << tool << " is not installed (packages iproute2, avahi-daemon, avahi-utils, dbus)";
    }
    if (platform::testing::run_tool({"unshare", "--net", "--mount", "true"}).exit_code != 0) {
      GTEST_SKIP() << "network namespaces are not allowed here";
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    auto run = platform::testing::run_tool(
        {"env", std::string(kChildEnv) + "=1", "unshare", "--net", "--mount", "--pid", "--fork", "--kill-child",
         "--mount-proc", self, "--gtest_filter=MdnsNetns.*"});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    return;
  }

  // Inside: a private /run for the responder, loopback, and a veth pair on 10.213.0.0/24.
  platform::testing::TempDir dir("mdns");
  sh({"mount", "-t", "tmpfs", "tmpfs", "/run"});
  sh({"ip", "link", "set", "lo", "up"});
  // With no address but loopback, nothing is asked and nothing found.
  auto alone = ops_testing::run_await(flasher_ops::drone::resolve_mdns_host("velmora-e2e.local", 1500ms));
  EXPECT_TRUE(alone.empty());

  sh({"ip", "link", "add", "vmdns0", "type", "veth", "peer", "name", "vmdns1"});
  sh({"ip", "addr", "add", std::string(kInside) + "/24", "dev", "vmdns0"});
  sh({"ip", "addr", "add", std::string(kDrone) + "/24", "dev", "vmdns1"});
  sh({"ip", "link", "set", "vmdns0", "up"});
  sh({"ip", "link", "set", "vmdns1", "up"});

  const auto bus = dir / "bus";
  {
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path=" << bus.string() << "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    std::ofstream(dir / "avahi.conf") << "[server]\nhost-name=velmora-responder\nuse-ipv4=yes\nuse-ipv6=no\n"
                                         "allow-interfaces=vmdns1\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                                         "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
  }
  const std::vector<std::pair<std::string, std::string>> env{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + bus.string()}};
  // The bus prints its address once it listens; its socket file exists a moment earlier, when a
  // connection is still refused.
  platform::testing::BackgroundProcess dbus({"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork",
                                             "--nopidfile", "--print-address"},
                                            dir / "dbus.log");
  for (int i = 0; i < 1000 && dbus.log().find("unix:path=") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(dbus.log().find("unix:path="), std::string::npos) << dbus.log();
  platform::testing::BackgroundProcess avahi({"avahi-daemon", "-f", (dir / "avahi.conf").string(), "--no-drop-root",
                                              "--no-chroot", "--no-rlimits", "--no-proc-title"},
                                             dir / "avahi.log", env);
  for (int i = 0; i < 500 && avahi.log().find("Server startup complete") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(avahi.log().find("Server startup complete"), std::string::npos) << avahi.log();
  platform::testing::BackgroundProcess publish({"avahi-publish", "-a", "-R", "Velmora-E2E.local", kDrone},
                                               dir / "publish.log", env);
  for (int i = 0; i < 500 && publish.log().find("Established") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(publish.log().find("Established"), std::string::npos) << publish.log() << avahi.log();

  // The published name, asked for in lower case, is found at the drone's address.
  auto found = ops_testing::run_await(flasher_ops::drone::resolve_mdns_host("velmora-e2e.local", 1500ms));
  ASSERT_FALSE(found.empty()) << avahi.log();
  for (const auto& address : found) EXPECT_EQ(flasher_ops::drone::ipv4_text(address), kDrone);
  // A name nobody publishes waits out the answer time and finds nothing.
  EXPECT_TRUE(ops_testing::run_await(flasher_ops::drone::resolve_mdns_host("nobody-here.local", 300ms)).empty());

  // The daemon listens on the drone's address only, so the ".local" URL itself cannot reach it
  // (no name service resolves it here): the answer comes over the address mDNS found.
  httplib::Server daemon;
  daemon.Get("/healthz", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok\n", "text/plain"); });
  daemon.set_keep_alive_max_count(1);
  const int port = daemon.bind_to_any_port(kDrone);
  ASSERT_GT(port, 0);
  std::thread serving([&] { daemon.listen_after_bind(); });
  while (!daemon.is_running()) std::this_thread::sleep_for(1ms);
  const std::string url = "http://velmora-e2e.local:" + std::to_string(port);
  auto address = ops_testing::run_await(flasher_ops::drone::probe_drone(url, flasher_ops::drone::kSingleProbeLimit));
  auto listed = ops_testing::run_await(flasher_ops::drone::probe_drones({url, "http://nobody-here.local"}));
  daemon.stop();
  serving.join();
  EXPECT_EQ(address, kDrone);
  EXPECT_EQ(listed, (std::vector<std::string>{url}));

  check_answer_rules(kDrone);
}

}  // namespace
