// Loading the GUI module from memory. Its bytes go into an anonymous in-memory file that the
// dynamic loader then opens by its /proc/self/fd name: nothing is written to or read from the
// file system, and the loader searches nowhere.
#include "launcher/gui_loader.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "gui/gui_entry.hpp"
#include "launcher/embedded_gui_module.hpp"

namespace velmora_flasher::launcher {
namespace {

// The exit code of a start-up that fails before the GUI exists.
constexpr int kStartFailed = 101;

int fail(const std::string& message) {
  std::fprintf(stderr, "Failed to start the application: %s\n", message.c_str());
  std::fflush(nullptr);
  return kStartFailed;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Writes all of `bytes`, resuming after short writes and signals.
bool write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

int run_from(std::span<const std::byte> module, int argc, char** argv) {
  if (module.empty()) return fail("the GUI module is missing from the executable");
  Fd memory(::memfd_create(gui::kGuiModuleMemoryName, MFD_CLOEXEC));
  if (memory.get() < 0) {
    return fail(std::string("cannot create an in-memory file for the GUI module: ") + std::strerror(errno));
  }
  if (!write_all(memory.get(), module)) {
    return fail(std::string("cannot write the GUI module to memory: ") + std::strerror(errno));
  }
  const std::string path = "/proc/self/fd/" + std::to_string(memory.get());
  // RTLD_LOCAL keeps the module's symbols out of the global scope. Once loaded, its mappings
  // hold the memory file, so the descriptor can go.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  memory.reset();
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(std::string("cannot load the GUI module: ") + (why ? why : "unknown error"));
  }
  // Never unloaded: the GUI's threads and exit handlers live in it until the process ends.
  auto* entry = reinterpret_cast<gui::GuiEntry*>(::dlsym(handle, gui::kGuiEntrySymbol));
  if (entry == nullptr) {
    return fail(std::string("the GUI module has no entry ") + gui::kGuiEntrySymbol);
  }
  return entry(argc, argv);
}

}  // namespace

int run_gui_module(int argc, char** argv) {
  return run_from(embedded_gui_module(), argc, argv);
}

}  // namespace velmora_flasher::launcher
