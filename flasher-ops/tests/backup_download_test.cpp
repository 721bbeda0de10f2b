// A drone's backup fetched from fake daemons on loopback: what gets stored, every failure
// message, the body cap and time limit, and the in-flight set that keeps one drone to one
// backup at a time.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "backup_fixture.hpp"
#include "flasher_ops/backup/backup_download.hpp"
#include "flasher_ops/backup/store.hpp"
#include "platform_testing/loopback_server.hpp"
#include "support/ops_testing.hpp"

namespace {

using namespace flasher_ops::backup;
using platform::testing::LoopbackServer;
using platform::testing::RawServer;

constexpr const char* kDocument =
    R"({"format":1,"created":"2026-12-01T10:00:00Z","hostname":"hawk","card":{"fightMode":false},"tailscale":{"state":"x"}})";

class BackupDownload : public backup_test::BackupStoreTest {
 protected:
  platform::Result<BackupSummary> backup(const std::string& url, BackupFetchLimits limits = {}) {
    return ops_testing::run_await(backup_drone(url, dir_, in_flight_, limits));
  }
  std::size_t stored_files() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir_, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      ++n;
    }
    return n;
  }
  InFlight in_flight_;
};

TEST_F(BackupDownload, StoresTheDocumentByteForByteOwnerOnly) {
  LoopbackServer drone;
  std::string path_seen;
  drone->Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    path_seen = req.path;
    res.set_content(kDocument, "application/json");
  });
  drone.start();
  auto stored = backup(drone.url(""));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(path_seen, "/api/backup");
  EXPECT_EQ(stored->hostname, "hawk");
  const auto file = dir_ / (stored->id + ".json");
  EXPECT_EQ(read_file(file), kDocument);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(in_flight_.empty());

  // A URL that ends in a slash is a different drone text and asks for a doubled slash.
  auto again = backup(drone.url("/"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(path_seen, "//api/backup");
}

TEST_F(BackupDownload, FailuresAreWordedAndStoreNothing) {
  LoopbackServer drone;
  drone->Get("/missing/api/backup", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  drone->Get("/busy/api/backup", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  drone->Get("/broken/api/backup", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  drone->Get("/text/api/backup", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>not a backup</html>", "text/html");
  });
  drone->Get("/cut-json/api/backup", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"format":1,"created":"2026-12-01T10:00:00Z","hostname":"ha)", "application/json");
  });
  drone.start();
  RawServer cut([](int fd) {
    platform::testing::read_request_head(fd);
    platform::testing::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n{\"format\":1,");
  });
  RawServer endless([](int fd) {
    platform::testing::read_request_head(fd);
    platform::testing::write_endless_answer(fd);
  });
  // Nothing listens on the port of a server that has just gone.
  int closed_port = 0;
  {
    LoopbackServer gone;
    gone.start();
    closed_port = gone.port();
  }
  const std::string closed = fmt::format("http://127.0.0.1:{}", closed_port);

  struct Case {
    std::string url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {drone.url("/missing"), "This drone's velmorad can't make backups — update velmorad on the drone first"},
      {drone.url("/busy"), "The drone refused the backup (HTTP 503)"},
      {drone.url("/broken"), "The drone refused the backup (HTTP 500)"},
      {drone.url("/text"), "This isn't an Velmora backup"},
      {drone.url("/cut-json"), "This isn't an Velmora backup"},
      {cut.url(""), "The drone stopped answering mid-backup — try again"},
      {endless.url(""), "The drone sent more than 8 MiB — this isn't an Velmora backup"},
      {closed, "Couldn't reach " + closed + " — check the drone is powered on and on your tailnet"},
      {"not a url", "Couldn't reach not a url — check the drone is powered on and on your tailnet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto stored = backup(c.url);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), c.message);
    EXPECT_FALSE(in_flight_.contains(c.url)) << "a failure never leaves the drone in flight";
  }
  EXPECT_EQ(stored_files(), 0u);
}

TEST_F(BackupDownload, AFailedBackupKeepsTheOlderGoodOne) {
  LoopbackServer drone;
  std::atomic<bool> good{true};
  drone->Get("/api/backup", [&](const httplib::Request&, httplib::Response& res) {
    if (good) res.set_content(kDocument, "application/json");
    else res.set_content(R"({"format":2,"created":"2026-12-02T10:00:00Z","hostname":"hawk"})", "application/json");
  });
  drone.start();
  auto first = backup(drone.url(""));
  ASSERT_TRUE(first) << first.error();
  good = false;
  auto second = backup(drone.url(""));
  ASSERT_FALSE(second);
  EXPECT_EQ(read_file(dir_ / (first->id + ".json")), kDocument);
  EXPECT_EQ(stored_files(), 1u);
}

TEST_F(BackupDownload, ASlowDroneEndsAtTheTimeLimit) {
  LoopbackServer drone;
  drone->Get("/api/backup", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("{", 1);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      sink.write(" ", 1);  // a byte now and then keeps the line from going silent
      return offset < 200;
    });
  });
  drone.start();
  BackupFetchLimits limits;
  limits.time_limit = std::chrono::milliseconds(500);
  const auto start = std::chrono::steady_clock::now();
  auto stored = backup(drone.url(""), limits);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "The drone stopped answering mid-backup — try again");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(BackupDownload, OneDroneIsBackedUpOnceAtATime) {
  LoopbackServer drone;
  std::atomic<bool> release{false};
  std::atomic<int> requests{0};
  drone->Get("/api/backup", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.set_content(kDocument, "application/json");
  });
  drone.start();
  const std::string url = drone.url("");

  asio::io_context context;
  auto first = asio::co_spawn(context, backup_drone(url, dir_, in_flight_), asio::use_future);
  std::thread runner([&] { context.run(); });
  while (requests == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(in_flight_.contains(url));
  auto second = ops_testing::run_await(backup_drone(url, dir_, in_flight_));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "This drone is already being backed up — wait for it to finish");
  EXPECT_EQ(requests, 1) << "the refused call sends nothing";
  release = true;
  runner.join();
  auto done = first.get();
  EXPECT_TRUE(done) << done.error();
  EXPECT_TRUE(in_flight_.empty());
  EXPECT_TRUE(backup(url)) << "once the first has ended, a new backup proceeds";
}

// A backup comes from the drone asked: a redirect to another host is not followed.
TEST_F(BackupDownload, ARedirectToAnotherHostIsNotFollowed) {
  LoopbackServer other;
  std::atomic<int> other_hits{0};
  other->Get("/api/backup", [&](const httplib::Request&, httplib::Response& res) {
    ++other_hits;
    res.set_content(kDocument, "application/json");
  });
  other.start();
  LoopbackServer drone;
  drone->Get("/api/backup", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", other.url("/api/backup"));
  });
  drone.start();
  auto stored = backup(drone.url(""));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "The drone refused the backup (HTTP 302)");
  EXPECT_EQ(other_hits.load(), 0);
  EXPECT_EQ(stored_files(), 0u);
}

TEST(InFlightGuard, ReleasesExactlyOnceAlsoWhenMoved) {
  InFlight set;
  {
    auto guard = in_flight_begin(set, "http://hawk");
    ASSERT_TRUE(guard);
    EXPECT_FALSE(in_flight_begin(set, "http://hawk"));
    EXPECT_TRUE(in_flight_begin(set, "http://hawk/")) << "no normalisation of the URL";
    std::optional<InFlightGuard> moved(std::move(*guard));
    guard.reset();
    EXPECT_TRUE(set.contains("http://hawk")) << "the moved-from guard releases nothing";
  }
  EXPECT_TRUE(set.empty());
}

}  // namespace
