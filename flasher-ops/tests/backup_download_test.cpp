// A drone's backup fetched from fake daemons on loopback: what gets stored, every failure
// message, the body cap and time limit, and the in-flight set that keeps one drone to one
// backup at a time.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "backup_fixture.hpp"
#include "flasher_ops/backup/backup_download.hpp"
#include "flasher_ops/backup/store.hpp"
#include "flasher_ops/gather/gather.hpp"
#include "platform_testing/loopback_server.hpp"
#include "support/ops_testing.hpp"

namespace {

using namespace flasher_ops::backup;
using platform::testing::LoopbackServer;
using platform::testing::RawServer;

// The hostname must stay "hawk": the fixture's backup() asks for that name, and the kite tests
// rely on this same text being turned down when the name asked for is "kite".
constexpr const char* kDocument =
    R"({"format":1,"created":"2026-12-01T10:00:00Z","hostname":"hawk","card":{"fightMode":false},"tailscale":{"state":"x"}})";

// The tests go through backup() where one call at a time is enough. Those that need two fetches at
// once, or another expected name, call backup_drone or backup_device themselves with the same dir_
// and in_flight_.
class BackupDownload : public backup_test::BackupStoreTest {
 protected:
  // Blocks until the coroutine has ended and hands back its result, so on return the URL should be
  // out of in_flight_ again whether the fetch succeeded or failed.
  platform::Result<BackupSummary> backup(const std::string& url, BackupFetchLimits limits = {}) {
    return ops_testing::run_await(backup_drone(url, "hawk", dir_, in_flight_, limits));
  }
  // Counts every directory entry, whatever its name, so a leftover partial file would show up as
  // well as a finished backup.
  std::size_t stored_files() const {
    std::size_t n = 0;
    std::error_code ec;
    // With the error_code overloads a directory that does not exist yet gives the end iterator
    // instead of throwing, so a test in which nothing was ever stored reads 0. An error while
    // advancing ends the loop too.
    for (auto it = std::filesystem::directory_iterator(dir_, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      ++n;
    }
    return n;
  }
  // Shared by the calls of one test and keyed by the URL text as given. It has to outlive any
  // coroutine started with it.
  InFlight in_flight_;
};

TEST_F(BackupDownload, StoresTheDocumentByteForByteOwnerOnly) {
  LoopbackServer drone;
  std::string path_seen;
  // The pattern matches any path, so an unexpected one is recorded and shown by the path check
  // below instead of ending in a 404.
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
  // The mask drops the file type bits from st_mode and leaves the permissions: 0600 is read and
  // write for the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(in_flight_.empty());

  // A URL that ends in a slash is a different drone text and asks for a doubled slash.
  auto again = backup(drone.url("/"));
  // This is the same document a second time, so storing contents that are already there has to
  // succeed as well.
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(path_seen, "//api/backup");
}

TEST_F(BackupDownload, FailuresAreWordedAndStoreNothing) {
  LoopbackServer drone;
  // One server plays several drones: "/api/backup" is appended to the drone's URL, so
  // url("/missing") asks for /missing/api/backup and lands in this handler.
  drone->Get("/missing/api/backup", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  drone->Get("/busy/api/backup", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  drone->Get("/broken/api/backup", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  drone->Get("/text/api/backup", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>not a backup</html>", "text/html");
  });
  drone->Get("/cut-json/api/backup", [](const httplib::Request&, httplib::Response& res) {
    // The HTTP answer is complete, as its length is that of the shortened text; just the JSON
    // breaks off inside a string. That sets it apart from the server named cut below, where the
    // transfer itself ends early.
    res.set_content(R"({"format":1,"created":"2026-12-01T10:00:00Z","hostname":"ha)", "application/json");
  });
  drone.start();
  RawServer cut([](int fd) {
    platform::testing::read_request_head(fd);
    // 5000 bytes are promised and 12 sent, so the client sees the body end short and must report a
    // broken transfer, not a bad document.
    platform::testing::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n{\"format\":1,");
  });
  RawServer endless([](int fd) {
    platform::testing::read_request_head(fd);
    platform::testing::write_endless_answer(fd);
  });
  // Refusals whose bodies stall or would never end: only the status counts.
  const auto refusing = [](std::string head) {
    // The handler keeps its own copy of head, because it runs long after this call's parameter is
    // gone.
    return [head](int fd) {
      platform::testing::read_request_head(fd);
      platform::testing::write_all(fd, head + "{\"partial\":");
      // A hang-up by the client makes the socket readable, which ends the wait. The 10 seconds are
      // longer than the 3 second limit set below, so a client that waited for the body would run
      // into its own limit first and give the mid-backup message instead of the status.
      pollfd closed{.fd = fd, .events = POLLIN, .revents = 0};
      ::poll(&closed, 1, 10000);  // until the client hangs up
    };
  };
  // 1000 bytes are announced and the 11 of the partial JSON arrive.
  RawServer stalled_500(refusing("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1000\r\n\r\n"));
  // The chunk size is hexadecimal: 20 announces 32 bytes, of which 11 come, so not even the first
  // chunk is completed.
  RawServer stalled_404(refusing("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n"));
  // The announced length is far above the 8 MiB cap, so this case also shows that the status is
  // reported ahead of the size.
  RawServer huge_503(refusing("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 1000000000\r\n\r\n"));
  RawServer endless_502([](int fd) {
    platform::testing::read_request_head(fd);
    // With neither a length nor chunks the body runs until the connection closes, so the client
    // cannot tell from the head how much will follow.
    platform::testing::write_all(fd, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
    const std::string piece(64 << 10, '0');
    // 4096 pieces of 64 KiB make 256 MiB, far beyond the cap, yet the loop still ends if the
    // client keeps reading.
    for (int i = 0; i < 4096; ++i) {
      // The client is expected to hang up midway. MSG_NOSIGNAL turns the resulting SIGPIPE, which
      // would kill the test program, into an error return that ends the handler.
      if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) return;
    }
  });
  // Nothing listens on the port of a server that has just gone.
  int closed_port = 0;
  {
    // The inner scope destroys the server before the cases run; just its port number is kept, so a
    // connection there should be refused.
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
      {stalled_500.url(""), "The drone refused the backup (HTTP 500)"},
      {stalled_404.url(""), "This drone's velmorad can't make backups — update velmorad on the drone first"},
      {huge_503.url(""), "The drone refused the backup (HTTP 503)"},
      {endless_502.url(""), "The drone refused the backup (HTTP 502)"},
      {closed, "Couldn't reach " + closed + " — check the drone is powered on and on your tailnet"},
      {"not a url", "Couldn't reach not a url — check the drone is powered on and on your tailnet"},
  };
  // A stalled body would hold a run for this long before it failed.
  BackupFetchLimits limits;
  limits.time_limit = std::chrono::seconds(3);
  // The cases share one in_flight_ and one directory, so a URL left behind shows up in its own
  // round, and a stray file in the count after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto stored = backup(c.url, limits);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), c.message);
    EXPECT_FALSE(in_flight_.contains(c.url)) << "a failure never leaves the drone in flight";
  }
  EXPECT_EQ(stored_files(), 0u);
}

TEST_F(BackupDownload, AFailedBackupKeepsTheOlderGoodOne) {
  LoopbackServer drone;
  // Atomic because the handler reads it on the server's side while the test changes it between the
  // two fetches.
  std::atomic<bool> good{true};
  drone->Get("/api/backup", [&](const httplib::Request&, httplib::Response& res) {
    // The second answer is sound JSON with a later date, and differs in what matters by its format
    // 2, so it is refused for its content after a complete transfer.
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
  // One entry means that the refused fetch neither replaced the first file nor left anything
  // beside it.
  EXPECT_EQ(stored_files(), 1u);
}

TEST_F(BackupDownload, ASlowDroneEndsAtTheTimeLimit) {
  LoopbackServer drone;
  drone->Get("/api/backup", [](const httplib::Request&, httplib::Response& res) {
    // The offset is the number of bytes sent so far. The first call sends the opening brace, and
    // later ones add one space per 100 ms until the offset reaches 200, so left alone the answer
    // would go on for about 20 seconds.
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
  // Roughly five spaces arrive within 500 ms. As the gaps between them are short, a limit on
  // silence alone would not end this fetch; the limit has to cover the whole of it.
  limits.time_limit = std::chrono::milliseconds(500);
  const auto start = std::chrono::steady_clock::now();
  auto stored = backup(drone.url(""), limits);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "The drone stopped answering mid-backup — try again");
  // The bound is loose enough for a slow machine but well below the 20 seconds the drone would
  // take, so it still tells a cut-off fetch from one that ran to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(BackupDownload, OneDroneIsBackedUpOnceAtATime) {
  LoopbackServer drone;
  std::atomic<bool> release{false};
  std::atomic<int> requests{0};
  drone->Get("/api/backup", [&](const httplib::Request&, httplib::Response& res) {
    // Counted before the wait, so the test can see that the first request has arrived while its
    // answer is still held back.
    ++requests;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.set_content(kDocument, "application/json");
  });
  drone.start();
  const std::string url = drone.url("");

  asio::io_context context;
  // Nothing runs until the context does. The future keeps the result for the test thread to
  // collect after the runner has ended.
  auto first = asio::co_spawn(context, backup_drone(url, "hawk", dir_, in_flight_), asio::use_future);
  std::thread runner([&] { context.run(); });
  while (requests == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The request has reached the server by now, so the first call must already have entered its
  // URL: the entry is made before anything is sent.
  EXPECT_TRUE(in_flight_.contains(url));
  // Runs while release is still false. Had this call sent a request, the handler would have held
  // it as well, and the count below would be 2.
  auto second = ops_testing::run_await(backup_drone(url, "hawk", dir_, in_flight_));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "This drone is already being backed up — wait for it to finish");
  EXPECT_EQ(requests, 1) << "the refused call sends nothing";
  // This must come before the join: the runner returns once the first backup is finished, and that
  // waits for the handler.
  release = true;
  runner.join();
  auto done = first.get();
  EXPECT_TRUE(done) << done.error();
  EXPECT_TRUE(in_flight_.empty());
  EXPECT_TRUE(backup(url)) << "once the first has ended, a new backup proceeds";
}

// Two drones on loopback answering at the same time; the second hands in documents that name
// the first.
TEST_F(BackupDownload, ADroneCanOnlyStoreItsOwnBackup) {
  const std::string hawk_document = kDocument;
  std::atomic<int> waiting{0};
  // Makes a handler that fetches its text anew for each request. It holds document by value, since
  // the parameter is gone when requests come in, and waiting by reference, so that both servers
  // count together.
  const auto answering = [&](std::function<std::string()> document) {
    return [&waiting, document](const httplib::Request&, httplib::Response& res) {
      // Both requests are in flight before either answers.
      ++waiting;
      // The wait is bounded at 500 rounds of 2 ms, about a second, so a request whose partner
      // never arrives is still answered and the test fails on its checks instead of hanging.
      for (int i = 0; i < 500 && waiting < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      res.set_content(document(), "application/json");
    };
  };
  // The kite handler reads this through a reference when it answers, so assigning a new text
  // changes what the next request gets. It may be changed only between requests.
  std::string impostor_says = kDocument;
  LoopbackServer hawk, kite;
  hawk->Get("/api/backup", answering([&] { return hawk_document; }));
  kite->Get("/api/backup", answering([&] { return impostor_says; }));
  hawk.start();
  kite.start();

  std::vector<asio::awaitable<platform::Result<BackupSummary>>> both;
  both.push_back(backup_drone(hawk.url(""), "hawk", dir_, in_flight_));
  both.push_back(backup_drone(kite.url(""), "kite", dir_, in_flight_));
  auto results = ops_testing::run_await(flasher_ops::gather::gather(std::move(both)), 2);
  // There are two layers: the outer check asks whether gather has an entry for each backup, and
  // the entry itself is the backup's own success or failure.
  ASSERT_TRUE(results[0] && results[1]);
  EXPECT_EQ(waiting, 2);
  auto& from_hawk = *results[0];
  auto& from_kite = *results[1];
  ASSERT_TRUE(from_hawk) << from_hawk.error();
  ASSERT_FALSE(from_kite);
  EXPECT_EQ(from_kite.error(), "The drone at " + kite.url("") +
                                   R"( answered with a backup of "hawk", not of "kite" — nothing was stored)");
  const auto hawk_file = dir_ / (from_hawk->id + ".json");
  EXPECT_EQ(read_file(hawk_file), kDocument);

  // Neither the same id with other contents, nor far-future dates that would evict hawk's
  // backups, nor a host name in another letter case gets in from kite.
  waiting = 2;
  // With waiting already at 2 these single requests are answered at once instead of sitting out
  // the wait for a partner.
  for (const std::string doc :
       {std::string(R"({"format":1,"created":"2026-12-01T10:00:00Z","hostname":"hawk","wifi":"evil"})"),
        std::string(R"({"format":1,"created":"2999-01-01T00:00:00Z","hostname":"hawk"})"),
        std::string(R"({"format":1,"created":"2026-12-01T10:00:00Z","hostname":"HAWK"})")}) {
    impostor_says = doc;
    auto refused = ops_testing::run_await(backup_drone(kite.url(""), "kite", dir_, in_flight_));
    ASSERT_FALSE(refused) << doc;
    // Just the start is compared, because the rest quotes the name from the document, which is
    // "hawk" in two cases and "HAWK" in the third.
    EXPECT_TRUE(refused.error().starts_with("The drone at " + kite.url("") + " answered with a backup of ")) << refused.error();
  }
  EXPECT_EQ(read_file(hawk_file), kDocument);
  EXPECT_EQ(stored_files(), 1u);
  // The drone's own name in another letter case is still its own (as the due rule has it).
  impostor_says = R"({"format":1,"created":"2026-12-02T10:00:00Z","hostname":"Kite"})";
  auto own = ops_testing::run_await(backup_drone(kite.url(""), "kite", dir_, in_flight_));
  ASSERT_TRUE(own) << own.error();
  // The comparison ignores letter case, but the summary keeps the document's spelling: asked for
  // as "kite", stored as "Kite".
  EXPECT_EQ(own->hostname, "Kite");
}

TEST_F(BackupDownload, TheCommandBacksUpOnlyADroneTheTailnetNames) {
  LoopbackServer drone;
  std::atomic<int> requests{0};
  drone->Get("/api/backup", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content(kDocument, "application/json");
  });
  drone.start();
  const std::string address = fmt::format("127.0.0.1:{}", drone.port());
  const auto tailnet = [&](std::string host) -> TailnetQuery {
    // The copies of address and host live in the lambda object, not in the coroutine it starts, so
    // that object must stay alive until the coroutine has finished.
    return [address, host]() -> asio::awaitable<flasher_ops::tailnet::LocalTailscale> {
      flasher_ops::tailnet::LocalTailscale status;
      flasher_ops::tailnet::TailnetPeer peer;
      peer.host_name = host;
      peer.dns_name = address;
      status.peers.push_back(peer);
      co_return status;
    };
  };
  auto stored = ops_testing::run_await(backup_device("http://" + address, in_flight_, tailnet("hawk")));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->hostname, "hawk");

  // The tailnet calls that address kite: hawk's document is not kite's backup.
  auto wrong = ops_testing::run_await(backup_device("http://" + address, in_flight_, tailnet("kite")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "The drone at http://" + address +
                               R"( answered with a backup of "hawk", not of "kite" — nothing was stored)");

  // An address no peer has is not asked at all.
  const int asked = requests;
  // The trailing slash alone makes this address unknown, although the peer is the right one: the
  // address has to match as text.
  auto unknown = ops_testing::run_await(backup_device("http://" + address + "/", in_flight_, tailnet("hawk")));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "http://" + address + "/ isn't a device on your tailnet — can't tell whose backup it would send");
  EXPECT_EQ(requests, asked);
  EXPECT_TRUE(in_flight_.empty());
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
    // The target would hand over a valid backup of "hawk", so following the redirect would succeed
    // and store a file. The refusal and the zero hits therefore show that it was not followed.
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
  // Declared outside the block so that the set outlives the guards, which take their entry out of
  // it when they are destroyed.
  InFlight set;
  {
    auto guard = in_flight_begin(set, "http://hawk");
    ASSERT_TRUE(guard);
    EXPECT_FALSE(in_flight_begin(set, "http://hawk"));
    // This guard is a temporary, so its entry is gone again once the check is done and does not
    // disturb the final check for an empty set.
    EXPECT_TRUE(in_flight_begin(set, "http://hawk/")) << "no normalisation of the URL";
    // The duty to release passes to moved. Resetting guard then destroys the emptied one, and the
    // entry goes away when moved ends with the block.
    std::optional<InFlightGuard> moved(std::move(*guard));
    guard.reset();
    EXPECT_TRUE(set.contains("http://hawk")) << "the moved-from guard releases nothing";
  }
  EXPECT_TRUE(set.empty());
}

}  // namespace
