// The download_image and save_recovery_file bodies: arguments, the answer, the "download"
// telemetry line, and the recovery-key file through a stand-in for the save dialog.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <httplib.h>
#include <openssl/sha.h>

#include "flasher/download_image_command.hpp"
#include "flasher/recovery_file.hpp"
#include "flasher_ops/flash/flasher_state.hpp"
#include "support/fake_command_host.hpp"

namespace {

using velmora_flasher::dispatcher::testing::FakeCommandHost;
using velmora_flasher::flasher::SaveDialog;
using velmora_flasher::flasher::save_recovery_file;

// Runs one coroutine to its end on an io_context of its own. run() returns when no work is left,
// so the future is ready by then, and get() rethrows what the coroutine threw. The io_context is
// gone once this returns, which the tests about late callbacks depend on.
template <typename T>
T await(asio::awaitable<T> work) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return future.get();
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the six X characters, so the pattern has to be a
    // modifiable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-flasher-cmd-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Keeps the permission bits together with setuid, setgid and sticky, and drops the file type, so
  // a plain private file compares equal to 0600.
  return info.st_mode & 07777;
}

// Answers the dialog with `chosen` (from another thread, as the GUI thread would) and keeps
// what it was asked.
SaveDialog answering(std::optional<std::filesystem::path> chosen, platform::webview::SaveDialogOptions* seen) {
  return [chosen, seen](platform::webview::SaveDialogOptions options, platform::webview::DialogDone done) {
    // Stored before the answering thread starts, so the test can read it after the await without a
    // race.
    if (seen) *seen = options;
    // The thread is detached and may outlive this call, so it holds its own copies of the path and
    // the callback.
    std::thread([chosen, done] { done(chosen); }).detach();
  };
}

TEST(RecoveryFile, WritesTheChosenFileForItsOwnerOnly) {
  TempDir dir;
  platform::webview::SaveDialogOptions seen;
  const auto path = dir.path / "velmora-recovery-key.txt";
  auto saved = await(save_recovery_file(answering(path, &seen), "velmora-recovery-key.txt", "KEY 1234-5678\n"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(*saved);
  EXPECT_EQ(read(path), "KEY 1234-5678\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(seen.default_name, "velmora-recovery-key.txt");
  ASSERT_EQ(seen.filters.size(), 1u);
  EXPECT_EQ(seen.filters[0].name, "Text");
  EXPECT_EQ(seen.filters[0].extensions, (std::vector<std::string>{"txt"}));

  // Over an existing, wider file: its whole content is replaced and it is closed to others.
  const auto existing = dir.path / "old";
  { std::ofstream(existing) << "a much longer earlier content that must vanish"; }
  ::chmod(existing.c_str(), 0644);
  ASSERT_TRUE(await(save_recovery_file(answering(existing, nullptr), "x.txt", "short")).value());
  EXPECT_EQ(read(existing), "short");
  EXPECT_EQ(mode_of(existing), 0600u);

  // Empty content still creates a file, and the chosen name is used as it is, with no .txt added.
  const auto empty = dir.path / "empty-no-extension";
  ASSERT_TRUE(await(save_recovery_file(answering(empty, nullptr), "x.txt", "")).value());
  EXPECT_TRUE(std::filesystem::exists(empty));
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
}

TEST(RecoveryFile, CancelWritesNothingAndFailuresAreNamed) {
  TempDir dir;
  // Cancelling is not an error: the result holds a value, and that value is false.
  auto cancelled = await(save_recovery_file(answering(std::nullopt, nullptr), "k.txt", "secret"));
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_FALSE(*cancelled);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));

  auto folder = await(save_recovery_file(answering(dir.path, nullptr), "k.txt", "secret"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "could not write " + dir.path.string() + ": Is a directory");
  // The parent folder "no" does not exist and is not created; the system's reason ends up in the
  // message after the path.
  auto missing = await(save_recovery_file(answering(dir.path / "no" / "k.txt", nullptr), "k.txt", "secret"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not write " + (dir.path / "no" / "k.txt").string() + ": No such file or directory");

  // This dialog destroys its callback without calling it. The waiting coroutine must then wake
  // with an error, or the await would not return.
  SaveDialog dropping = [](platform::webview::SaveDialogOptions, platform::webview::DialogDone) {};
  auto dropped = await(save_recovery_file(dropping, "k.txt", "secret"));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "channel closed");
}

// The GUI thread may let go of the dialog's callback long after it answered, when the
// command's run time is gone: nothing of that run time may be left in it.
TEST(RecoveryFile, TheDialogMayKeepItsCallbackPastTheRunTime) {
  TempDir dir;
  const auto path = dir.path / "k.txt";
  platform::webview::DialogDone kept;
  std::thread gui;
  SaveDialog keeping = [&](platform::webview::SaveDialogOptions, platform::webview::DialogDone done) {
    // Moved into kept before the thread starts, so the thread finds the callback there when it
    // calls it.
    kept = std::move(done);
    gui = std::thread([&, path] { kept(path); });
  };
  auto saved = await(save_recovery_file(keeping, "k.txt", "secret"));
  // Joined first, so that the callback is not destroyed while the other thread is still inside it.
  // Clearing it afterwards runs its destructor at a time when the io_context of await is already
  // gone.
  gui.join();
  kept = nullptr;
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(*saved);
  EXPECT_EQ(read(path), "secret");
}

// The run time may end while the dialog is still open: the late answer, and the callback's end
// on the GUI thread, then reach nothing of it, and nothing is written.
TEST(RecoveryFile, ADialogAnsweredAfterTheRunTimeEndedTouchesNothingOfIt) {
  TempDir dir;
  const auto path = dir.path / "k.txt";
  platform::webview::DialogDone kept;
  {
    asio::io_context io;
    SaveDialog keeping = [&](platform::webview::SaveDialogOptions, platform::webview::DialogDone done) {
      kept = std::move(done);
    };
    asio::co_spawn(io, save_recovery_file(keeping, "k.txt", "secret"), asio::detached);
    // poll() runs only what is ready: the coroutine gets as far as opening the dialog and stays
    // suspended. The end of this block then destroys the io_context with the answer still
    // outstanding.
    io.poll();
    ASSERT_TRUE(kept) << "the dialog was not opened";
  }
  // Both the call and the destruction of the callback happen on this thread, after the io_context
  // has ended; the join puts them before the check for the file.
  std::thread gui([&] {
    kept(path);
    kept = nullptr;
  });
  gui.join();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Sets an environment variable for the length of a scope, then puts the old value back, or removes
// the variable if there was none.
class EnvVar {
 public:
  EnvVar(const char* name, std::string value) : name_(name) {
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }
 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DownloadImageCommand, AnswersTheImageAndRecordsTheDownloadEvent) {
  TempDir dir;
  // Sends the image cache into the temporary directory; the path expected for b.img.xz is built on
  // it. Declared after dir, so the variable is restored before the directory is removed.
  EnvVar cache("XDG_CACHE_HOME", (dir.path / "cache").string());
  const std::string data(300000, 'v');
  httplib::Server server;
  // One request per connection, so no idle connection is left open when the server is stopped.
  server.set_keep_alive_max_count(1);
  server.Get("/lite/a.img.xz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(data, "application/octet-stream");
  });
  std::string digest;
  {
    unsigned char sum[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
    static constexpr char hex[] = "0123456789abcdef";
    // Two hex digits per byte, high half first: 0xa7 gives 'a' from b >> 4 and '7' from b & 15.
    for (unsigned char b : sum) digest += {hex[b >> 4], hex[b & 15]};
  }
  server.Get("/lite/b.img.xz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(data, "application/octet-stream");
  });
  server.Get("/lite/b.img.xz.sha256", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(digest + "  b.img.xz\n", "text/plain");
  });
  // A well-formed digest that does not belong to the data, so the download itself succeeds and the
  // comparison afterwards fails.
  server.Get("/lite/a.img.xz.sha256", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("7bb0e1e8de2e6d3d7cb3e0b3b3d3ad6c4ba4a7ff3a1a3f8e56a3e4fcb6b1c0f2  a.img.xz\n", "text/plain");
  });
  // Binding before the thread starts makes the free port known here; the loop below then waits
  // until the server accepts requests.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto host = std::make_shared<FakeCommandHost>(dir.path / "config", dir.path / "data");
  flasher_ops::flash::FlasherState state = flasher_ops::flash::new_flasher_state();
  // The command and the test share this state, so the cancel flag can be set before the call and
  // checked after it.
  host->manage(state);
  flasher_ops::flash::cancel_flash(state);  // a cancel before the call is lost: the call clears it

  auto reply = await(velmora_flasher::dispatcher::run_download_image(
      host, {{"jobId", "job-7"}, {"downloadUrl", base + "/lite/a.img.xz"}, {"checksumUrl", base + "/lite/a.img.xz.sha256"}}));
  ASSERT_FALSE(reply) << "the checksum above is not the image's";
  EXPECT_TRUE(reply.error().starts_with("Checksum mismatch after download (expected 7bb0e1e8")) << reply.error();
  EXPECT_FALSE(*state.cancel_worker);

  const std::string log = read(dir.path / "data" / "logs" / "events.jsonl");
  auto line = nlohmann::json::parse(log.substr(0, log.find('\n')));
  EXPECT_EQ(line["event"], "download");
  EXPECT_EQ(line["job_id"], "job-7");
  EXPECT_EQ(line["outcome"], "failed");
  // The server delivered 300000 bytes, but a failed download is recorded with 0.
  EXPECT_EQ(line["bytes"], 0);
  EXPECT_EQ(line["cached"], false);
  EXPECT_TRUE(line.contains("error"));

  auto good = await(velmora_flasher::dispatcher::run_download_image(
      host, {{"jobId", "job-8"}, {"downloadUrl", base + "/lite/b.img.xz"}, {"checksumUrl", base + "/lite/b.img.xz.sha256"}}));
  ASSERT_TRUE(good) << good.error();
  const auto image = dir.path / "cache" / "one.velmora.flasher" / "images" / "b.img.xz";
  // ordered_json keeps the keys in the order written, so comparing the dumps checks the order of
  // the fields as well as their values.
  EXPECT_EQ(good->dump(), nlohmann::ordered_json({{"image_path", image.string()}, {"checksum", digest}, {"cached", false}}).dump());
  const std::string both = read(dir.path / "data" / "logs" / "events.jsonl");
  // The log only grows, so its length after the first call is where the second line begins; the
  // count runs from there to the next newline.
  auto second = nlohmann::json::parse(both.substr(log.size(), both.find('\n', log.size()) - log.size()));
  EXPECT_EQ(second["outcome"], "success");
  EXPECT_EQ(second["bytes"], data.size());
  EXPECT_EQ(second["retries"], 0);
  EXPECT_FALSE(second.contains("error"));

  auto missing = await(velmora_flasher::dispatcher::run_download_image(host, {{"jobId", "j"}, {"downloadUrl", "u"}}));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("checksumUrl"), std::string::npos) << missing.error();

  // Makes the listening call return, so that the join can finish before the server and the data
  // its handlers refer to are destroyed.
  server.stop();
  serving.join();
}

}  // namespace
