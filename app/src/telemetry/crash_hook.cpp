// The crash hook. The terminate path may allocate (the process is still sane enough to build
// JSON); the signal path only uses async-signal-safe calls on a line prepared at install time.
#include "telemetry/crash_hook.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "telemetry/event_log.hpp"
#include "telemetry/track.hpp"

namespace velmora_flasher::telemetry {
namespace {

struct FatalSignal {
  int number;
  const char* name;
};
constexpr std::array<FatalSignal, 5> kFatalSignals{{
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}, {SIGABRT, "SIGABRT"}}};

struct SignalSlot {
  struct sigaction previous {};
  std::string line;  // the whole event line with its line feed
};

struct HookState {
  std::mutex mutex;
  TelemetryContext context;
  std::terminate_handler previous_terminate = nullptr;
  std::string log_path;
  std::array<SignalSlot, kFatalSignals.size()> slots;
  bool installed = false;
};

HookState& state() {
  static HookState s;
  return s;
}

// Only the first crash of a process is recorded: std::terminate ends in abort(), whose SIGABRT
// must not be logged a second time.
std::atomic<bool> crash_recorded{false};

std::string current_exception_message() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "panic";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text ? text : "panic";
  } catch (...) {
  }
  return "panic";
}

void on_terminate() {
  std::terminate_handler previous = nullptr;
  {
    HookState& s = state();
    const std::lock_guard lock(s.mutex);
    previous = s.previous_terminate;
    if (!crash_recorded.exchange(true)) {
      TelemetryContext context = s.context;
      context.start_sender = nullptr;  // the process is going down; the next start sends it
      telemetry_track(context, "crash",
                      nlohmann::json{{"message", current_exception_message()}, {"location", "unknown"}});
    }
  }
  if (previous) previous();
  std::abort();
}

void on_fatal_signal(int number) {
  HookState& s = state();
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i].number != number) continue;
    if (!crash_recorded.exchange(true) && !s.log_path.empty()) {
      const int fd = ::open(s.log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (fd >= 0) {
        const ssize_t ignored = ::write(fd, s.slots[i].line.data(), s.slots[i].line.size());
        (void)ignored;
        ::close(fd);
      }
    }
    // Hand the signal to whoever had it before; with the default action it ends the process.
    ::sigaction(number, &s.slots[i].previous, nullptr);
    ::raise(number);
    return;
  }
}

}  // namespace

void install_crash_hook(const TelemetryContext& context) {
  HookState& s = state();
  const std::lock_guard lock(s.mutex);
  s.context = context;
  const auto path = telemetry_log_path(context);
  s.log_path = path ? path->string() : std::string();
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    const auto line = free_form_event_line(
        "crash",
        nlohmann::json{{"message", std::string("fatal signal ") + kFatalSignals[i].name},
                       {"location", "unknown"}},
        context.app_version);
    s.slots[i].line = line ? *line + "\n" : std::string();
  }
  if (s.installed) return;
  s.installed = true;
  s.previous_terminate = std::set_terminate(on_terminate);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    ::sigaction(kFatalSignals[i].number, &action, &s.slots[i].previous);
  }
}

}  // namespace velmora_flasher::telemetry

#include "platform_webview/app_handle.hpp"

namespace velmora_flasher::telemetry {

void install_crash_hook(const platform::webview::AppHandle& app) { install_crash_hook(telemetry_context(app)); }

}  // namespace velmora_flasher::telemetry
