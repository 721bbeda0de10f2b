// The caller's rights and folders, for the root helper.
#include <flasher_ops/helper/caller_files.hpp>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include "errno_text.hpp"

namespace flasher_ops::helper {
namespace {

using platform::files::UniqueFd;

// Accepts a decimal number only when it fills the whole text: "1000" gives 1000, while "1000x", "
// 1000" and "-1" give nothing, because from_chars skips no spaces and takes no sign for an
// unsigned type.
std::optional<uid_t> parse_uid(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::string_view view(text);
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  // The largest 32-bit value is refused as well: (uid_t)-1 is no user but the "leave unchanged"
  // argument of the id-setting calls, so CallerRights::take could not switch to it.
  if (ec != std::errc() || end != view.data() + view.size() || value >= static_cast<unsigned long>(-1u)) {
    return std::nullopt;
  }
  return static_cast<uid_t>(value);
}

// The first getgroups call, with size 0, only counts; the second fills the vector. The result is
// cut to what the second call reports, and is empty if either call fails.
std::vector<gid_t> current_groups() {
  int n = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (n > 0) {
    n = ::getgroups(n, groups.data());
    groups.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return groups;
}

}  // namespace

platform::Result<Caller> invoking_user() {
  Caller caller;
  const char* pkexec_uid = std::getenv("PKEXEC_UID");
  // Only pkexec, which runs us as root, decides who the caller is; an unprivileged run is that
  // user's own whatever its environment says.
  if (::getuid() != 0 || pkexec_uid == nullptr) {
    caller.uid = ::getuid();
    caller.gid = ::getgid();
    caller.groups = current_groups();
    return caller;
  }
  auto uid = parse_uid(pkexec_uid);
  if (!uid) return platform::fail(fmt::format("PKEXEC_UID {} is not a user id", pkexec_uid));
  // The strings of entry point into buffer, so buffer has to live until the last use of
  // entry.pw_name in getgrouplist below.
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A user id without an account is no error for getpwuid_r: it returns 0 and leaves found null,
  // so both are tested.
  if (::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return platform::fail(fmt::format("The user who started the helper (uid {}) is unknown", *uid));
  }
  caller.uid = *uid;
  caller.gid = entry.pw_gid;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // count goes in as the room available and comes back as the number of groups. With 70 groups the
  // first call fails and sets count to 70, the vector grows to that, and the second call fills it.
  // If that fails too, the caller is left with no groups rather than with a partly filled list.
  if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<std::size_t>(count));
  caller.groups = std::move(groups);
  return caller;
}

// Switches file access to the caller for as long as the returned object lives. Only the groups and
// the file-system ids change; the effective uid stays 0, which is what allows the destructor to
// switch back. When the process is not root, or the caller is root, there is nothing to switch and
// the object stays inactive.
platform::Result<CallerRights> CallerRights::take(const Caller& caller) {
  CallerRights rights;
  if (::geteuid() != 0 || caller.uid == 0) return rights;
  // Saved before setgroups replaces the list, since the destructor has no other source for it.
  rights.old_groups_ = current_groups();
  if (::setgroups(caller.groups.size(), caller.groups.data()) != 0) {
    return platform::fail("Failed to take the caller's groups", errno_text(errno));
  }
  // Set as soon as the groups have changed, so that the failure return further down also runs a
  // destructor that restores them.
  rights.active_ = true;
  // Both calls return the previous id, which is kept for the way back.
  rights.old_gid_ = static_cast<gid_t>(::setfsgid(caller.gid));
  rights.old_uid_ = static_cast<uid_t>(::setfsuid(caller.uid));
  // setfsuid reports no failure; asking again tells whether it took.
  if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != caller.uid ||
      static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != caller.gid) {
    return platform::fail("Failed to take the caller's file-system ids");
  }
  return rights;
}

// The source is switched off so that the rights are restored once, by the last holder, and not
// when the local object in take is destroyed after being moved into the result.
CallerRights::CallerRights(CallerRights&& other) noexcept
    : active_(other.active_), old_uid_(other.old_uid_), old_gid_(other.old_gid_),
      old_groups_(std::move(other.old_groups_)) {
  other.active_ = false;
}

CallerRights::~CallerRights() {
  if (!active_) return;
  ::setfsuid(old_uid_);
  ::setfsgid(old_gid_);
  (void)::setgroups(old_groups_.size(), old_groups_.data());
}

// Splits the path at its last slash and walks the folder part one component at a time from "/".
// For "/srv/work/card.img" the name is "card.img" and the walk opens "srv", then "work". The
// answer holds the open folder and the bare name, so open_caller_file can reach the file without
// resolving the path again.
platform::Result<CallerFile> open_caller_folder(const std::string& path, const Caller& caller) {
  auto refuse = [&](std::string_view reason) { return platform::fail(fmt::format("{}: {}", path, reason)); };
  if (path.empty() || path.front() != '/') return refuse("not an absolute path");
  // The system calls below take C strings and would stop at the NUL, opening something other than
  // the path that was given.
  if (path.find('\0') != std::string::npos) return refuse("the path holds a NUL byte");
  const auto slash = path.find_last_of('/');
  std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return refuse("not a file name");

  // Held until the function returns, so the kernel checks search permission on every folder
  // against the caller, not root.
  auto rights = CallerRights::take(caller);
  if (!rights) return refuse(rights.error());
  UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return refuse(errno_text(errno));
  std::string_view rest = std::string_view(path).substr(0, slash);
  std::string walked;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) break;
    auto end = rest.find('/');
    std::string component(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    walked += "/" + component;
    // Each component is opened relative to the folder already held, so renaming a folder that has
    // been passed does not redirect the walk. O_NOFOLLOW makes a link fail here instead of leading
    // elsewhere.
    UniqueFd next(::openat(folder.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // Kept because fstatat may overwrite errno. The second look only serves to name a symbolic
      // link clearly in the message.
      const int error = errno;
      struct stat st {};
      if (::fstatat(folder.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return refuse(fmt::format("{} is a symbolic link", walked));
      }
      return refuse(fmt::format("{}: {}", walked, errno_text(error)));
    }
    folder = std::move(next);
  }
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return refuse(errno_text(errno));
  if (st.st_uid != caller.uid) return refuse("its folder belongs to another user");
  // Whoever can write to a folder can replace the files in it, so mode 0755 passes and 0775 is
  // refused, even if the group has no other members.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("its folder is writable by other users");
  return CallerFile{std::make_shared<UniqueFd>(std::move(folder)), std::move(name), path};
}

platform::Result<UniqueFd> open_caller_file(const CallerFile& file, const Caller& caller, int flags) {
  auto rights = CallerRights::take(caller);
  if (!rights) return std::unexpected(rights.error());
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO; the type is tested only
  // afterwards, on the descriptor. Mode 0600 matters only if flags contain O_CREAT, and a file
  // created here belongs to the caller because the file-system uid is the caller's.
  UniqueFd fd(::openat(file.folder->get(), file.name.c_str(),
                       flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd) return platform::fail(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return platform::fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return platform::fail("not a regular file");
  if (st.st_uid != caller.uid) return platform::fail("owned by another user");
  // A count of 2 or more means the same file is also reachable under another name, perhaps in a
  // folder that was not checked; 0 means it has been deleted since it was opened.
  if (st.st_nlink != 1) return platform::fail("has other names (hard links)");
  return fd;
}

}  // namespace flasher_ops::helper
