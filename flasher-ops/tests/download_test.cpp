// The image download against loopback servers: cpp-httplib for well-behaved answers (it
// serves Range requests itself) and a raw socket server for bodies cut short, a 200 answer to
// a range request, and other misbehaviour. Pauses are recorded instead of slept, except where
// a real pause is what the test is about.
#include "flasher_ops/download/download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "flasher_ops/download/records.hpp"
#include "platform_testing/loopback_server.hpp"
#include "support/ops_testing.hpp"

namespace {

using namespace std::chrono_literals;
using namespace flasher_ops::download;
using ops_testing::TempDir;

// sha256sum prints the digest, then a separator and a file name; the first 64 characters are the
// digest. Using the system tool keeps the expected value independent of the hashing under test.
std::string sha256_hex(const std::string& data) {
  return ops_testing::tool({"sha256sum"}, data).substr(0, 64);
}

// std::toupper is undefined for negative values other than EOF, and a plain char can be negative,
// hence the cast to unsigned char first.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Everything one call needs, with the pauses recorded rather than slept.
class Download : public ::testing::Test {
 protected:
  // Runs before each test, so a test that wants another client or real pauses changes client_ or
  // timing_ before it calls run().
  void SetUp() override {
    client_ = *platform::http::Client::create(platform::http::shared_client_options());
    // The replacement returns at once and gives false when the cancel flag is set, as a pause that
    // was broken off would. Recording the lengths lets tests check the back-off without waiting
    // for it.
    timing_.pause = [this](std::chrono::milliseconds length, const std::atomic<bool>& cancel) {
      std::lock_guard guard(lock_);
      pauses_.push_back(length.count());
      return !cancel.load();
    };
  }
  // Statistics and events start afresh for each call, so they describe the latest one. The pauses,
  // the cancel flag and the folder are left alone: pauses add up over several calls, and a later
  // call finds the files of an earlier one.
  platform::Result<DownloadedImage> run(const std::string& url, const std::string& checksum_url) {
    stats_ = {};
    events_.clear();
    return download_image_file(folder_, url, [this](const DownloadProgress& p) {
      std::lock_guard guard(lock_);
      events_.push_back(p);
    }, checksum_url, cancel_, stats_, *client_, timing_);
  }
  std::filesystem::path image(const std::string& name) { return folder_ / name; }

  TempDir dir_{"download"};
  // Reads dir_, so it must stay declared after it. The fixture does not create this folder; a
  // first download begins without it.
  std::filesystem::path folder_ = dir_.path() / "cache" / "images";
  std::shared_ptr<platform::http::Client> client_;
  DownloadTiming timing_;
  // The flag is shared, so a test can set it from another thread while run() is still busy.
  flasher_ops::flash::CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  DownloadStats stats_;
  // Guards events_ and pauses_ while a call is running. The tests read both after run() has
  // returned, without taking it.
  std::mutex lock_;
  std::vector<DownloadProgress> events_;
  std::vector<long> pauses_;
};

// A well-behaved server with one image and its checksum file, counting requests per path.
class GoodServer {
 public:
  // The handlers capture this, so the object must stay where it was built. They are registered
  // before the server starts, so no request can arrive too early.
  explicit GoodServer(std::string data, std::string checksum_text) : data_(std::move(data)) {
    server_->Get("/img/velmora-lite.img.xz", [this](const httplib::Request& req, httplib::Response& res) {
      ++image_requests;
      // Handlers may run on several server threads, and a vector can't be grown from two of them
      // at once. The counters are atomic and don't need the lock.
      std::lock_guard guard(lock_);
      ranges.push_back(req.get_header_value("Range"));
      res.set_content(data_, "application/octet-stream");
    });
    // The text is captured by value because the constructor's parameter is gone by the time a
    // request arrives.
    server_->Get("/img/velmora-lite.img.xz.sha256", [this, checksum_text](const httplib::Request&, httplib::Response& res) {
      ++checksum_requests;
      res.set_content(checksum_text, "text/plain");
    });
    server_.start();
  }
  std::string url(const std::string& path) { return server_.url(path); }
  std::atomic<int> image_requests{0};
  std::atomic<int> checksum_requests{0};
  std::mutex lock_;
  // An empty entry stands for a request that had no Range header.
  std::vector<std::string> ranges;

 private:
  std::string data_;
  platform::testing::LoopbackServer server_;
};

// Three calls in the same folder: the first downloads, the second trusts the cache record, and the
// third has lost the record and must hash the file again.
TEST_F(Download, AFreshDownloadIsVerifiedRecordedAndThenReused) {
  const std::string data = ops_testing::image_bytes(3 << 20, 1 << 20);
  const std::string digest = sha256_hex(data);
  // The digest is served in upper case and with a file name after it, so both the reading of the
  // first token and the change to lower case are exercised.
  GoodServer server(data, upper(digest) + "  velmora-lite.img.xz\n");
  const auto url = server.url("/img/velmora-lite.img.xz");
  const auto sum = server.url("/img/velmora-lite.img.xz.sha256");

  auto fresh = run(url, sum);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->image_path, image("velmora-lite.img.xz").string());
  EXPECT_EQ(fresh->checksum, digest) << "answered in lower case";
  EXPECT_FALSE(fresh->cached);
  EXPECT_EQ(ops_testing::sha256_file(image("velmora-lite.img.xz")), digest);
  // The cache record is the digest, a space and the size in bytes. The resume record with the
  // ending .part has the same form but must be gone after success.
  EXPECT_EQ(ops_testing::read_file(image("velmora-lite.img.xz.cache")), digest + " " + std::to_string(data.size()));
  EXPECT_FALSE(std::filesystem::exists(image("velmora-lite.img.xz.part")));
  ASSERT_FALSE(events_.empty());
  // The closing event has all bytes, the total, 100 percent and a speed of 0.
  EXPECT_EQ(events_.back(), (DownloadProgress{data.size(), data.size(), 100.0, 0}));
  EXPECT_EQ(stats_.retries, 0u);
  // One entry that is empty: a single request was made, and it asked for the whole file.
  EXPECT_EQ(server.ranges, (std::vector<std::string>{""}));
  EXPECT_EQ(to_json(*fresh).dump(), R"({"image_path":")" + fresh->image_path + R"(","checksum":")" + digest +
                                        R"(","cached":false})");

  // run() cleared the events, so an empty list afterwards means that this call reported no
  // progress at all.
  auto again = run(url, sum);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->cached);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(server.image_requests, 1) << "the cache fast path sends no request for the image";
  // The checksum is fetched again even when the image is cached, because the cached file is only
  // valid if it still matches the published digest.
  EXPECT_EQ(server.checksum_requests, 2);

  // Without its cache record the complete file is hashed once and the record comes back.
  std::filesystem::remove(image("velmora-lite.img.xz.cache"));
  // The image counter still stands at 1 after this call: the file on disk was enough to restore
  // the record.
  auto rehashed = run(url, sum);
  ASSERT_TRUE(rehashed);
  EXPECT_TRUE(rehashed->cached);
  EXPECT_EQ(ops_testing::read_file(image("velmora-lite.img.xz.cache")), digest + " " + std::to_string(data.size()));
  EXPECT_EQ(server.image_requests, 1);
}

// Answers connections from a script: one function per request, in order; the last repeats.
class ScriptedServer {
 public:
  using Step = std::function<void(int fd, const std::string& head)>;
  // At least one step is required, since steps_.size() - 1 would wrap around on an empty list.
  // server_ is declared last, so everything its handler uses exists before a connection can come
  // in, and it is the first to be destroyed.
  explicit ScriptedServer(std::vector<Step> steps)
      : steps_(std::move(steps)), server_([this](int fd) {
          const std::string head = platform::testing::read_request_head(fd);
          std::size_t index;
          {
            std::lock_guard guard(lock_);
            heads.push_back(head);
            // The head was just added, so its index is size - 1, held at the last step. With two
            // steps, the third request gives min(2, 1) = 1 and repeats the second one.
            index = std::min(heads.size() - 1, steps_.size() - 1);
          }
          // Called outside the lock, because a step may sleep or write for a while and the test
          // must still be able to look at heads.
          steps_[index](fd, head);
        }) {}
  std::string url(const std::string& path) const { return server_.url(path); }
  // Gives the Range value of each request in order of arrival, or an empty string where there was
  // none. Header names are matched in either case, as HTTP requires, and the pattern stops before
  // the carriage return.
  std::vector<std::string> ranges() {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    static const std::regex range("Range: ([^\r]*)\r\n", std::regex::icase);
    for (const auto& head : heads) {
      std::smatch m;
      out.push_back(std::regex_search(head, m, range) ? m[1].str() : "");
    }
    return out;
  }
  std::mutex lock_;
  std::vector<std::string> heads;

 private:
  std::vector<Step> steps_;
  platform::testing::RawServer server_;
};

// The head must end with the line break of its last header; the extra one added here is the blank
// line that separates it from the body. Both strings are copied into the step, which outlives this
// call.
ScriptedServer::Step respond(std::string head, std::string body) {
  return [head, body](int fd, const std::string&) { platform::testing::write_all(fd, head + "\r\n" + body); };
}

// The length is a parameter and is not taken from the body, so a test can announce more than it
// sends. "Connection: close" is needed because the server reads one request per connection.
std::string ok_head(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n";
}

// The last position in Content-Range is inclusive, hence total - 1. From 100 with a total of 200
// gives "bytes 100-199/200" and a length of 100. There must be at least one byte left to send.
std::string partial_head(std::size_t from, std::size_t total) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
         std::to_string(total - 1) + "/" + std::to_string(total) + "\r\nContent-Length: " +
         std::to_string(total - from) + "\r\nConnection: close\r\n";
}

// Serves the checksum from a server of its own, so the scripted server's steps and heads count
// image requests only.
class ChecksumServer {
 public:
  explicit ChecksumServer(std::string text) {
    server_->Get("/sum", [text](const httplib::Request&, httplib::Response& res) { res.set_content(text, "text/plain"); });
    server_.start();
  }
  std::string url() { return server_.url("/sum"); }

 private:
  platform::testing::LoopbackServer server_;
};

// The first answer announces the full length but closes after half of it. The client has to notice
// the gap, keep what it has and ask for the rest.
TEST_F(Download, ABodyCutShortIsRetriedFromWhereItStopped) {
  const std::string data = ops_testing::image_bytes(2 << 20, 0);
  const std::size_t half = data.size() / 2;
  ChecksumServer sum(sha256_hex(data));
  ScriptedServer server({respond(ok_head(data.size()), data.substr(0, half)),
                         respond(partial_head(half, data.size()), data.substr(half))});
  auto result = run(server.url("/a.img.xz"), sum.url());
  ASSERT_TRUE(result) << result.error();
  // The range is left open at the end, which asks for everything from that position on.
  EXPECT_EQ(server.ranges(), (std::vector<std::string>{"", "bytes=" + std::to_string(half) + "-"}));
  EXPECT_EQ(stats_.retries, 1u);
  EXPECT_EQ(stats_.restarts, 0u);
  // Counts the bytes that were already there when the accepted partial answer came, not those that
  // it brought.
  EXPECT_EQ(stats_.resumed_bytes, half);
  EXPECT_EQ(pauses_, (std::vector<long>{1000})) << "1 s after a failure that added bytes";
  EXPECT_EQ(ops_testing::sha256_file(image("a.img.xz")), sha256_hex(data));
  // The failed attempt sent one event with speed 0 before its pause.
  EXPECT_TRUE(std::any_of(events_.begin(), events_.end(), [&](const DownloadProgress& p) {
    return p.downloaded_bytes == half && p.total_bytes == data.size() && p.speed_bps == 0 && p.percent == 50.0;
  }));
}

// The server may ignore Range and send 200 with the whole image. Appending that to the 700000
// bytes on disk would leave a file that is too long, so the file must be started over; the size
// check below would show it.
TEST_F(Download, AWholeImageAnsweringARangeRequestRestartsTheFile) {
  const std::string data = ops_testing::image_bytes(1 << 20, 1 << 20);
  ChecksumServer sum(sha256_hex(data));
  ScriptedServer server({respond(ok_head(data.size()), data.substr(0, 700000)),
                         respond(ok_head(data.size()), data)});
  auto result = run(server.url("/b.img.xz"), sum.url());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(stats_.restarts, 1u);
  // The bytes from the first attempt were thrown away, so none count as resumed although a range
  // was asked for.
  EXPECT_EQ(stats_.resumed_bytes, 0u);
  EXPECT_EQ(server.ranges()[1], "bytes=700000-");
  EXPECT_EQ(std::filesystem::file_size(image("b.img.xz")), data.size());
  EXPECT_EQ(ops_testing::sha256_file(image("b.img.xz")), sha256_hex(data));
}

// The second answer starts at byte 123 where 400000 was asked for. Writing it would put the wrong
// bytes in the file, so it counts as a failed attempt and the third request continues from the old
// position. That makes two retries.
TEST_F(Download, ARangeAnswerFromElsewhereIsNotWritten) {
  const std::string data = ops_testing::image_bytes(1 << 20, 0);
  ChecksumServer sum(sha256_hex(data));
  ScriptedServer server({respond(ok_head(data.size()), data.substr(0, 400000)),
                         respond(partial_head(123, data.size()), data.substr(123)),
                         respond(partial_head(400000, data.size()), data.substr(400000))});
  auto result = run(server.url("/c.img.xz"), sum.url());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(stats_.retries, 2u);
  EXPECT_EQ(ops_testing::sha256_file(image("c.img.xz")), sha256_hex(data));
}

TEST_F(Download, RepeatedServerErrorsBackOffAndEndTheCall) {
  const std::string data = "image";
  ChecksumServer sum(sha256_hex(data));
  // The only step repeats, so every request gets the 503.
  ScriptedServer server({respond("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n", "")});
  auto result = run(server.url("/d.img.xz"), sum.url());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Download failed: HTTP 503 Service Unavailable");
  // The wait doubles with each failure in a row that brings no bytes. Five pauses lie between six
  // requests, and the sixth failure ends the call without another pause or event.
  EXPECT_EQ(pauses_, (std::vector<long>{1000, 2000, 4000, 8000, 16000}));
  EXPECT_EQ(server.heads.size(), 6u);
  EXPECT_EQ(stats_.retries, 5u);
  EXPECT_EQ(events_.size(), 5u) << "one event per retried failure";
  // Nothing was received, so there is nothing to resume and no record is left.
  EXPECT_FALSE(std::filesystem::exists(image("d.img.xz.part")));
}

// A 404 will not change by asking again, unlike a 503, so there is one request and no pause. The
// made-up checksum does no harm because no image is ever compared with it.
TEST_F(Download, ClientErrorsEndTheCallAtOnce) {
  ChecksumServer sum(std::string(64, 'a'));
  ScriptedServer server({respond("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n", "not found")});
  auto result = run(server.url("/e.img.xz"), sum.url());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Download failed: HTTP 404 Not Found");
  EXPECT_EQ(server.heads.size(), 1u);
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(std::filesystem::file_size(image("e.img.xz")), 0u) << "the fresh open leaves an empty file";
  EXPECT_FALSE(std::filesystem::exists(image("e.img.xz.part")));
}

// Chunked encoding carries no Content-Length, so the total is unknown while bytes arrive.
TEST_F(Download, ABodyWithoutLengthReportsNoTotalUntilTheEnd) {
  const std::string data = ops_testing::image_bytes(2 << 20, 2 << 20);
  ChecksumServer sum(sha256_hex(data));
  ScriptedServer server({[&](int fd, const std::string&) {
    platform::testing::write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    // Each chunk is its size in hex, a line break, the bytes and another line break; a full piece
    // of 65536 bytes starts with "10000". The sleep comes at every sixteenth piece, which spreads
    // the body over time so that progress events have a chance to fall in between.
    for (std::size_t pos = 0; pos < data.size(); pos += 65536) {
      const auto piece = data.substr(pos, 65536);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      platform::testing::write_all(fd, size + piece + "\r\n");
      if (pos % (1 << 20) == 0) std::this_thread::sleep_for(60ms);
    }
    // The chunk of size zero marks the end. Without it the closed connection would look like a
    // body cut short.
    platform::testing::write_all(fd, "0\r\n\r\n");
  }});
  // Shorter than the 60 ms sleeps, so at least one event is sent before the last one.
  timing_.event_interval = 10ms;
  auto result = run(server.url("/f.img.xz"), sum.url());
  ASSERT_TRUE(result) << result.error();
  ASSERT_GE(events_.size(), 2u);
  for (std::size_t i = 0; i + 1 < events_.size(); ++i) {
    EXPECT_EQ(events_[i].total_bytes, 0u);
    EXPECT_EQ(events_[i].percent, 0.0);
  }
  // Even at the end the total stays 0, since the server never gave one; only the percentage says
  // that the download is complete.
  EXPECT_EQ(events_.back(), (DownloadProgress{data.size(), 0, 100.0, 0}));
}

// The transfer itself succeeds, but the digest is wrong. The file and its resume record both have
// to go, or a later call could build on the bad bytes.
TEST_F(Download, AChecksumMismatchRemovesTheDownload) {
  const std::string data = "these are not the bytes you published";
  const std::string other = std::string(64, 'b');
  ChecksumServer sum(other);
  ScriptedServer server({respond(ok_head(data.size()), data)});
  auto result = run(server.url("/g.img.xz"), sum.url());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Checksum mismatch after download (expected " + other + ", got " + sha256_hex(data) + ")");
  EXPECT_FALSE(std::filesystem::exists(image("g.img.xz")));
  EXPECT_FALSE(std::filesystem::exists(image("g.img.xz.part")));
  EXPECT_EQ(server.heads.size(), 1u) << "a mismatch is not retried";
}

// The first call gets 1500000 bytes and then a 403, which ends it. The second call must pick up
// from the record on disk, since nothing else links the two.
TEST_F(Download, AFailedCallLeavesAResumeRecordThatTheNextCallContinues) {
  const std::string data = ops_testing::image_bytes(1 << 20, 1 << 20);
  const std::string digest = sha256_hex(data);
  ChecksumServer sum(digest);
  const std::size_t cut = 1500000;
  {
    ScriptedServer failing({respond(ok_head(data.size()), data.substr(0, cut)),
                            respond("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n", "")});
    auto failed = run(failing.url("/h.img.xz"), sum.url());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Download failed: HTTP 403 Forbidden");
  }
  // The record ties the byte count to the expected digest and not to a URL, so the next call may
  // continue from a different server.
  EXPECT_EQ(ops_testing::read_file(image("h.img.xz.part")), digest + " " + std::to_string(cut));

  ScriptedServer good({respond(partial_head(cut, data.size()), data.substr(cut))});
  auto resumed = run(good.url("/h.img.xz"), sum.url());
  ASSERT_TRUE(resumed) << resumed.error();
  // The very first request of the new call already asks for a range.
  EXPECT_EQ(good.ranges(), (std::vector<std::string>{"bytes=" + std::to_string(cut) + "-"}));
  EXPECT_EQ(stats_.resumed_bytes, cut);
  EXPECT_FALSE(std::filesystem::exists(image("h.img.xz.part")));
  EXPECT_EQ(ops_testing::sha256_file(image("h.img.xz")), digest);
}

// A resume record is only a hint. When it does not fit, the download starts at zero and the call
// still succeeds.
TEST_F(Download, AResumeRecordThatDoesNotFitIsIgnored) {
  const std::string data = ops_testing::image_bytes(600000, 0);
  const std::string digest = sha256_hex(data);
  ChecksumServer sum(digest);
  struct Case {
    std::string what;
    std::string record;
  };
  const Case cases[] = {
      {"count beyond the file", digest + " 999999"},
      {"another image's checksum", std::string(64, 'c') + " 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(folder_);
    // The leftover is 33 bytes long, far less than the 999999 that the first record claims. Its
    // content must be fully replaced, which the digest check confirms.
    ops_testing::write_file(image("i.img.xz"), "left by someone else: wrong bytes");
    ops_testing::write_file(image("i.img.xz.part"), c.record);
    ScriptedServer server({respond(ok_head(data.size()), data)});
    auto result = run(server.url("/i.img.xz"), sum.url());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(server.ranges(), (std::vector<std::string>{""})) << "downloaded from zero";
    EXPECT_EQ(ops_testing::sha256_file(image("i.img.xz")), digest);
    // Takes away the success of this round so that the next case does not start with a cache
    // record.
    std::filesystem::remove(image("i.img.xz.cache"));
  }
}

TEST_F(Download, CancelDuringAPauseEndsTheCallQuicklyAndRemovesTheFiles) {
  // The real pause, in 100 ms slices, made long: without the slices' cancel test the call
  // would sit out ten seconds.
  timing_.pause = nullptr;
  // Replaces the usual unit of one second, so the first pause would last ten.
  timing_.pause_unit = 10s;
  ChecksumServer sum(std::string(64, 'a'));
  ScriptedServer server({respond("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n", "")});
  std::chrono::steady_clock::time_point cancelled_at;
  // Waits until the server has seen a request, then another 300 ms so that the 503 has been
  // handled and the pause is under way. Only then does it cancel.
  std::thread canceller([&] {
    while (true) {
      {
        std::lock_guard guard(server.lock_);
        if (!server.heads.empty()) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(300ms);
    // Taken before the flag is set, so the measured time covers the whole reaction and can't come
    // out negative.
    cancelled_at = std::chrono::steady_clock::now();
    cancel_->store(true);
  });
  auto result = run(server.url("/j.img.xz"), sum.url());
  const auto ended = std::chrono::steady_clock::now();
  // The join comes before the checks for two reasons: cancelled_at may only be read once the
  // thread is done, and a failed ASSERT returns from the test, where destroying an unjoined thread
  // would end the program.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Download cancelled");
  EXPECT_LT(ended - cancelled_at, 1s);
  // No second request went out, so the cancel took effect inside the pause and not after it.
  EXPECT_EQ(server.heads.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(image("j.img.xz")));
  EXPECT_FALSE(std::filesystem::exists(image("j.img.xz.part")));
}

// The checksum is the text up to the first white space. It must have 64 characters, all of them
// hex digits: 63 letters and a "g" have the right length and still fail.
TEST_F(Download, ChecksumFilesAreReadByTheirFirstToken) {
  // Stands in for the image server in each case; its empty heads at the end show that no image is
  // asked for until the checksum has been accepted.
  ScriptedServer never({respond(ok_head(1), "x")});
  struct Case {
    std::string text;
    int status;
    std::string message;
  };
  // The last case shows that the status is not what decides: the 404 page is read like any other
  // text, and its first token "<html><body>Not" has 6 + 6 + 3 = 15 characters.
  const Case cases[] = {
      {std::string(63, 'a'), 200, "Invalid SHA-256 (expected 64 hex chars, got 63)"},
      {"", 200, "Invalid SHA-256 (expected 64 hex chars, got 0)"},
      {std::string(63, 'a') + "g  name\n", 200, "Invalid SHA-256 (expected 64 hex chars, got 64)"},
      {"<html><body>Not Found</body></html>", 404, "Invalid SHA-256 (expected 64 hex chars, got 15)"},
  };
  for (const auto& c : cases) {
    platform::testing::LoopbackServer sums;
    sums->Get("/sum", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.text, "text/plain");
    });
    sums.start();
    auto result = run(never.url("/k.img.xz"), sums.url("/sum"));
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.message);
  }
  EXPECT_TRUE(never.heads.empty());
  // A server that can't be reached gives a different message from one with a bad answer. Only the
  // start is compared, because the rest is the network error.
  auto unreachable = run(never.url("/k.img.xz"), "http://127.0.0.1:1/sum");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("Failed to fetch checksum: ")) << unreachable.error();
}

TEST_F(Download, AStallInTheBodyIsADownloadError) {
  // A client that gives up after 300 ms of silence; the server sends half, then nothing.
  auto options = platform::http::shared_client_options();
  // The steps below hold the connection for 400 ms, so the client's limit runs out before the
  // server closes. Otherwise the error would be a cut body and not a stall.
  options.read_timeout = 300ms;
  client_ = *platform::http::Client::create(options);
  const std::string data = ops_testing::image_bytes(1 << 20, 0);
  const std::size_t half = data.size() / 2;
  ChecksumServer sum(sha256_hex(data));
  const auto stall = [](std::string head, std::string body) -> ScriptedServer::Step {
    return [head, body](int fd, const std::string&) {
      platform::testing::write_all(fd, head + "\r\n" + body);
      std::this_thread::sleep_for(400ms);
    };
  };
  // The second step sends a valid head without any bytes and then repeats, so each attempt after
  // the first makes no progress.
  ScriptedServer server({stall(ok_head(data.size()), data.substr(0, half)),
                         stall(partial_head(half, data.size()), "")});
  auto result = run(server.url("/s.img.xz"), sum.url());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Download error: No data received for 300 ms");
  // The attempt with bytes, then six in a row without: the sixth ends the call.
  EXPECT_EQ(pauses_, (std::vector<long>{1000, 1000, 2000, 4000, 8000, 16000}));
  // The half from the first attempt stays recorded although the call failed, so a later call need
  // not fetch it again.
  EXPECT_EQ(ops_testing::read_file(image("s.img.xz.part")), sha256_hex(data) + " " + std::to_string(half));
}

// Plain http is accepted for this computer, which is what lets the loopback servers in these tests
// work. Any other host needs https, for the checksum as much as for the image.
TEST_F(Download, OnlyHttpsOrThisComputerIsAskedAndChecksumsAreCapped) {
  ScriptedServer never({respond(ok_head(1), "x")});
  const struct {
    std::string image, checksum, message;
  } refused[] = {
      {"http://downloads.example/a.img.xz", never.url("/sum"), "The image URL must use https: http://downloads.example/a.img.xz"},
      {never.url("/a.img.xz"), "http://downloads.example/a.sha256", "The checksum URL must use https: http://downloads.example/a.sha256"},
      {"ftp://downloads.example/a.img.xz", never.url("/sum"), "The image URL must use https: ftp://downloads.example/a.img.xz"},
      {never.url("/a.img.xz"), "file:///etc/passwd", "The checksum URL must use https: file:///etc/passwd"},
  };
  for (const auto& c : refused) {
    auto result = run(c.image, c.checksum);
    ASSERT_FALSE(result) << c.image;
    EXPECT_EQ(result.error(), c.message);
  }
  // Both addresses are checked before the first request: in the cases where only one of them is
  // bad, the good one is not contacted either.
  EXPECT_TRUE(never.heads.empty());

  // A checksum "file" that never ends is cut off at 1 MiB.
  platform::testing::RawServer endless(platform::testing::write_endless_answer);
  auto result = run(never.url("/a.img.xz"), endless.url("/sum"));
  ASSERT_FALSE(result);
  // An answer that is too long is an error and is not cut to size and used. It is reported as a
  // failed read, apart from the failed fetch of an unreachable server.
  EXPECT_EQ(result.error(), "Failed to read checksum: The answer is longer than 1048576 bytes");
  EXPECT_TRUE(never.heads.empty());
}

TEST(DownloadRecords, NamesRangesAndRecords) {
  // The name is the last part of the path, without query or fragment and with escapes such as %20
  // left as they are. Where that part is empty or "..", a fixed name takes its place, so the
  // result can't lead out of the folder. A bare ending gets "image" in front: ".xz" becomes
  // "image.xz".
  const std::pair<std::string, std::string> names[] = {
      {"https://dl.test/lite/velmora-lite-v0.5.0.img.xz", "velmora-lite-v0.5.0.img.xz"},
      {"https://dl.test/lite/", "image.img.xz"},
      {"https://dl.test/a.img.xz?token=1#frag", "a.img.xz"},
      {"https://dl.test/x%20y.img.gz", "x%20y.img.gz"},
      {"https://dl.test", "image.img.xz"},
      {"not a url", "image.img.xz"},
      {"https://dl.test/a/../..", "image.img.xz"},
      {"https://dl.test/a/.xz", "image.xz"},
      {"https://dl.test/.gz?x=1", "image.gz"},
      {"https://dl.test/.img.xz", "image.img.xz"},
  };
  for (const auto& [url, name] : names) EXPECT_EQ(image_file_name(url), name) << url;

  // Only the number after "bytes" is read; the end and the total may be missing, as in "bytes 5".
  // Extra spaces and a plus sign are accepted. A capital letter in the unit, a minus sign, "*" and
  // a control character give no start.
  const std::pair<std::string, std::optional<std::uint64_t>> ranges[] = {
      {"bytes 100-199/200", 100}, {"  bytes 0-9/10 ", 0}, {"bytes +7-9/10", 7}, {"bytes 5", 5},
      {"Bytes 1-2/3", std::nullopt}, {"bytes  1-2/3", 1}, {"bytes -1-2/3", std::nullopt},
      {"bytes */100", std::nullopt}, {"bytes 1\x01-2/3", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [value, start] : ranges) EXPECT_EQ(content_range_start(value), start) << value;

  // Mixed case is accepted and comes back in lower case, so digests can be compared as plain
  // strings afterwards.
  EXPECT_EQ(parse_sha256_hex(std::string(32, 'A') + std::string(32, 'f')).value(),
            std::string(32, 'a') + std::string(32, 'f'));

  TempDir dir("records");
  // A record is its first two words, whatever white space surrounds them, and anything after those
  // is ignored. 18446744073709551616 is 2^64, one more than a 64-bit count can hold, and is
  // refused instead of wrapping to 0. A stray byte 0xff makes the record unreadable as well.
  const std::pair<std::string, std::optional<ChecksumRecord>> records[] = {
      {"abc 12", ChecksumRecord{"abc", 12}},
      {"\n abc\t+12 extra words", ChecksumRecord{"abc", 12}},
      {"abc", std::nullopt},
      {"abc -1", std::nullopt},
      {"abc 18446744073709551616", std::nullopt},
      {"abc 12\xff", std::nullopt},
  };
  for (const auto& [text, record] : records) {
    ops_testing::write_file(dir / "r", text);
    EXPECT_EQ(read_checksum_record(dir / "r"), record) << text;
  }
  // A missing file gives the same answer as a damaged one, so callers have a single case to
  // handle.
  EXPECT_EQ(read_checksum_record(dir / "absent"), std::nullopt);
  // The ending is added to the full name and does not replace ".xz", so images that differ only in
  // their ending keep separate records.
  EXPECT_EQ(partial_download_path("/c/x.img.xz"), "/c/x.img.xz.part");
}

}  // namespace
