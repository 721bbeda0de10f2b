// save_recovery_file: the dialog answers on the GUI thread through a thread-safe channel that
// the command's coroutine waits on, so neither thread blocks the other.
#include "flasher/recovery_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "dispatcher/command_args.hpp"
#include "platform_webview/app_handle.hpp"

namespace velmora_flasher::flasher {
namespace {

using Answer = std::optional<std::filesystem::path>;
using AnswerChannel = asio::experimental::concurrent_channel<void(asio::error_code, Answer)>;

}  // namespace

platform::Status write_recovery_file(const std::filesystem::path& path, std::string_view contents) {
  auto failed = [&](int error) {
    return platform::fail(fmt::format("could not write {}: {}", path.string(), std::strerror(error)));
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno);
  // A file that was there before keeps its owner; only its mode is closed.
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return failed(error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return failed(errno);
  return {};
}

asio::awaitable<platform::Result<bool>> save_recovery_file(SaveDialog dialog, std::string default_name,
                                                           std::string contents) {
  auto executor = co_await asio::this_coro::executor;
  // The channel belongs to this coroutine: it must be destroyed while the run time exists. The
  // dialog's callback lives on the GUI thread and may outlive both, so it reaches the channel
  // only through a weak reference, and only while its work guard keeps the run time alive.
  auto channel = std::make_shared<AnswerChannel>(executor, 1);
  platform::webview::SaveDialogOptions options;
  options.default_name = std::move(default_name);
  options.filters = {{"Text", {"txt"}}};
  // The dialog may drop its callback without calling it: the channel is then closed.
  struct Answerer {
    Answerer(const std::shared_ptr<AnswerChannel>& c, const asio::any_io_executor& executor)
        : channel(c), guard(asio::make_work_guard(executor)) {}
    Answerer(const Answerer&) = delete;
    Answerer& operator=(const Answerer&) = delete;
    ~Answerer() { finish(std::nullopt); }
    // The guard goes last: until then the run time exists, also for a channel that this
    // happened to hold last.
    void finish(std::optional<Answer> chosen) {
      if (!guard.owns_work()) return;
      if (auto open = channel.lock()) {
        if (chosen) {
          open->try_send(asio::error_code{}, std::move(*chosen));
        } else {
          open->close();
        }
      }
      guard.reset();
    }
    std::weak_ptr<AnswerChannel> channel;
    asio::executor_work_guard<asio::any_io_executor> guard;
  };
  auto answerer = std::make_shared<Answerer>(channel, executor);
  platform::webview::DialogDone done = [answerer](Answer chosen) { answerer->finish(std::move(chosen)); };
  dialog(std::move(options), std::move(done));
  answerer.reset();
  // Named locals only around co_await: g++ 12 destroys some temporaries twice.
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto answering = channel->async_receive(token);
  auto [error, chosen] = co_await std::move(answering);
  if (error) co_return platform::fail("channel closed");
  if (!chosen) co_return false;
  if (auto written = write_recovery_file(*chosen, contents); !written) co_return platform::fail(written.error());
  co_return true;
}

}  // namespace velmora_flasher::flasher

namespace velmora_flasher::dispatcher {

asio::awaitable<Reply> run_save_recovery_file(std::shared_ptr<const CommandHost> host, nlohmann::json args) {
  const CommandArgs decoded("save_recovery_file", args);
  auto default_name = decoded.text("defaultName");
  if (!default_name) co_return std::unexpected(std::move(default_name.error()));
  auto contents = decoded.text("contents");
  if (!contents) co_return std::unexpected(std::move(contents.error()));
  const auto* app = host->app();
  if (app == nullptr) co_return platform::fail("The save dialog needs the application window");
  flasher::SaveDialog dialog = [app = *app](platform::webview::SaveDialogOptions options,
                                            platform::webview::DialogDone done) {
    platform::webview::DialogPlugin::save_file(app, std::move(options), std::move(done));
  };
  std::string name = std::move(*default_name);
  std::string text = std::move(*contents);
  auto saved = co_await flasher::save_recovery_file(std::move(dialog), std::move(name), std::move(text));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return *saved;
}

}  // namespace velmora_flasher::dispatcher
