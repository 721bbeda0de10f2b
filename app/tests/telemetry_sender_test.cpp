// The sender against a loopback HTTPS server whose certificate is signed by a CA made here with
// the openssl command and trusted by the client: body shape, the sent count, failures, order of
// runs and consent withdrawn while a run waits.
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform_process/run.hpp"
#include "telemetry/event_log.hpp"
#include "telemetry/sender.hpp"
#include "support/text_files.hpp"

namespace velmora_flasher::telemetry {
namespace {
namespace fs = std::filesystem;
using app_testing::slurp;
using app_testing::spill;
using namespace std::chrono_literals;

// One run to its end on an io_context of its own.
SendOutcome run_sender(const SenderConfig& config) {
  // A context of its own lets several threads call this at the same time. run() returns once the
  // coroutine is done, so get() does not wait; it rethrows whatever the coroutine threw.
  asio::io_context context;
  auto outcome = asio::co_spawn(context, send_telemetry_batch(config), asio::use_future);
  context.run();
  return outcome.get();
}

// Commands run inside `dir`, so the certificates can be named by file name alone. A failure is
// reported with the tool's error output, and the result lets SetUp stop there.
bool openssl(const fs::path& dir, std::vector<std::string> args) {
  const auto outcome = platform::process::run({.program = "openssl", .args = std::move(args), .working_dir = dir});
  EXPECT_TRUE(outcome && outcome->succeeded()) << (outcome ? outcome->err : outcome.error());
  return outcome && outcome->succeeded();
}

// A local HTTPS server on its own thread keeps the bodies it receives, while config_ points the
// sender at it. Tests steer the server through status_ and hold_, and the sender through consent_;
// the log and its sent count are ordinary files in dir_.
class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmora-sender-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    // The address has to be listed as a subject alternative name, as the client checks the server
    // it reaches by IP against it.
    spill(dir_ / "server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    // -nodes leaves the private keys unencrypted, so openssl does not stop to ask for a
    // passphrase.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto ca = std::vector<std::string>{"req", "-x509"};
    ca.insert(ca.end(), ec.begin(), ec.end());
    ca.insert(ca.end(), {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Velmora Test CA",
                         "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                         "keyUsage=critical,keyCertSign,cRLSign"});
    auto csr = std::vector<std::string>{"req"};
    csr.insert(csr.end(), ec.begin(), ec.end());
    csr.insert(csr.end(), {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"});
    ASSERT_TRUE(openssl(dir_, ca));
    ASSERT_TRUE(openssl(dir_, csr));
    // Needs ca.pem, ca.key and server.csr, so the two calls above must come first. The extensions
    // are added from server.ext at signing.
    ASSERT_TRUE(openssl(dir_, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                               "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"}));

    server_ = std::make_unique<httplib::SSLServer>((dir_ / "server.pem").c_str(), (dir_ / "server.key").c_str());
    ASSERT_TRUE(server_->is_valid());
    server_->Post("/batch/", [this](const httplib::Request& req, httplib::Response& res) {
      // Runs on a server thread. The body is stored before the wait, so a test can tell that a
      // request has arrived while its answer is still held back.
      std::unique_lock lock(mutex_);
      bodies_.push_back(req.body);
      content_types_.push_back(req.get_header_value("Content-Type"));
      // Read before the wait, so a held request is answered with the status that was set when it
      // arrived.
      const int status = status_;
      // Waiting gives up the mutex, so bodies() and release() still work in the meantime.
      if (hold_) released_.wait(lock, [this] { return !hold_; });
      res.status = status;
      res.set_content("{}", "application/json");
    });
    // The system picks a free port, so runs side by side do not collide.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    listener_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);

    // The log_path callback below only returns a path, so the folder has to exist already.
    fs::create_directories(dir_ / "logs");
    // The sender asks for this id to learn whether it may send; no id means no consent. The reads
    // are counted so that a test can see how far a run has come.
    config_.install_id = [this]() -> std::optional<std::string> {
      ++id_reads_;
      if (!consent_) return std::nullopt;
      return std::string("0123456789abcdef");
    };
    config_.log_path = [this]() -> platform::Result<fs::path> { return log(); };
    config_.endpoint = "https://127.0.0.1:" + std::to_string(port_) + "/batch/";
    config_.api_key = "vlm_" + std::string(42, 'K');
    config_.ca_file = (dir_ / "ca.pem").string();
  }

  void TearDown() override {
    // Must come first: a handler still held would keep the server's threads from ending, and the
    // join would hang. The checks that follow cover a SetUp that stopped early, since TearDown
    // runs then too.
    release();
    if (server_) server_->stop();
    if (listener_.joinable()) listener_.join();
    fs::remove_all(dir_);
  }

  fs::path log() const { return dir_ / "logs/events.jsonl"; }
  std::string sent() const { return slurp(sent_count_path(log())); }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  // The inner block drops the mutex before the notification, so the woken handler can take it at
  // once.
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    released_.notify_all();
  }

  fs::path dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread listener_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable released_;
  std::vector<std::string> bodies_;
  std::vector<std::string> content_types_;
  // Read by the handler under mutex_; tests set it before starting the run it is meant for.
  int status_ = 200;
  bool hold_ = false;
  // Atomic, because runs on other threads read consent while a test changes it.
  std::atomic<bool> consent_{true};
  std::atomic<int> id_reads_{0};
  SenderConfig config_;
};

TEST_F(SenderTest, SendsTheUnsentLinesAsOneSortedBatch) {
  const std::string log_text =
      "{\"event\":\"old\"}\n"
      "{\"event\":\"flash\",\"job_id\":\"j1\",\"app_version\":\"1.0.0\",\"outcome\":\"success\"}\n"
      "5\n"
      "{\"event\":7,\"b\":1,\"a\":2}\n"
      "\n"
      "{\"broken\":\n"
      "{\"event\":\"\"}\n";
  spill(log(), log_text);
  // The first line is 15 characters and a newline, so a count of 16 makes exactly that line
  // already sent.
  spill(sent_count_path(log()), "16");

  ASSERT_EQ(run_sender(config_), SendOutcome::Sent);
  const auto sent_bodies = bodies();
  ASSERT_EQ(sent_bodies.size(), 1u);
  EXPECT_EQ(content_types_[0], "application/json");
  const std::string id = "\"distinct_id\":\"0123456789abcdef\"";
  // An item takes its name from a text "event", even an empty one, and falls back to "event"
  // otherwise. Object keys are sorted, the bare 5 is kept as the properties, and the empty and the
  // broken line are dropped.
  EXPECT_EQ(sent_bodies[0],
            "{\"api_key\":\"vlm_" + std::string(42, 'K') + "\",\"batch\":["
            "{" + id + ",\"event\":\"flash\",\"properties\":{\"app_version\":\"1.0.0\",\"event\":\"flash\","
            "\"job_id\":\"j1\",\"outcome\":\"success\"}},"
            "{" + id + ",\"event\":\"event\",\"properties\":5},"
            "{" + id + ",\"event\":\"event\",\"properties\":{\"a\":2,\"b\":1,\"event\":7}},"
            "{" + id + ",\"event\":\"\",\"properties\":{\"event\":\"\"}}]}");
  // The count moves to the end of the log, past the dropped lines too, so these are not tried
  // again.
  EXPECT_EQ(sent(), std::to_string(log_text.size()));

  // Nothing new: no request, the count stays.
  EXPECT_EQ(run_sender(config_), SendOutcome::NothingToSend);
  EXPECT_EQ(bodies().size(), 1u);

  // Only what was appended since goes with the next run.
  telemetry_append_line(log(), "{\"event\":\"later\"}");
  ASSERT_EQ(run_sender(config_), SendOutcome::Sent);
  ASSERT_EQ(bodies().size(), 2u);
  const auto second = nlohmann::json::parse(bodies()[1]);
  ASSERT_EQ(second["batch"].size(), 1u);
  EXPECT_EQ(second["batch"][0]["event"], "later");
}

TEST_F(SenderTest, FailuresLeaveTheCountForTheNextRun) {
  spill(log(), "{\"event\":\"a\"}\n");
  spill(sent_count_path(log()), "0");

  status_ = 500;
  EXPECT_EQ(run_sender(config_), SendOutcome::Refused);
  EXPECT_EQ(sent(), "0");

  SenderConfig refused = config_;
  // Nothing normally listens on port 1, so the connection itself fails.
  refused.endpoint = "https://127.0.0.1:1/batch/";
  EXPECT_EQ(run_sender(refused), SendOutcome::Refused);
  EXPECT_EQ(sent(), "0");

  SenderConfig untrusted = config_;
  // The CA file does not exist, so the server's certificate cannot be verified and the run ends as
  // Refused.
  untrusted.ca_file = (dir_ / "server.pem").string() + ".missing";
  EXPECT_EQ(run_sender(untrusted), SendOutcome::Refused);

  // 204 is accepted as well as 200. Both lines go in this batch, because the failed runs left the
  // count at 0.
  status_ = 204;
  telemetry_append_line(log(), "{\"event\":\"b\"}");
  ASSERT_EQ(run_sender(config_), SendOutcome::Sent);
  const auto last = nlohmann::json::parse(bodies().back());
  ASSERT_EQ(last["batch"].size(), 2u);
  EXPECT_EQ(last["batch"][0]["event"], "a");
  EXPECT_EQ(last["batch"][1]["event"], "b");
  EXPECT_EQ(sent(), std::to_string(fs::file_size(log())));
}

TEST_F(SenderTest, NothingIsSentWithoutConsentKeyOrHttps) {
  spill(log(), "{\"event\":\"a\"}\n");
  consent_ = false;
  EXPECT_EQ(run_sender(config_), SendOutcome::NotAllowed);
  consent_ = true;

  SenderConfig no_key = config_;
  no_key.api_key.clear();
  EXPECT_EQ(run_sender(no_key), SendOutcome::NotAllowed);
  SenderConfig plain = config_;
  // The server's own port with plain http: the scheme alone turns the run away before a request is
  // made.
  plain.endpoint = "http://127.0.0.1:" + std::to_string(port_) + "/batch/";
  EXPECT_EQ(run_sender(plain), SendOutcome::NotAllowed);
  EXPECT_TRUE(bodies().empty());
  // Runs that are not allowed do not even create the count file.
  EXPECT_FALSE(fs::exists(sent_count_path(log())));

  // A count beyond the log's end is from a rotated generation: the whole log is new.
  spill(sent_count_path(log()), "999999");
  EXPECT_EQ(run_sender(config_), SendOutcome::Sent);
  EXPECT_EQ(nlohmann::json::parse(bodies().back())["batch"].size(), 1u);
}

TEST_F(SenderTest, RunsBackToBackSendEachLineOnce) {
  for (int i = 0; i < 20; ++i) telemetry_append_line(log(), nlohmann::json{{"event", "e"}, {"n", i}}.dump());
  std::vector<std::thread> runs;
  std::vector<SendOutcome> outcomes(4);
  // The vector has its full size beforehand, so each thread writes its own element and nothing
  // moves. `i` is captured by value because the loop changes it.
  for (int i = 0; i < 4; ++i) runs.emplace_back([this, &outcomes, i] { outcomes[i] = run_sender(config_); });
  for (auto& run : runs) run.join();
  // Which run gets there first is open, so only the totals are checked: one run sends the 20
  // lines, and the other three then find the count at the end of the log.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), SendOutcome::Sent), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), SendOutcome::NothingToSend), 3);
  std::vector<int> seen;
  for (const auto& body : bodies()) {
    const auto parsed = nlohmann::json::parse(body);
    for (const auto& item : parsed["batch"]) seen.push_back(item["properties"]["n"]);
  }
  ASSERT_EQ(seen.size(), 20u);
  // The size and the order together rule out lost, repeated and swapped lines.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(SenderTest, ConsentWithdrawnWhileWaitingSendsNothing) {
  spill(log(), "{\"event\":\"first\"}\n");
  hold_ = true;  // the first run's request waits in the server
  std::thread first([this] { EXPECT_EQ(run_sender(config_), SendOutcome::Sent); });
  while (bodies().empty()) std::this_thread::sleep_for(5ms);

  // Added once the first batch is already at the server, so the second run would have something to
  // send if consent were not asked again.
  telemetry_append_line(log(), "{\"event\":\"second\"}");
  // Taken while the first run is stuck in its request, so the next rise can only come from the
  // second run.
  const int reads_before = id_reads_;
  // Starts as Sent, so the check at the end fails unless the run really stores its outcome.
  std::atomic<SendOutcome> second_outcome{SendOutcome::Sent};
  std::thread second([&] { second_outcome = run_sender(config_); });
  while (id_reads_ == reads_before) std::this_thread::sleep_for(1ms);  // passed its first check
  // Consent goes before the release, while the second run still waits for the first. That run must
  // ask again after its wait; the first one, already under way, still ends as Sent.
  consent_ = false;
  release();
  first.join();
  second.join();
  EXPECT_EQ(second_outcome, SendOutcome::NotAllowed);
  EXPECT_EQ(bodies().size(), 1u);
}

// Runs that wait for the lock are suspended coroutines, not parked threads: five of them queue
// on one thread, which stays free for other work while the first run's request hangs.
TEST_F(SenderTest, WaitingRunsHoldNoThread) {
  spill(log(), "{\"event\":\"first\"}\n");
  hold_ = true;
  std::thread first([this] { EXPECT_EQ(run_sender(config_), SendOutcome::Sent); });
  while (bodies().empty()) std::this_thread::sleep_for(5ms);

  asio::io_context waiting;
  std::vector<std::future<SendOutcome>> outcomes;
  // co_spawn only queues the coroutines here; they begin when the worker calls run().
  for (int i = 0; i < 5; ++i) outcomes.push_back(asio::co_spawn(waiting, send_telemetry_batch(config_), asio::use_future));
  std::atomic<bool> other_work_done{false};
  // Queued behind the five runs on the same single thread, so it is reached only if they suspend.
  // If one blocked, the loop below would not end.
  asio::post(waiting, [&] { other_work_done = true; });
  std::thread worker([&] { waiting.run(); });
  while (!other_work_done) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(bodies().size(), 1u);  // the first request still hangs, and every other run waits

  release();
  first.join();
  worker.join();
  // The first run has sent the whole log by now, so the waiting ones find nothing new and make no
  // request.
  for (auto& outcome : outcomes) EXPECT_EQ(outcome.get(), SendOutcome::NothingToSend);
  EXPECT_EQ(bodies().size(), 1u);
}

TEST_F(SenderTest, ARequestThatNeverEndsIsCutOff) {
  spill(log(), "{\"event\":\"a\"}\n");
  hold_ = true;
  SenderConfig quick = config_;
  // The server holds its answer, so only this limit can end the run. The 5 s allowed below leave
  // room for a slow machine.
  quick.request_limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_sender(quick), SendOutcome::Refused);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A request that was cut off does not count as sent, so no count is written and the line stays
  // due.
  EXPECT_FALSE(fs::exists(sent_count_path(log())));
}

}  // namespace
}  // namespace velmora_flasher::telemetry
