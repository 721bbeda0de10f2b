// Loop devices and their removable attribute, for tests run as root.
#include "platform_testing/loop_device.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform_testing/tool_run.hpp"

namespace platform::testing {
namespace {

// Attaches loop devices through losetup and makes them read as removable by covering a sysfs
// attribute with a bind mount. Mount namespaces belong to threads on Linux, so this flag is kept
// per thread, and it is set only after both the unshare and the propagation change have succeeded.
// Failures are reported through the why pointer, which must therefore be valid.
// attach_removable_loop_device() chains the two steps.
thread_local bool in_private_namespace = false;

// losetup ends its answer with a newline, which would make the stat of the device path fail.
std::string trim_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

bool enter_private_mount_namespace(std::string* why) {
  if (in_private_namespace) return true;
  if (::geteuid() != 0) {
    *why = "needs root for a private mount namespace";
    return false;
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    *why = std::string("no private mount namespace here: ") + std::strerror(errno);
    return false;
  }
  // A new namespace starts as a copy whose mounts may still be shared with the old one; without
  // this step the later bind mount could spread to the whole system.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("cannot make the mount namespace private: ") + std::strerror(errno);
    return false;
  }
  in_private_namespace = true;
  return true;
}

std::optional<LoopDevice> LoopDevice::attach(const std::filesystem::path& backing, std::string* why,
                                             bool partitions) {
  if (::geteuid() != 0) {
    *why = "needs root for a loop device";
    return std::nullopt;
  }
  std::vector<std::string> argv = {"losetup", "-f", "--show"};
  if (partitions) argv.push_back("-P");
  argv.push_back(backing.string());
  ToolRun run = run_tool(argv);
  std::string path = trim_line(run.output);
  struct stat st {};
  if (run.exit_code != 0 || path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    *why = "no loop device available: " + run.output;
    return std::nullopt;
  }
  // st_rdev is the number of the device the node stands for; st_dev would be that of the
  // filesystem holding the node.
  return LoopDevice(path, st.st_rdev);
}

LoopDevice::~LoopDevice() {
  if (!path_.empty()) run_tool({"losetup", "-d", path_});
}

LoopDevice::LoopDevice(LoopDevice&& other) noexcept : path_(std::move(other.path_)), device_(other.device_) {
  // An empty path marks an object that owns nothing. A moved-from string has no guaranteed
  // content, so it is cleared explicitly, or the device could be detached twice.
  other.path_.clear();
}

LoopDevice& LoopDevice::operator=(LoopDevice&& other) noexcept {
  if (this != &other) {
    // The device held so far is detached first, as its path is about to be overwritten.
    if (!path_.empty()) run_tool({"losetup", "-d", path_});
    path_ = std::move(other.path_);
    device_ = other.device_;
    other.path_.clear();
  }
  return *this;
}

bool present_as_removable(dev_t device, std::string* why) {
  if (!enter_private_mount_namespace(why)) return false;
  const std::filesystem::path sys =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::error_code ec;
  // Resolves the symbolic link under /sys/dev/block to the attribute's real path, and fails when
  // the device has no such attribute.
  const auto attribute = std::filesystem::canonical(sys / "removable", ec);
  if (ec) {
    *why = "no sysfs removable attribute at " + sys.string() + ": " + ec.message();
    return false;
  }
  // Presented before in this namespace (the same device attached again): the mount is still there.
  {
    std::ifstream in(attribute);
    std::string value;
    if (in >> value && value == "1") return true;
  }
  // The file the attribute is covered with lives as long as the mount; the mount holds it open.
  const std::filesystem::path one =
      std::filesystem::temp_directory_path() / ("velmora-removable-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(minor(device)));
  {
    std::ofstream out(one, std::ios::trunc);
    out << "1\n";
    if (!out) {
      *why = "cannot write " + one.string();
      return false;
    }
  }
  int rc = ::mount(one.c_str(), attribute.c_str(), nullptr, MS_BIND, nullptr);
  // Saved at once, because removing the file may change errno before the message is built.
  int error = errno;
  std::filesystem::remove(one, ec);
  if (rc != 0) {
    *why = "cannot bind-mount over " + attribute.string() + ": " + std::strerror(error);
    return false;
  }
  return true;
}

std::optional<LoopDevice> attach_removable_loop_device(const std::filesystem::path& backing, std::string* why,
                                                       bool partitions) {
  auto loop = LoopDevice::attach(backing, why, partitions);
  if (!loop) return std::nullopt;
  // Returning here destroys loop, which detaches the device again.
  if (!present_as_removable(*loop, why)) return std::nullopt;
  return loop;
}

}  // namespace platform::testing
