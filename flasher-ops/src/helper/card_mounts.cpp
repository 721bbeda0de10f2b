// Unmounting a card before it is written, from the kernel's own mount table.
#include <flasher_ops/helper/card_mounts.hpp>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "external_tool.hpp"
#include <platform_core/try.hpp>

namespace flasher_ops::helper {
namespace {

// mountinfo escapes space, tab, line feed and backslash as three octal digits.
std::string unescape_octal(std::string_view s) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "\040" becomes 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal digits after it
    // is copied as it stands, and the length test keeps the look-ahead inside the text.
    if (s[i] == '\\' && i + 3 < s.size() &&
        octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      // Skips the three digits; the loop's own increment then passes the backslash.
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::optional<dev_t> parse_dev(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned major_n = 0, minor_n = 0;
  try {
    // stoul throws when there is no number or it is too large; the catch turns that into an empty
    // answer, so callers skip the entry instead of ending the helper.
    major_n = static_cast<unsigned>(std::stoul(std::string(text.substr(0, colon))));
    minor_n = static_cast<unsigned>(std::stoul(std::string(text.substr(colon + 1))));
  } catch (...) {
    return std::nullopt;
  }
  return makedev(major_n, minor_n);
}

// Reads until the end of the stream instead of asking for a size first, because files in /proc and
// /sys do not report their real length.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// An unreadable table is an error, not an empty list, since unmount_card takes an empty list to
// mean that nothing is mounted.
platform::Result<std::vector<MountEntry>> card_mounts(const std::set<dev_t>& devices) {
  auto text = read_file("/proc/self/mountinfo");
  if (!text) return platform::fail("Failed to read the mount table /proc/self/mountinfo");
  std::vector<MountEntry> out;
  for (auto& entry : parse_mountinfo(*text)) {
    if (devices.contains(entry.device)) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, mount_point;
    // Splitting at white space works because spaces inside paths are still escaped at this point.
    // "36 25 8:17 / /media/my\040card rw" yields device 8:17 and, once unescaped, "/media/my
    // card". Shorter lines are skipped.
    if (!(fields >> id >> parent >> devno >> root >> mount_point)) continue;
    auto dev = parse_dev(devno);
    if (!dev) continue;
    out.push_back(MountEntry{*dev, unescape_octal(mount_point)});
  }
  return out;
}

// Starts with the disk itself and adds the partitions found under its sysfs folder: for 8:16, a
// subfolder whose dev file reads "8:17" adds that number. If the folder cannot be opened, the set
// holds just the disk.
std::set<dev_t> card_device_numbers(dev_t disk) {
  std::set<dev_t> out{disk};
  std::error_code ec;
  std::filesystem::path sys = fmt::format("/sys/dev/block/{}:{}", major(disk), minor(disk));
  for (const auto& entry : std::filesystem::directory_iterator(sys, ec)) {
    // Only partition folders contain a file of this name; others beside them, such as queue, do
    // not.
    if (!std::filesystem::exists(entry.path() / "partition", ec)) continue;
    auto dev_text = read_file((entry.path() / "dev").string());
    if (!dev_text) continue;
    while (!dev_text->empty() && (dev_text->back() == '\n' || dev_text->back() == ' ')) {
      dev_text->pop_back();
    }
    if (auto dev = parse_dev(*dev_text)) out.insert(*dev);
  }
  return out;
}

platform::Status unmount_card(dev_t disk) {
  const std::set<dev_t> devices = card_device_numbers(disk);

  auto mounts = TRY(card_mounts(devices));
  // Mounts below another mount point go first, or the outer one stays busy.
  std::sort(mounts.begin(), mounts.end(), [](const MountEntry& a, const MountEntry& b) {
    // A nested mount point contains the outer path and is therefore longer: "/mnt/card/boot" (14
    // characters) goes before "/mnt/card" (9).
    return a.mount_point.size() > b.mount_point.size();
  });
  // A device mounted several times has one entry for each mount, and so gets one umount for each.
  for (const auto& m : mounts) run_quietly("umount", m.mount_point);

  // run_quietly reports nothing back, so reading the table again is the only test of whether the
  // unmounting worked.
  auto left = TRY(card_mounts(devices));
  if (!left.empty()) {
    return platform::fail(fmt::format(
        "The card is still mounted at {} — close the programs that use it and try again",
        left.front().mount_point));
  }
  return {};
}

}  // namespace flasher_ops::helper
