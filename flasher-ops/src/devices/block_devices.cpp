// The write targets. The disk rows come from lsblk's JSON listing; a disk qualifies when it is a
// removable whole disk of 1 byte to 2 TB with a path the flash job writes that does not hold
// the running system. The partitions
// are read for that last test only: a removable disk the operator booted from must never be
// offered for erasing.
#include "flasher_ops/devices/block_devices.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "platform_utf8/utf8.hpp"
#include "platform_json/parse.hpp"
#include "platform_process/run.hpp"

namespace flasher_ops::devices {
namespace {

// Accepts a JSON integer or a string of decimal digits. Negative numbers, fractions, nulls and
// values beyond 64 bits give no size, and the caller then skips the disk.
std::optional<std::uint64_t> read_size(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (value.is_string()) {
    std::string_view text = value.get_ref<const std::string&>();
    // `std::from_chars` does not accept a plus sign, so one is dropped here: "+512" reads as 512,
    // while "++512" fails the digit check below.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t size = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    // The text is all digits by now, so what remains to catch is overflow: 18446744073709551616 is
    // one more than 64 bits hold and is rejected.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return size;
  }
  return std::nullopt;
}

// Looks at the entry's own mount point, then at its children recursively, since the system may sit
// on a partition or on a volume nested inside one. One match anywhere in the tree rules out the
// whole disk. The depth argument bounds the recursion.
bool holds_running_system(const nlohmann::json& entry, int depth = 0) {
  if (!entry.is_object() || depth > 16) return false;
  if (auto it = entry.find("mountpoint"); it != entry.end() && it->is_string()) {
    const auto& mount = it->get_ref<const std::string&>();
    // lsblk shows active swap as this word in place of a path, so it needs its own test beside the
    // list of mount points.
    if (mount == "[SWAP]") return true;
    for (auto system : system_mount_points) {
      if (mount == system) return true;
    }
  }
  if (auto it = entry.find("children"); it != entry.end() && it->is_array()) {
    for (const auto& child : *it) {
      if (holds_running_system(child, depth + 1)) return true;
    }
  }
  return false;
}

std::string trim(std::string_view text) { return std::string(platform::utf8::trim_white_space(text)); }

}  // namespace

// Accepts the prefix followed by at least one lower-case letter and nothing else: "/dev/sdb" and
// "/dev/sdaa" pass, while "/dev/sd", the partition "/dev/sdb1" and "/dev/mmcblk0" do not. The size
// test comes first so that the bare prefix fails; `all_of` would be true for an empty remainder.
bool writable_disk_path(std::string_view path) {
  constexpr std::string_view prefix = "/dev/sd";
  if (path.size() <= prefix.size() || !path.starts_with(prefix)) return false;
  return std::all_of(path.begin() + prefix.size(), path.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

nlohmann::ordered_json to_json(const BlockDevice& device) {
  nlohmann::ordered_json json;
  json["path"] = device.path;
  json["name"] = device.name;
  json["size"] = device.size;
  json["size_human"] = device.size_human;
  json["removable"] = device.removable;
  json["mounted"] = device.mounted;
  json["mount_points"] = device.mount_points;
  return json;
}

std::string format_size_human(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 7> units = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  std::size_t unit = 0;
  std::uint64_t scale = 1;
  // Steps are decimal, by 1000. For 31914983424 bytes the loop stops at a scale of 1000000000 and
  // the result is "31.9 GB"; 999 stays "999 B". The last unit needs a scale of 10^18, which still
  // fits in 64 bits.
  while (unit + 1 < units.size() && bytes / scale >= 1000) {
    scale *= 1000;
    ++unit;
  }
  if (unit == 0) return fmt::format("{} B", bytes);
  return fmt::format("{:.1f} {}", static_cast<double>(bytes) / static_cast<double>(scale), units[unit]);
}

std::vector<std::string> lsblk_arguments() {
  // `--bytes` makes SIZE a plain byte count; a rounded form such as "29.8G" would be refused by
  // `read_size`. The columns match the keys that `parse_lsblk_output` looks up, in lower case, so
  // the two change together.
  return {"--json", "--output", "NAME,SIZE,RM,TYPE,MOUNTPOINT,MODEL", "--bytes"};
}

// A listing with the wrong overall shape fails the call, while a row that does not qualify is just
// skipped. No qualifying disk gives an empty list, not an error.
platform::Result<std::vector<BlockDevice>> parse_lsblk_output(std::string_view text) {
  auto parsed = platform::json::parse_nlohmann(
      text, {.duplicates = platform::json::DuplicateKeys::LastWins});
  if (!parsed) return platform::fail("Failed to parse lsblk output", parsed.error());
  const auto& root = *parsed;
  if (!root.is_object()) return platform::fail("Unexpected lsblk output format");
  auto devices = root.find("blockdevices");
  if (devices == root.end() || !devices->is_array()) return platform::fail("Unexpected lsblk output format");

  std::vector<BlockDevice> rows;
  for (const auto& entry : *devices) {
    if (!entry.is_object()) continue;
    auto type = entry.find("type");
    if (type == entry.end() || !type->is_string() || *type != "disk") continue;
    auto rm = entry.find("rm");
    // The flag must be a JSON boolean; a row with "1" or 1 here is skipped, not guessed at.
    if (rm == entry.end() || !rm->is_boolean() || !rm->get<bool>()) continue;
    auto size_field = entry.find("size");
    if (size_field == entry.end()) continue;
    auto size = read_size(*size_field);
    if (!size || *size == 0 || *size > max_target_bytes) continue;
    // Tested on the whole entry, children included, before a row is built from it.
    if (holds_running_system(entry)) continue;

    BlockDevice row;
    auto name = entry.find("name");
    // A missing name leaves "/dev/", which the path check below rejects, so it needs no test of
    // its own.
    row.path = "/dev/" + (name != entry.end() && name->is_string() ? name->get<std::string>() : std::string());
    // A disk the job would refuse is not offered at all.
    if (!writable_disk_path(row.path)) continue;
    auto model = entry.find("model");
    row.name = model != entry.end() && model->is_string() ? trim(model->get_ref<const std::string&>())
                                                         : std::string("Unknown Device");
    row.size = *size;
    row.size_human = format_size_human(*size);
    row.removable = true;
    auto mount = entry.find("mountpoint");
    // This covers the disk's own mount point alone. Partitions are not consulted, so a mounted
    // partition does not show up in these two fields.
    if (mount != entry.end() && mount->is_string() && !mount->get_ref<const std::string&>().empty()) {
      row.mounted = true;
      row.mount_points.push_back(mount->get<std::string>());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

asio::awaitable<platform::Result<std::vector<BlockDevice>>> list_removable_disks() {
  platform::process::Command command{.program = "lsblk", .args = lsblk_arguments()};
  auto outcome = co_await platform::process::run_async(std::move(command));
  if (!outcome) co_return platform::fail(outcome.error());
  // lsblk's error output may contain bytes that are not UTF-8, so they are replaced before the
  // text goes into the message.
  if (outcome->exit_code != 0 || outcome->timed_out) {
    co_return platform::fail("lsblk failed", platform::utf8::replace_invalid_sequences(outcome->err));
  }
  co_return parse_lsblk_output(outcome->out);
}

BlockDevice usb_board_row(const UsbBoardFamily& family) {
  BlockDevice row;
  // The "usb:" prefix keeps boards apart from disk paths: a family "rk3588" becomes "usb:rk3588",
  // which `writable_disk_path` does not accept.
  row.path = "usb:" + family.id;
  row.name = fmt::format("{} board on USB, built-in storage", family.display_name);
  // Zero stands for a size not yet known, as the text on the next line tells the operator. Disks
  // never have it, because the parser drops empty ones.
  row.size = 0;
  row.size_human = "Size checked before writing";
  row.removable = true;
  row.mounted = false;
  return row;
}

asio::awaitable<platform::Result<std::vector<BlockDevice>>> list_block_devices(
    UsbFamilyLister usb_families) {
  auto disks = co_await list_removable_disks();
  if (!disks) co_return disks;
  // Boards are an addition to the disks: without a lister, or when it fails, the disks are still
  // returned. A failure to list the disks, by contrast, fails the whole call.
  if (!usb_families) co_return disks;
  auto attached = usb_families();
  if (!attached) co_return disks;
  // Boards follow the disks in this fixed order, whatever order the lister gives. The break leaves
  // one row per family even if it is reported twice, and a family with an id not in this array
  // gets no row.
  static constexpr std::array<std::string_view, 2> family_order = {"rk356x", "rk3588"};
  for (auto id : family_order) {
    for (const auto& family : *attached) {
      if (family.id == id) {
        disks->push_back(usb_board_row(family));
        break;
      }
    }
  }
  co_return disks;
}

}  // namespace flasher_ops::devices
