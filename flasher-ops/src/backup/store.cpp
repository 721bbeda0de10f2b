// The local backup store: storing a downloaded document, retention, listing, ids from outside
// and deletion.
#include "flasher_ops/backup/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "platform_files/read_regular_file.hpp"
#include "platform_files/unique_fd.hpp"
#include "platform_json/write.hpp"
#include "platform_time/rfc3339.hpp"
#include "flasher_ops/app_dirs/app_dirs.hpp"
#include "flasher_ops/validation/random_names.hpp"
#include <platform_utf8/ascii_case.hpp>

namespace flasher_ops::backup {

namespace fs = std::filesystem;

namespace {

using platform::files::UniqueFd;

std::string no_backup(std::string_view id) { return fmt::format("No backup named {} on this computer", id); }

bool is_outside_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The whole content of a regular file. Opening without blocking and refusing anything but a
// regular file keeps a stray pipe or device in the store from hanging the caller.
platform::Result<std::string> read_regular_file(const fs::path& path) {
  auto read = platform::files::read_regular_file(path);
  if (!read) return platform::fail(std::move(read.error()));
  return std::move(read->bytes);
}

}  // namespace

std::string backup_id(std::string_view hostname, std::string_view created) {
  std::string host;
  for (char c : hostname) {
    c = platform::utf8::ascii_lower(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') host += c;
  }
  const auto first = host.find_first_not_of('-');
  if (first == std::string::npos) host.clear();
  else host = host.substr(first, host.find_last_not_of('-') - first + 1);
  if (host.empty()) host = "drone";

  std::string stamp;
  for (char c : created) {
    if (c >= '0' && c <= '9') stamp += c;
  }
  if (stamp.empty()) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    stamp = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  }
  return host + "-" + stamp;
}

namespace {

// Temporary files are named apart from any backup ("." first, so never listed), with a fixed
// length: a backup whose own name just fits the file-name limit is written like any other.
constexpr std::string_view temporary_prefix = ".backup-";
constexpr std::string_view temporary_suffix = ".tmp";
constexpr std::size_t temporary_random_digits = 16;

bool is_hex_digits(std::string_view text, std::size_t count) {
  return text.size() == count &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ".backup-<16 hex>.tmp", and "<name>.json.<16 hex>.tmp" as earlier versions named them.
bool is_temporary_name(std::string_view name) {
  if (!name.ends_with(temporary_suffix)) return false;
  name.remove_suffix(temporary_suffix.size());
  if (name.starts_with(temporary_prefix)) {
    return is_hex_digits(name.substr(temporary_prefix.size()), temporary_random_digits);
  }
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && is_hex_digits(name.substr(dot + 1), temporary_random_digits) &&
         name.substr(0, dot).ends_with(".json");
}

// Writers hold the folder shared while their temporary file exists; the sweep takes it
// exclusively, so it only ever sees files whose writer is gone.
UniqueFd open_folder(const fs::path& folder) {
  return UniqueFd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

platform::Status write_private_file(const fs::path& path, std::string_view bytes) {
  // The new content goes to a file of its own beside the old one and replaces it only once it
  // is complete and on disk: a full disk or a crash keeps the old file (often a drone's only
  // backup). Created exclusively and without following links, so nothing planted is opened.
  const fs::path folder_path = path.parent_path();
  UniqueFd folder = open_folder(folder_path);
  if (folder.get() >= 0) {
    while (::flock(folder.get(), LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  const fs::path temporary = folder_path / fmt::format("{}{}{}", temporary_prefix,
                                                       validation::random_bytes(temporary_random_digits / 2),
                                                       temporary_suffix);
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return platform::fail(fmt::format("Failed to create {}: {}", path.string(), std::strerror(errno)));
  const auto failed_write = [&](int error) {
    fd.reset();
    ::unlink(temporary.c_str());
    return platform::fail(fmt::format("Failed to write {}: {}", path.string(), std::strerror(error)));
  };
  // The umask may only take bits away; make the mode exactly owner read and write.
  ::fchmod(fd.get(), 0600);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed_write(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return failed_write(errno);
  if (const int error = fd.close_now(); error != 0) return failed_write(error);
  // rename replaces a link at `path` itself, never what it points to.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return platform::fail(fmt::format("Failed to write {}: {}", path.string(), std::strerror(error)));
  }
  // The rename itself lasts once the folder is on disk too; a failure here changes nothing
  // that was already stored.
  if (folder.get() >= 0) ::fsync(folder.get());
  return {};
}

void remove_abandoned_temporaries(const fs::path& dir) {
  UniqueFd folder = open_folder(dir);
  if (folder.get() < 0) return;
  // Some write is under way (here or in another instance): its file is not abandoned; the
  // next opening of the store sweeps.
  if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return;
  std::error_code ec;
  std::vector<fs::path> abandoned;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_temporary_name(it->path().filename().string()) && it->is_regular_file(ec) && !it->is_symlink(ec)) {
      abandoned.push_back(it->path());
    }
  }
  // A half-written copy of a drone's secrets goes; a crash never leaves one behind for good.
  for (const fs::path& path : abandoned) ::unlink(path.c_str());
}

namespace {

bool is_ahead_of_the_clock(std::string_view created) {
  const auto instant = platform::time::parse_rfc3339(created);
  return instant && *instant > platform::time::Instant::of(std::chrono::system_clock::now() + future_tolerance);
}

}  // namespace

platform::Result<BackupSummary> create_backup(const fs::path& dir, std::string_view bytes) {
  auto header = open_backup(bytes);
  if (!header) return platform::fail(std::move(header.error()));
  // Retention keeps the newest five by `created`: a date ahead of this computer's clock would
  // outrank, and so evict, every real backup of that drone.
  if (is_ahead_of_the_clock(header->created)) {
    return platform::fail(fmt::format(
        "This backup is dated {}, later than this computer's clock — check the drone's clock, then back it up again",
        header->created));
  }
  const std::string id = backup_id(header->hostname, header->created);
  // Host names that differ only in what the id drops ("Hawk_3", "hawk3") share ids: one drone's
  // backup never replaces another's.
  if (auto existing = read_regular_file(dir / (id + ".json"))) {
    if (auto other = open_backup(*existing); other && other->hostname != header->hostname) {
      return platform::fail(fmt::format("{} already holds a backup of \"{}\" — not replacing it with one of \"{}\"",
                                        id, other->hostname, header->hostname));
    }
  }

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return platform::fail(fmt::format("Failed to create {}: {}", dir.string(), ec.message()));
  if (auto written = write_private_file(dir / (id + ".json"), bytes); !written) {
    return platform::fail(std::move(written.error()));
  }
  BackupSummary summary = summarize_backup(id, *header);

  // Newest first, except that backups dated ahead of the clock (stored before such dates were
  // refused) come last: they cannot be newer than a real backup, and must not evict one.
  std::vector<BackupSummary> same_host;
  for (BackupSummary& entry : list_backup_summaries(dir)) {
    if (entry.hostname == summary.hostname) same_host.push_back(std::move(entry));
  }
  std::stable_partition(same_host.begin(), same_host.end(),
                        [&](const BackupSummary& entry) { return !is_ahead_of_the_clock(entry.created); });
  for (std::size_t k = kept_per_hostname; k < same_host.size(); ++k) (void)remove_backup_file(dir, same_host[k].id);
  return summary;
}

std::vector<BackupSummary> list_backup_summaries(const fs::path& dir) {
  remove_abandoned_temporaries(dir);
  std::vector<BackupSummary> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "json") != 0) continue;
    const std::string id = name.substr(0, dot);
    if (!platform::json::is_valid_utf8(id)) continue;
    auto bytes = read_regular_file(it->path());
    if (!bytes) continue;
    auto header = open_backup(*bytes);
    if (!header) continue;
    out.push_back(summarize_backup(id, *header));
  }
  std::stable_sort(out.begin(), out.end(), [](const BackupSummary& a, const BackupSummary& b) {
    const int c = std::string_view(a.created).compare(b.created);
    if (c != 0) return c > 0;
    return std::string_view(a.id) < std::string_view(b.id);
  });
  return out;
}

platform::Result<fs::path> backup_file_path(const fs::path& dir, std::string_view id) {
  if (!is_outside_id(id)) return platform::fail(no_backup(id));
  return dir / (std::string(id) + ".json");
}

platform::Status remove_backup_file(const fs::path& dir, std::string_view id) {
  auto path = backup_file_path(dir, id);
  if (!path) return platform::fail(std::move(path.error()));
  if (::unlink(path->c_str()) != 0) return platform::fail(no_backup(id));
  return {};
}

platform::Result<std::string> read_backup_bytes(const fs::path& dir, std::string_view id) {
  auto path = backup_file_path(dir, id);
  if (!path) return platform::fail(std::move(path.error()));
  auto bytes = read_regular_file(*path);
  if (!bytes) return platform::fail(no_backup(id));
  return bytes;
}

platform::Result<std::vector<BackupSummary>> list_backups() {
  auto dir = flasher_ops::app_dirs::backups_dir();
  if (!dir) return platform::fail(std::move(dir.error()));
  return list_backup_summaries(*dir);
}

platform::Status delete_backup(std::string_view id) {
  auto dir = flasher_ops::app_dirs::backups_dir();
  if (!dir) return platform::fail(std::move(dir.error()));
  return remove_backup_file(*dir, id);
}

}  // namespace flasher_ops::backup
