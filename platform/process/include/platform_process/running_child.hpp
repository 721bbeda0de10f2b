// A started child as the rest of the program may signal it, from any thread. The child itself
// is signalled through its pidfd, and its process group only while the child is known not to
// have been reaped (until then no other process can take over its id as a process or a group
// id), so that no signal ever reaches a process that took over the id after the run.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>

#include "platform_files/unique_fd.hpp"

namespace platform::process {

class RunningChild {
 public:
  // Takes the child's pidfd; an empty one (kernels without pidfd_open) leaves only the id.
  RunningChild(pid_t pid, platform::files::UniqueFd pidfd);
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  pid_t pid() const { return pid_; }
  // For waiting on (readable once the child has exited); -1 without one. Stays owned here.
  int pidfd() const { return pidfd_.get(); }

  // Sends `signal` to the child's process group and to the child. Nothing is sent once the child
  // has been reaped. True when the signal reached the group or the child.
  bool signal_group(int signal);

  // Reaps the child when it has exited: its wait status (also on later calls), none while it
  // runs. -1 when it cannot be waited for.
  std::optional<int> try_reap();

 private:
  std::mutex lock_;
  const pid_t pid_;
  const platform::files::UniqueFd pidfd_;
  std::optional<int> status_;  // set once reaped
};

}  // namespace platform::process
