// Exit and restart. A restart re-executes the executable the process was started from, with
// the original arguments; while the application says it is busy (a card being written) it
// waits rather than cut work short.
#include "platform_webview/plugins/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform_webview/app_handle.hpp"
#include "platform_webview/main_thread.hpp"
#include "platform_webview/runtime.hpp"

namespace platform::webview {

struct ProcessPlugin::Guard {
  std::mutex mutex;
  std::function<bool()> busy;
  // Read when the plugin is made, at start-up: once an update has renamed a new executable over
  // the old one, /proc/self/exe names the deleted file ("... (deleted)"), while this path holds
  // the new version.
  std::filesystem::path executable;
  bool is_busy() {
    std::lock_guard lock(mutex);
    return busy && busy();
  }
};

ProcessPlugin::ProcessPlugin(std::function<bool()> busy) : guard_(std::make_shared<Guard>()) {
  guard_->busy = std::move(busy);
  std::error_code ec;
  guard_->executable = std::filesystem::read_symlink("/proc/self/exe", ec);
}

void ProcessPlugin::set_busy_check(std::function<bool()> busy) {
  std::lock_guard lock(guard_->mutex);
  guard_->busy = std::move(busy);
}

std::vector<std::string> ProcessPlugin::own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

platform::Status reexec(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Descriptors of this process must not leak into the new image, except the standard ones.
  for (int fd = 3; fd < 1024; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  execv(executable.c_str(), argv.data());
  return platform::fail("Failed to restart the application", std::strerror(errno));
}

namespace {

platform::Status reexec_self(const std::filesystem::path& executable) {
  if (executable.empty()) return platform::fail("Failed to restart the application", "its executable is unknown");
  std::fflush(nullptr);
  return reexec(executable.string(), ProcessPlugin::own_arguments());
}

// Waits on a worker while the guard says busy, then replaces the process from the main
// thread; checks again there, since a job may have started in between.
void schedule_restart(std::shared_ptr<ProcessPlugin::Guard> guard, Responder responder) {
  spawn([guard, responder] {
    while (guard->is_busy()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    post_to_main([guard, responder] {
      if (guard->is_busy()) {
        schedule_restart(guard, responder);
        return;
      }
      auto status = reexec_self(guard->executable);
      if (!status) responder.reject(status.error());
    });
  });
}

}  // namespace

platform::Status ProcessPlugin::restart(const AppHandle&) {
  while (guard_->is_busy()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return reexec_self(guard_->executable);
}

bool ProcessPlugin::handle(const AppHandle& app, std::string_view command, CommandCall& call) {
  if (command == "exit") {
    int code = 0;
    if (auto c = call.args.find("code"); c != call.args.end() && c->is_number_integer()) {
      code = c->get<int>();
    }
    call.responder.resolve(nullptr);
    app.exit(code);
    return true;
  }
  if (command == "restart") {
    // Waiting for a busy job must not block the main thread.
    schedule_restart(guard_, call.responder);
    return true;
  }
  return false;
}

}  // namespace platform::webview
