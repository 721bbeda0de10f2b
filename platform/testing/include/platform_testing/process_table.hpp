// Looking processes up in /proc: whether one still runs, and which are a process's children
// (a child that was never reaped shows up as one).
#pragma once

#include <sys/types.h>

#include <set>

namespace platform::testing {

// True while the process exists and is not a zombie.
bool process_running(pid_t pid);

// Every process whose parent is `parent`, zombies included.
std::set<pid_t> children_of(pid_t parent);

}  // namespace platform::testing
