// save_recovery_file: the dialog answers on the GUI thread and wakes the command's coroutine,
// so neither thread blocks the other.
#include "flasher/recovery_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <mutex>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "dispatcher/command_args.hpp"
#include "flasher_ops/handoff/wake.hpp"
#include "platform_webview/app_handle.hpp"
#include <platform_core/try.hpp>

namespace velmora_flasher::flasher {
namespace {

using Answer = std::optional<std::filesystem::path>;

// The dialog's answer, given once from the GUI thread: none when the dialog went without one.
class AnswerSlot {
 public:
  bool give(std::optional<Answer> chosen) {
    std::lock_guard hold(lock_);
    if (given_) return false;
    given_ = true;
    chosen_ = std::move(chosen);
    return true;
  }
  std::optional<Answer> take() {
    std::lock_guard hold(lock_);
    return std::move(chosen_);
  }

 private:
  std::mutex lock_;
  bool given_ = false;
  std::optional<Answer> chosen_;
};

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
  // The dialog's callback lives on the GUI thread and may outlive this coroutine and its run
  // time: it gets only the answer's slot and a wake link (see handoff/wake.hpp).
  flasher_ops::handoff::Wake wake(executor);
  auto slot = std::make_shared<AnswerSlot>();
  platform::webview::SaveDialogOptions options;
  options.default_name = std::move(default_name);
  options.filters = {{"Text", {"txt"}}};
  // The dialog may drop its callback without calling it: that wakes the coroutine with no
  // answer.
  struct Answerer {
    Answerer(std::shared_ptr<AnswerSlot> slot, std::shared_ptr<flasher_ops::handoff::WakeLink> link)
        : slot(std::move(slot)), link(std::move(link)) {}
    Answerer(const Answerer&) = delete;
    Answerer& operator=(const Answerer&) = delete;
    ~Answerer() { finish(std::nullopt); }
    void finish(std::optional<Answer> chosen) {
      if (!slot->give(std::move(chosen))) return;
      link->wake();
    }
    std::shared_ptr<AnswerSlot> slot;
    std::shared_ptr<flasher_ops::handoff::WakeLink> link;
  };
  auto answerer = std::make_shared<Answerer>(slot, wake.link());
  platform::webview::DialogDone done = [answerer](Answer chosen) { answerer->finish(std::move(chosen)); };
  dialog(std::move(options), std::move(done));
  answerer.reset();
  // Named locals only around co_await: g++ 12 destroys some temporaries twice.
  auto answering = wake.wait();
  co_await std::move(answering);
  const auto answered = slot->take();
  if (!answered) co_return platform::fail("channel closed");
  if (!*answered) co_return false;
  if (auto written = write_recovery_file(**answered, contents); !written) co_return platform::fail(written.error());
  co_return true;
}

}  // namespace velmora_flasher::flasher

namespace velmora_flasher::dispatcher {

asio::awaitable<Reply> run_save_recovery_file(std::shared_ptr<const CommandHost> host, nlohmann::json args) {
  const CommandArgs decoded("save_recovery_file", args);
  CO_TRY(auto default_name, decoded.text("defaultName"));
  CO_TRY(auto contents, decoded.text("contents"));
  const auto* app = host->app();
  if (app == nullptr) co_return platform::fail("The save dialog needs the application window");
  flasher::SaveDialog dialog = [app = *app](platform::webview::SaveDialogOptions options,
                                            platform::webview::DialogDone done) {
    platform::webview::DialogPlugin::save_file(app, std::move(options), std::move(done));
  };
  std::string name = std::move(default_name);
  std::string text = std::move(contents);
  CO_TRY(auto saved, co_await flasher::save_recovery_file(std::move(dialog), std::move(name), std::move(text)));
  co_return saved;
}

}  // namespace velmora_flasher::dispatcher
