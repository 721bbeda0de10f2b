// The daemon package fetch against a loopback apt repository: a .deb built by dpkg-deb, its
// Packages index by apt-ftparchive, served by cpp-httplib on 127.0.0.1.
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <flasher_core/velmorad/package_choice.hpp>
#include <flasher_ops/velmorad/fetch.hpp>

#include "platform_testing/loopback_server.hpp"
#include "support/ops_testing.hpp"

namespace {

namespace fs = std::filesystem;
using flasher_core::velmorad::VelmoradOutcome;
using flasher_ops::velmorad::FetchContext;
using flasher_ops::velmorad::prepare_velmorad;

// Builds velmorad_<version>_arm64.deb under <root>/pool and the index of that pool.
struct Repository {
  ops_testing::TempDir root{"velmorad-repo"};
  std::string deb_bytes;
  std::string filename;
  std::string index;

  // The index is generated from the finished .deb, so the checksum and path it lists describe
  // exactly what deb_bytes and filename hold. A test that serves other bytes under that path
  // therefore gets a checksum mismatch.
  explicit Repository(const std::string& debian_version) {
    const fs::path pkg = root / "build";
    fs::create_directories(pkg / "DEBIAN");
    fs::create_directories(pkg / "usr/bin");
    ops_testing::write_file(pkg / "DEBIAN/control", "Package: velmorad\nVersion: " + debian_version +
                                                        "\nArchitecture: arm64\nMaintainer: Fleet <fleet@example.invalid>\n"
                                                        "Description: drone daemon\n");
    // The payload also has to keep the built package above 1000 bytes, because the size-cap case
    // below sets that limit and expects the download to fail.
    ops_testing::write_file(pkg / "usr/bin/velmorad", ops_testing::image_bytes(20000, 100));
    fs::create_directories(root / "pool/main");
    const fs::path deb = root / ("pool/main/velmorad_" + debian_version + "_arm64.deb");
    // --root-owner-group records the files as owned by root, so the build needs neither root
    // rights nor fakeroot.
    ops_testing::tool({"dpkg-deb", "--root-owner-group", "-Zgzip", "--build", pkg.string(), deb.string()});
    fs::remove_all(pkg);
    deb_bytes = ops_testing::read_file(deb);
    // This is the path relative to the repository root, in the form the index lists it. Tests put
    // "/velmorad/" in front of it to get the path the server sees.
    filename = "pool/main/" + deb.filename().string();
    // apt-ftparchive names files relative to the directory it runs in.
    const std::string cwd = fs::current_path().string();
    // The working directory belongs to the whole process, so it is put back right after the tool
    // has run. The tests build their Repository before they start a Server thread.
    fs::current_path(root.path());
    index = ops_testing::tool({"apt-ftparchive", "packages", "pool"});
    fs::current_path(cwd);
  }
};

// The handler runs on the HTTP library's threads while the test thread adds routes and reads
// counts, so both maps are guarded by lock.
struct Server {
  httplib::Server http;
  int port = 0;
  std::thread thread;
  std::mutex lock;
  std::map<std::string, int> hits;
  // path -> (status, body)
  std::map<std::string, std::pair<int, std::string>> routes;

  Server() {
    // The pattern matches every GET path, so a request for an unknown path is also counted before
    // it gets its 404. The test that expects no request at all depends on that.
    http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(lock);
      ++hits[req.path];
      auto it = routes.find(req.path);
      if (it == routes.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/octet-stream");
    });
    // One request per connection, so that stopping never waits for an idle keep-alive.
    http.set_keep_alive_max_count(1);
    // Binding before the thread starts makes port valid for url() at once. The constructor then
    // waits until the server runs, so a test that ends early can't call stop() ahead of the listen
    // loop.
    port = http.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    // stop() makes listen_after_bind() return, which lets join() finish. Destroying a thread that
    // is still joinable would terminate the process.
    http.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/velmorad"; }
  int count(const std::string& path) {
    std::lock_guard guard(lock);
    // Asking for a path that was not requested inserts it with a count of 0, so hits.empty() means
    // "no request" only as long as count() has not been called.
    return hits[path];
  }
  void serve(const std::string& path, std::string body, int status = 200) {
    std::lock_guard guard(lock);
    routes[path] = {status, std::move(body)};
  }
};

const std::string testing_index = "/velmorad/dists/testing/main/binary-arm64/Packages";

TEST(PrepareVelmorad, DownloadsChecksKeepsAndLaterReusesThePackage) {
  // In Debian versions a tilde sorts before the plain release, so 0.5.0~beta.1 is older than
  // 0.5.0. The fetch has to match it to the image's v0.5.0-beta.1 and look in the testing suite.
  Repository repo("0.5.0~beta.1");
  Server server;
  server.serve(testing_index, repo.index);
  server.serve("/velmorad/" + repo.filename, repo.deb_bytes);
  ops_testing::TempDir cache("velmorad-cache");
  const fs::path dir = cache / "velmorad";
  fs::create_directories(dir);
  // Of these three files the sweep may remove just the first, an older finished package. The .part
  // file and the unrelated note have to survive a successful fetch.
  ops_testing::write_file(dir / "velmorad_v0.4.0_0123456789abcdef.deb", "old package");
  ops_testing::write_file(dir / "velmorad_v0.4.0_0123456789abcdef.1234abcd.part", "left by a failure");
  ops_testing::write_file(dir / "notes.txt", "kept");
  FetchContext context{server.url(), nullptr, dir};

  const auto outcome = prepare_velmorad("/images/os-v0.5.0-beta.1.img.xz", context);
  EXPECT_EQ(outcome, VelmoradOutcome::added("v0.5.0-beta.1 (beta)")) << outcome.text;
  const std::string sha = ops_testing::sha256_file(repo.root / repo.filename);
  // The kept name carries the version and the first 16 characters of the package's SHA-256, so two
  // builds of one version get different names.
  const fs::path kept = dir / ("velmorad_v0.5.0-beta.1_" + sha.substr(0, 16) + ".deb");
  ASSERT_TRUE(fs::is_regular_file(kept));
  EXPECT_EQ(ops_testing::sha256_file(kept), sha);
  EXPECT_FALSE(fs::exists(dir / "velmorad_v0.4.0_0123456789abcdef.deb")) << "older package swept";
  EXPECT_TRUE(fs::exists(dir / "velmorad_v0.4.0_0123456789abcdef.1234abcd.part"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));

  auto update = flasher_ops::velmorad::fetch_velmorad_package("testing", context);
  ASSERT_TRUE(update) << update.error();
  EXPECT_EQ(update->sha256, sha);
  EXPECT_EQ(update->deb, kept.string());
  EXPECT_EQ(update->version, "v0.5.0-beta.1 (beta)");
  // Two fetches have run by now. The second read the index again, found the same hash and used the
  // file on disk, which gives one package request and two index requests.
  EXPECT_EQ(server.count("/velmorad/" + repo.filename), 1) << "the kept file is reused";
  EXPECT_EQ(server.count(testing_index), 2) << "the index is fetched every time";

  // The awaitable form answers the same on the blocking pool.
  const auto again = ops_testing::run_await(flasher_ops::velmorad::prepare_velmorad_async("os-v0.5.0-beta.1.img", context));
  EXPECT_EQ(again, outcome);
}

// Each row breaks one step of the fetch and expects the skip text for that step. The later steps
// need the earlier ones to work, so their rows serve a good index first.
TEST(PrepareVelmorad, EveryFailureIsSkippedWithTheStep) {
  Repository repo("0.5.0");
  struct Case {
    const char* what;
    const char* image;
    std::function<void(Server&)> setup;
    std::string reason;
    bool closed_port = false;
    std::uint64_t cap = flasher_ops::velmorad::kMaxPackageBytes;
  };
  const std::string stable_index = "/velmorad/dists/stable/main/binary-arm64/Packages";
  std::string amd64 = repo.index;
  // "Architecture: arm64" is 19 characters long, as is its replacement, so the rest of the entry
  // stays intact and the architecture is the sole reason to reject it.
  amd64.replace(amd64.find("Architecture: arm64"), 19, "Architecture: amd64");
  const std::vector<Case> cases = {
      {"index 404", "os-v0.5.0.img", [](Server&) {}, "127.0.0.1 has no stable velmorad (HTTP 404)"},
      {"index 500", "os-v0.5.0.img", [&](Server& s) { s.serve(stable_index, "broken", 500); },
       "127.0.0.1 has no stable velmorad (HTTP 500)"},
      {"no arm64 package", "os-v0.5.0.img", [&](Server& s) { s.serve(stable_index, amd64); },
       "127.0.0.1 has no arm64 velmorad in stable"},
      {"checksum mismatch", "os-v0.5.0.img",
       [&](Server& s) {
         s.serve(stable_index, repo.index);
         // The extra 8 bytes are served with status 200, so the transfer itself succeeds and the
         // fault shows when the body is compared with the index.
         s.serve("/velmorad/" + repo.filename, repo.deb_bytes + "tampered");
       },
       "the velmorad v0.5.0 download didn't match its checksum"},
      {"package 404", "os-v0.5.0.img", [&](Server& s) { s.serve(stable_index, repo.index); },
       "couldn't download velmorad v0.5.0"},
      {"closed port", "os-v0.5.0.img", [](Server&) {}, "couldn't reach 127.0.0.1", true},
      {"package larger than the cap", "os-v0.5.0.img",
       [&](Server& s) {
         s.serve(stable_index, repo.index);
         s.serve("/velmorad/" + repo.filename, repo.deb_bytes);
       },
       "couldn't download velmorad v0.5.0", false, 1000},
  };
  for (const auto& c : cases) {
    // A new server and cache for each row keep routes and files of one failure out of the next.
    Server server;
    c.setup(server);
    ops_testing::TempDir cache("velmorad-cache");
    FetchContext context{server.url(), nullptr, cache / "velmorad", c.cap};
    if (c.closed_port) {
      // A port that was free a moment ago and has no listener now.
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      // Zeroed, the address holds port 0, which lets the kernel pick a free port. getsockname()
      // then tells which one, and after close() a connection to it is refused.
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      socklen_t len = sizeof addr;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      ::close(fd);
      context.repository_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/velmorad";
    }
    const auto outcome = prepare_velmorad(c.image, context);
    EXPECT_EQ(outcome, VelmoradOutcome::skipped(c.reason)) << c.what << ": " << outcome.text;
    // The fetch may fail before or after it creates the directory, so both a missing and an empty
    // one pass. A leftover partial download would fail here.
    EXPECT_TRUE(!fs::exists(cache / "velmorad") || fs::is_empty(cache / "velmorad")) << c.what << ": nothing kept";
  }
}

TEST(PrepareVelmorad, AnIndexThatNeverEndsIsCutOff) {
  platform::testing::RawServer endless(platform::testing::write_endless_answer);
  ops_testing::TempDir cache("velmorad-cache");
  FetchContext context{endless.url("/velmorad"), nullptr, cache / "velmorad", flasher_ops::velmorad::kMaxPackageBytes};
  const auto outcome = prepare_velmorad("os-v0.5.0.img", context);
  // 4194304 is 4 × 1024 × 1024, so reading stops at 4 MiB instead of waiting for an end that
  // doesn't come.
  EXPECT_EQ(outcome, VelmoradOutcome::skipped("couldn't read the stable velmorad index (longer than 4194304 bytes)"))
      << outcome.text;
}

TEST(PrepareVelmorad, ThePathTextReplacesBytesThatAreNotUtf8) {
  Repository repo("0.5.0");
  Server server;
  server.serve("/velmorad/dists/stable/main/binary-arm64/Packages", repo.index);
  server.serve("/velmorad/" + repo.filename, repo.deb_bytes);
  ops_testing::TempDir cache("velmorad-cache");
  const fs::path dir = cache / "caf\xe9";  // Latin-1, not UTF-8
  auto update = flasher_ops::velmorad::fetch_velmorad_package("stable", FetchContext{server.url(), nullptr, dir});
  ASSERT_TRUE(update) << update.error();
  // The lone byte E9 is not valid UTF-8 and turns into U+FFFD, the bytes EF BF BD, in the reported
  // path. The directory on disk keeps its raw name, which is why the count below opens dir itself.
  EXPECT_NE(update->deb.find("caf\xef\xbf\xbd/velmorad_v0.5.0_"), std::string::npos) << update->deb;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(PrepareVelmorad, ImagesWithTheirOwnDaemonMakeNoRequest) {
  Server server;
  ops_testing::TempDir cache("velmorad-cache");
  FetchContext context{server.url(), nullptr, cache / "velmorad"};
  // A name without a version and versions up to v0.4.0-beta.3 both count as having the daemon
  // built in, so the answer comes from the file name alone.
  for (const char* image : {"custom.img", "os-v0.4.0-beta.3.img.xz", "os-v0.3.9.img"}) {
    EXPECT_EQ(prepare_velmorad(image, context), VelmoradOutcome::built_in()) << image;
  }
  std::lock_guard guard(server.lock);
  EXPECT_TRUE(server.hits.empty());
}

TEST(PrepareVelmorad, NamesTheRepositoryByItsHost) {
  EXPECT_EQ(flasher_ops::velmorad::url_host("https://packages.velmora.one/velmorad"), "packages.velmora.one");
  // User name and port are dropped. An IPv6 host keeps its brackets, since the colons inside them
  // don't start a port.
  EXPECT_EQ(flasher_ops::velmorad::url_host("http://user@127.0.0.1:8080/x"), "127.0.0.1");
  EXPECT_EQ(flasher_ops::velmorad::url_host("http://[::1]:80/x"), "[::1]");
}

}  // namespace
