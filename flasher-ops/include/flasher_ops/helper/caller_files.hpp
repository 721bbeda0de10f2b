// The helper runs as root on paths an unprivileged process chose. Everything it is handed is
// reached with the rights of the user who started it (pkexec's PKEXEC_UID, else the real user),
// and the files it exchanges with the GUI (provision, progress and image-ready file) must lie in
// a folder of that user's own, reached without following a symbolic link anywhere on the way.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <platform_core/result.hpp>
#include <platform_files/unique_fd.hpp>

namespace flasher_ops::helper {

struct Caller {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// PKEXEC_UID when the helper runs as root under pkexec, else the real user and groups. A
// PKEXEC_UID that is not a known user fails: the helper cannot tell whose rights to use.
platform::Result<Caller> invoking_user();

// While alive, the process opens files with the caller's file-system ids and groups
// (setfsuid, setfsgid, setgroups), so that root's rights never open what the caller could not.
// Nothing changes when the process is not root or the caller is root.
class CallerRights {
 public:
  static platform::Result<CallerRights> take(const Caller& caller);
  CallerRights(CallerRights&& other) noexcept;
  CallerRights& operator=(CallerRights&&) = delete;
  CallerRights(const CallerRights&) = delete;
  ~CallerRights();

 private:
  CallerRights() = default;
  bool active_ = false;
  uid_t old_uid_ = 0;
  gid_t old_gid_ = 0;
  std::vector<gid_t> old_groups_;
};

// A file exchanged with the GUI: the descriptor of its folder (checked) and its name in it.
struct CallerFile {
  std::shared_ptr<platform::files::UniqueFd> folder;
  std::string name;
  std::string path;
};

// Opens the folder of an absolute `path` component by component without following a symbolic
// link, as the caller, and checks that the caller owns it and nobody else may write to it.
// "{path}: {reason}" with reasons such as "not an absolute path", "{component} is a symbolic
// link", "its folder belongs to another user", "its folder is writable by other users".
platform::Result<CallerFile> open_caller_folder(const std::string& path, const Caller& caller);

// Opens the file in its folder as the caller: never through a link, never blocking on a FIFO or
// a device, and only a regular file owned by the caller with a single name passes. `flags` are
// the open flags (O_CREAT creates with mode 0600, owned by the caller). The error is the
// system's text or "not a regular file", "owned by another user", "has other names (hard links)".
platform::Result<platform::files::UniqueFd> open_caller_file(const CallerFile& file, const Caller& caller,
                                                             int flags);

}  // namespace flasher_ops::helper
