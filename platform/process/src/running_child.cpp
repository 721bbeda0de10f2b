// The reap and every signal to the child's id take one lock, so that a signal to the process
// group is never sent after the reap that would free that id.
#include "platform_process/running_child.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace platform::process {

RunningChild::RunningChild(pid_t pid, platform::files::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

bool RunningChild::signal_group(int signal) {
  std::lock_guard hold(lock_);
  if (status_ || pid_ <= 0) return false;
  bool delivered = ::kill(-pid_, signal) == 0;
  if (pidfd_) {
    delivered = ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) == 0 || delivered;
  } else {
    delivered = ::kill(pid_, signal) == 0 || delivered;
  }
  return delivered;
}

std::optional<int> RunningChild::try_reap() {
  std::lock_guard hold(lock_);
  if (status_) return status_;
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == pid_) {
    status_ = status;
  } else if (rc < 0) {
    status_ = -1;  // not ours to wait for (any more): nothing may be sent to the id either
  }
  return status_;
}

}  // namespace platform::process
