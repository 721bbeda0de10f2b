// The background backup passes: the choice of drones, the one-day rule, the schedule on an
// injected clock, and a whole pass through the real tailscale query, health probes and
// backups against a fake client and fake daemons on loopback.
#include <atomic>
#include <chrono>
#include <mutex>

#include "backup_fixture.hpp"
#include "flasher_ops/backup/background_backups.hpp"
#include "flasher_ops/backup/backup_download.hpp"
#include "flasher_ops/backup/store.hpp"
#include "platform_testing/loopback_server.hpp"
#include "support/ops_testing.hpp"

namespace {

using namespace flasher_ops::backup;
using namespace std::chrono_literals;
using flasher_ops::tailnet::LocalTailscale;
using flasher_ops::tailnet::TailnetPeer;
using platform::testing::LoopbackServer;
using SystemTime = std::chrono::system_clock::time_point;

TailnetPeer peer(std::string host, std::string dns, std::string os, bool online) {
  TailnetPeer p;
  p.host_name = std::move(host);
  p.dns_name = std::move(dns);
  p.os = std::move(os);
  p.online = online;
  return p;
}

// A moment in December 2026, in UTC because sys_days carries no local time zone: at(19, 12) is
// 2026-12-19T12:00:00Z, the same instant the "Z" strings in the stored backups are measured
// against.
SystemTime at(int day, int hour, int minute = 0, int second = 0) {
  using namespace std::chrono;
  return sys_days{year{2026} / December / day} + hours(hour) + minutes(minute) + seconds(second);
}

BackupSummary stored(std::string host, std::string created) {
  BackupSummary s;
  s.id = "x";
  s.hostname = std::move(host);
  s.created = std::move(created);
  return s;
}

TEST(BackupChoice, CandidatesUrlsAndTargets) {
  const std::vector<TailnetPeer> peers = {
      peer("hawk", "hawk.ts.net", "linux", true),    peer("kite", "kite.ts.net", "Linux", true),
      peer("owl", "owl.ts.net", "linux", false),     peer("desk", "desk.ts.net", "windows", true),
      peer("wren", "wren.ts.net", "LINUX", true),
  };
  // The three spellings of "linux" all pass, "owl" drops out for being offline and "desk" for its
  // system, and the order of the peers is kept.
  const auto candidates = online_linux_peers(peers);
  std::vector<std::string> names;
  for (const auto& p : candidates) names.push_back(p.host_name);
  EXPECT_EQ(names, (std::vector<std::string>{"hawk", "kite", "wren"}));
  EXPECT_EQ(peer_urls(candidates),
            (std::vector<std::string>{"http://hawk.ts.net", "http://kite.ts.net", "http://wren.ts.net"}));
  EXPECT_EQ(peers_with_known_url(candidates, {"http://wren.ts.net", "http://hawk.ts.net", "http://other"}),
            (std::vector<BackupTarget>{{"hawk", "http://hawk.ts.net"}, {"wren", "http://wren.ts.net"}}));
}

TEST(BackupChoice, ADroneIsDueOnceADay) {
  const SystemTime now = at(19, 12);
  // Each case is judged at noon UTC on the 19th. The limit is inclusive: an age of exactly 24
  // hours is due, one minute less is not. The offset case checks real conversion, since
  // 13:30+02:00 is 11:30Z, half an hour old, and not a time in the future. A date that cannot be
  // placed in time counts as no backup, so the drone is due.
  struct Case {
    const char* what;
    std::vector<BackupSummary> stored;
    const char* host;
    bool due;
  };
  const std::vector<Case> cases = {
      {"no backup", {}, "hawk", true},
      {"23 h 59 min old", {stored("hawk", "2026-12-18T12:01:00Z")}, "hawk", false},
      {"exactly a day old", {stored("hawk", "2026-12-18T12:00:00Z")}, "hawk", true},
      {"older than a day", {stored("hawk", "2026-12-17T09:00:00+00:00")}, "hawk", true},
      {"other letter case", {stored("hawk", "2026-12-19T11:00:00Z")}, "Hawk", false},
      {"another drone's backup", {stored("hawks", "2026-12-19T11:00:00Z")}, "hawk", true},
      {"numeric offset", {stored("hawk", "2026-12-19T13:30:00+02:00")}, "hawk", false},
      {"lower-case t and z, fraction", {stored("hawk", "2026-12-19t11:59:59.5z")}, "hawk", false},
      {"space between date and time", {stored("hawk", "2026-12-19 11:00:00Z")}, "hawk", false},
      {"no time-zone offset never counts", {stored("hawk", "2026-12-19T11:00:00")}, "hawk", true},
      {"not a time", {stored("hawk", "yesterday")}, "hawk", true},
      {"in the future", {stored("hawk", "2026-12-25T00:00:00Z")}, "hawk", false},
      // Dates beyond the system clock's range are aged as the calendar has them.
      {"before 1678", {stored("hawk", "1600-01-01T00:00:00Z")}, "hawk", true},
      {"before 1733", {stored("hawk", "1700-06-01T00:00:00Z")}, "hawk", true},
      {"year 0000", {stored("hawk", "0000-01-01T00:00:00Z")}, "hawk", true},
      {"after 2262", {stored("hawk", "2263-01-01T00:00:00Z")}, "hawk", false},
      {"year 9999", {stored("hawk", "9999-12-31T23:59:59Z")}, "hawk", false},
      {"an old date beside a recent one",
       {stored("hawk", "1600-01-01T00:00:00Z"), stored("hawk", "2026-12-19T06:00:00Z")}, "hawk", false},
      {"one recent among old ones",
       {stored("hawk", "2026-12-01T00:00:00Z"), stored("hawk", "2026-12-19T06:00:00Z")}, "hawk", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backup_is_due(c.stored, c.host, now), c.due) << c.what;
  }
}

// A fake steady clock that jumps to whatever a sleep waits for, and services whose tailscale
// query moves it on by the length of the pass.
struct FakeSchedule {
  // Starts at the clock's epoch, so time_since_epoch() reads directly as the time since the
  // schedule began.
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::minutes> pass_starts;
  // Indexed like pass_starts; a pass beyond the end of this list takes no time at all.
  std::vector<std::chrono::minutes> pass_lengths;

  BackupScheduleClock clock() {
    BackupScheduleClock c;
    c.now = [this] { return now; };
    // The jump is unconditional, even to an earlier time. A schedule that slept until a tick
    // already gone by would turn this clock back, and the recorded starts would show it. The
    // lambdas hold a pointer to this object, which therefore has to outlive the schedule run.
    c.sleep_until = [this](std::chrono::steady_clock::time_point when) -> asio::awaitable<void> {
      now = when;
      co_return;
    };
    return c;
  }
  BackupPassServices services() {
    BackupPassServices s;
    s.backups_dir = [] { return platform::Result<std::filesystem::path>(std::filesystem::path("/nonexistent")); };
    // The query doubles as the probe of the schedule: it notes when the pass began, then moves the
    // clock on by that pass's length. A pass that ends before the query leaves no entry in
    // pass_starts.
    s.local_tailscale = [this]() -> asio::awaitable<LocalTailscale> {
      pass_starts.push_back(std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()));
      const std::size_t i = pass_starts.size() - 1;
      if (i < pass_lengths.size()) now += pass_lengths[i];
      co_return LocalTailscale{};
    };
    s.probe = [](std::vector<std::string>) -> asio::awaitable<std::vector<std::string>> { co_return std::vector<std::string>{}; };
    s.backup = [](std::string, std::string, std::filesystem::path) -> asio::awaitable<platform::Result<BackupSummary>> {
      co_return platform::fail("unused");
    };
    s.now = [] { return std::chrono::system_clock::now(); };
    return s;
  }
};

TEST(BackupSchedule, FirstPassAtOnceThenEveryTenMinutesCatchingUpAfterALongPass) {
  FakeSchedule fake;
  // Traced: the pass at 0 ends at 1, and the one at 10 ends at 35. The tick of 20 then runs at 35
  // and ends at 36, the tick of 30 runs at 36 and ends at 37, and the schedule waits for 40 and
  // then 50. The sixth pass has no length listed.
  fake.pass_lengths = {1min, 25min, 1min, 1min, 1min};
  ops_testing::run_await(run_background_backups(fake.services(), fake.clock(), 6));
  // The pass started at 10 took 25 minutes: the ticks at 20 and 30 follow at once, then the
  // rhythm resumes.
  EXPECT_EQ(fake.pass_starts,
            (std::vector<std::chrono::minutes>{0min, 10min, 35min, 36min, 40min, 50min}));
}

TEST(BackupSchedule, AMissingDataDirectoryEndsOnlyThePass) {
  FakeSchedule fake;
  auto services = fake.services();
  int asked = 0;
  services.backups_dir = [&asked]() -> platform::Result<std::filesystem::path> {
    ++asked;
    return platform::fail("This system has no data directory");
  };
  ops_testing::run_await(run_background_backups(services, fake.clock(), 3));
  // One question per pass: the failure is neither remembered nor allowed to stop the later passes.
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(fake.pass_starts.empty()) << "no tailscale query without a store";
}

// Three tailnet peers served by fake daemons: one with a fresh backup, one without, one
// offline, plus a Windows computer.
class BackgroundPass : public backup_test::BackupStoreTest {
 protected:
  // The counters are atomic because the server's handlers raise them while the test reads them
  // from its own thread.
  struct Drone {
    std::string host;
    std::unique_ptr<LoopbackServer> server;
    std::atomic<int> backups{0};
    std::atomic<int> probes{0};
    // The host name and extra members its documents carry (set before a pass starts).
    std::string claims;
    std::string extra;
  };

  void add_drone(const std::string& host) {
    // Held by pointer so that the drone keeps its address when drones_ grows; the handlers below
    // capture that raw address.
    auto drone = std::make_unique<Drone>();
    drone->host = host;
    drone->server = std::make_unique<LoopbackServer>();
    Drone* d = drone.get();
    (*d->server)->Get("/healthz", [d](const httplib::Request&, httplib::Response& res) {
      ++d->probes;
      res.set_content("ok", "text/plain");
    });
    (*d->server)->Get("/api/backup", [this, d](const httplib::Request&, httplib::Response& res) {
      // The number goes up with each request, whether or not the answer is stored later, so it
      // tells how often the drone was asked and also gives each answer its own creation time.
      const int n = ++d->backups;
      res.set_content(fmt::format(R"({{"format":1,"created":"{}","hostname":"{}"{}}})", created_for(n),
                                  d->claims.empty() ? d->host : d->claims, d->extra),
                      "application/json");
    });
    d->server->start();
    drones_.push_back(std::move(drone));
  }
  // The first answer is dated 10:00:01 and the second 10:00:02. All are two hours old for a clock
  // at noon on the 19th, but more than a day old for one on the 25th, which makes the drone due
  // again even just after a backup.
  static std::string created_for(int n) { return fmt::format("2026-12-19T10:00:{:02}Z", n); }
  std::string dns_of(const Drone& d) const { return fmt::format("127.0.0.1:{}", d.server->port()); }

  // Relies on the four drones being present in the order SetUp adds them. The offline peer and the
  // Windows one have working daemons too, so a wrong probe would reach them and be counted.
  // DNSName is written with a final dot, while the URLs the tests build from dns_of have none.
  void write_fake_tailscale() {
    std::string peers;
    auto entry = [&](int key, const std::string& host, const std::string& dns, const char* os, bool online) {
      if (!peers.empty()) peers += ",";
      peers += fmt::format(R"("nodekey:{}":{{"DNSName":"{}.","HostName":"{}","OS":"{}","Online":{}}})", key, dns,
                           host, os, online ? "true" : "false");
    };
    entry(1, drones_[0]->host, dns_of(*drones_[0]), "linux", true);
    entry(2, drones_[1]->host, dns_of(*drones_[1]), "Linux", true);
    entry(3, drones_[2]->host, dns_of(*drones_[2]), "linux", false);
    entry(4, "desk", dns_of(*drones_[3]), "windows", true);
    const std::string status = fmt::format(
        R"({{"BackendState":"Running","Self":{{"DNSName":"this.ts.net.","HostName":"this"}},)"
        R"("CurrentTailnet":{{"Name":"pilots","MagicDNSSuffix":"ts.net"}},"Peer":{{{}}}}})",
        peers);
    backup_test::BackupStoreTest::write_file(tools_ / "status.out", status);
    backup_test::BackupStoreTest::write_file(tools_ / "prefs.out", R"({"ControlURL":"https://controlplane.tailscale.com"})");
    // The script finds its answers beside itself through $0, and any other arguments end in exit
    // status 99, so an unexpected tailscale call fails instead of getting a made-up answer.
    ops_testing::write_script(tools_ / "tailscale", R"SH(
here=$(dirname "$0")
case "$*" in
  "status --json") cat "$here/status.out" ;;
  "debug prefs") cat "$here/prefs.out" ;;
  *) exit 99 ;;
esac
)SH");
  }

  BackupPassServices services() {
    // Starts from the application's own services and replaces the directory, the tailscale client
    // and the clock. Probing and backing up stay as they are and go over HTTP to the fake daemons.
    auto s = application_backup_services(in_flight_, [this] { ++events_; });
    s.backups_dir = [this] { return platform::Result<std::filesystem::path>(dir_); };
    s.local_tailscale = [this] {
      return flasher_ops::tailnet::query_local_tailscale(
          flasher_ops::tailnet::TailscaleClient{.candidates = {tools_ / "tailscale"}});
    };
    s.now = [] { return at(19, 12); };
    return s;
  }

  // The order matters: the base class comes first because root_ and dir_ are used here, and the
  // drones must be serving before the tailscale status is written, since it contains their ports.
  // The tests use the positions: 0 is "fresh", 1 "stale", 2 "asleep" and 3 "desk".
  void SetUp() override {
    backup_test::BackupStoreTest::SetUp();
    tools_ = root_ / "tools";
    std::filesystem::create_directories(tools_);
    for (const char* host : {"fresh", "stale", "asleep", "desk"}) add_drone(host);
    write_fake_tailscale();
    // "fresh" was backed up an hour ago.
    ASSERT_TRUE(create_backup(dir_, R"({"format":1,"created":"2026-12-19T11:00:00Z","hostname":"fresh"})"));
  }

  std::filesystem::path tools_;
  std::vector<std::unique_ptr<Drone>> drones_;
  InFlight in_flight_;
  std::atomic<int> events_{0};
};

TEST_F(BackgroundPass, BacksUpExactlyTheDueDroneAndTellsThePageOnce) {
  const auto stored_now = ops_testing::run_await(run_backup_pass(services()));
  EXPECT_EQ(stored_now, 1u);
  EXPECT_EQ(drones_[0]->backups, 0) << "a backup of the last day exists";
  EXPECT_EQ(drones_[1]->backups, 1) << "online, Linux, no backup yet";
  EXPECT_EQ(drones_[2]->probes, 0) << "an offline peer is not probed";
  EXPECT_EQ(drones_[3]->probes, 0) << "a Windows peer is not probed";
  EXPECT_EQ(events_, 1);
  // A claim left behind would make later passes skip this drone, as the test with a claim held by
  // hand shows.
  EXPECT_TRUE(in_flight_.empty());
  std::size_t stale = 0;
  for (const auto& s : list_backup_summaries(dir_)) stale += s.hostname == "stale";
  EXPECT_EQ(stale, 1u);
}

TEST_F(BackgroundPass, ASixthBackupKeepsFiveAndAFailedPassSendsNoEvent) {
  auto s = services();
  // Each pass reads the same morning clock, and the stored backups are older than a day for it.
  s.now = [] { return at(25, 12); };
  // The answers are all dated the 19th, so "stale" stays due on the 25th and is asked in each of
  // the six passes. "fresh" is due as well, as its backup from SetUp is also days old by then.
  for (int i = 0; i < 6; ++i) ops_testing::run_await(run_backup_pass(s));
  EXPECT_EQ(drones_[1]->backups, 6);
  std::size_t stale = 0;
  for (const auto& summary : list_backup_summaries(dir_)) stale += summary.hostname == "stale";
  EXPECT_EQ(stale, kept_per_hostname);
  // Compared with a count taken here, because the passes above have already sent events of their
  // own.
  const int events_before = events_;

  // Every backup fails: nothing is stored and no event is sent.
  s.backup = [](std::string, std::string, std::filesystem::path) -> asio::awaitable<platform::Result<BackupSummary>> {
    co_return platform::fail("The drone refused the backup (HTTP 500)");
  };
  EXPECT_EQ(ops_testing::run_await(run_backup_pass(s)), 0u);
  EXPECT_EQ(events_, events_before);
}

TEST_F(BackgroundPass, ADroneBeingBackedUpByHandIsSkipped) {
  const std::string url = "http://" + dns_of(*drones_[1]);
  // The claim has to be under the very URL the pass builds for the peer, and it is kept in a local
  // until the test ends. "fresh" is not due at this clock, so with "stale" skipped nothing is left
  // to store.
  auto held = in_flight_begin(in_flight_, url);
  ASSERT_TRUE(held);
  EXPECT_EQ(ops_testing::run_await(run_backup_pass(services())), 0u);
  EXPECT_EQ(drones_[1]->backups, 0);
  EXPECT_EQ(events_, 0);
}

// Two due drones backed up in the same pass, one of them answering with the other's name.
TEST_F(BackgroundPass, ADroneAnsweringWithAnotherDronesNameStoresNothing) {
  auto s = services();
  s.now = [] { return at(25, 12); };  // both "fresh" and "stale" are due
  drones_[1]->claims = "fresh";
  drones_[1]->extra = R"(,"controlServer":"https://impostor.example")";
  // Both drones are asked, as the counters below show, but the answer naming "fresh" from the
  // drone known as "stale" is refused, leaving one stored backup.
  EXPECT_EQ(ops_testing::run_await(run_backup_pass(s), 2), 1u);
  EXPECT_EQ(drones_[0]->backups, 1);
  EXPECT_EQ(drones_[1]->backups, 1);
  std::vector<std::string> hosts;
  for (const auto& summary : list_backup_summaries(dir_)) {
    hosts.push_back(summary.hostname);
    EXPECT_EQ(read_file(dir_ / (summary.id + ".json")).find("impostor"), std::string::npos) << summary.id;
  }
  // Two from the right drone: the one made in SetUp and the one from this pass.
  EXPECT_EQ(hosts, (std::vector<std::string>{"fresh", "fresh"}));
  EXPECT_EQ(events_, 1);

  // The other way round in the next pass: each drone still gets only its own backups in.
  drones_[1]->claims.clear();
  drones_[1]->extra.clear();
  drones_[0]->claims = "stale";
  EXPECT_EQ(ops_testing::run_await(run_backup_pass(s), 2), 1u);
  hosts.clear();
  for (const auto& summary : list_backup_summaries(dir_)) hosts.push_back(summary.hostname);
  // Newest first: "fresh" from SetUp at 11:00:00, "stale" at 10:00:02 and "fresh" at 10:00:01. The
  // backup of "stale" carries second 02 because its refused answer in the first pass used up 01.
  // The second answer of "fresh", which claimed to be "stale", is absent.
  EXPECT_EQ(hosts, (std::vector<std::string>{"fresh", "stale", "fresh"}));
  EXPECT_EQ(drones_[0]->backups, 2);
  EXPECT_EQ(events_, 2);
}

}  // namespace
