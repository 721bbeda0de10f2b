// The pre-flash checks.
#include "flasher_ops/validation/checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "flasher_ops/devices/block_devices.hpp"
#include "platform_files/unique_fd.hpp"
#include "platform_utf8/utf8.hpp"

namespace flasher_ops::validation {
namespace {

std::string_view trim(std::string_view text) { return platform::utf8::trim_white_space(text); }

// Unicode code points of UTF-8 text (continuation bytes are not counted).
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // Continuation bytes have the form 10xxxxxx. For "é", stored as C3 A9, C3 masks to C0 and is
    // counted, while A9 masks to 80 and is not, which gives one.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

// Returns the canonical path, with symbolic links resolved, so a caller that goes on with the
// result works on the file tested here and not on a link to it. A path that does not exist already
// fails at this step.
platform::Result<std::filesystem::path> check_image_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return platform::fail("Image path does not resolve", ec.message());
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return platform::fail("Image path is not a file");
  }
  // The root helper copies only what the operator may read; saying so now beats a failure after
  // the authorization dialog.
  platform::files::UniqueFd readable(::open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // The descriptor serves only as a test of read permission and is closed on return.
  if (!readable) return platform::fail("Image path is not readable", std::strerror(errno));
  return resolved;
}

platform::Status check_host_disk_space(const std::filesystem::path& dir, std::uint64_t required) {
  const std::string& text = dir.native();
  // statvfs takes a C string and would stop at the NUL, measuring a different path from the one
  // given.
  if (text.find('\0') != std::string::npos) {
    return platform::fail(fmt::format("Invalid path: {}", "path holds a NUL byte"));
  }
  struct statvfs info {};
  if (::statvfs(text.c_str(), &info) != 0) return platform::fail("Failed to check available disk space");
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. For example,
  // 1,000,000 blocks of 4096 bytes are 4,096,000,000 bytes, shown below as 4.1 GB because the
  // message divides by 1e9.
  const std::uint64_t available =
      static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
  if (available >= required) return {};
  return platform::fail(fmt::format("Insufficient disk space: {:.1f} GB available, {:.1f} GB required",
                                    static_cast<double>(available) / 1e9,
                                    static_cast<double>(required) / 1e9));
}

platform::Status check_card_capacity(std::uint64_t image_bytes, std::uint64_t card_bytes,
                                     std::string_view target) {
  // A card size of zero skips the comparison instead of failing it. An image exactly as large as
  // the card fits.
  if (card_bytes == 0 || image_bytes <= card_bytes) return {};
  return platform::fail(fmt::format("Card too small: the image needs {} but {} holds {} — use a larger card.",
                                    devices::format_size_human(image_bytes), target,
                                    devices::format_size_human(card_bytes)));
}

// Passes at once when fight mode is off. Otherwise one of the SSH choices must qualify; a missing
// access section, or a break out of the switch, leads to the shared failure at the end.
platform::Status check_fight_mode_access(const flasher_core::provision::ProvisionConfig& config) {
  using flasher_core::provision::SshMode;
  if (!config.fight_mode) return {};
  if (config.access) {
    const auto& access = *config.access;
    switch (access.ssh) {
      case SshMode::Disabled:
        return {};
      case SshMode::KeyOnly:
        if (access.authorized_key && !trim(*access.authorized_key).empty()) return {};
        break;
      case SshMode::Password:
        // Surrounding white space does not count towards the minimum, and the length is in code
        // points, so an accented letter stored as two bytes counts once.
        if (access.password && code_points(trim(*access.password)) >= fight_mode_min_password) return {};
        break;
    }
  }
  return platform::fail(fmt::format(
      "Fight mode needs an SSH key, a password of at least {} characters, or SSH turned off — the "
      "image's default login must not stay on.",
      fight_mode_min_password));
}

platform::Status validate_disk_path(std::string_view path) {
  // The same rule as the target listing, so that nothing offered is refused here.
  if (devices::writable_disk_path(path)) return {};
  return platform::fail(fmt::format("Invalid disk path: {}", path));
}

}  // namespace flasher_ops::validation
