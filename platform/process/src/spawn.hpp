// Starting a child with posix_spawnp: pipes for its standard streams, its own process group,
// default signal dispositions, and a pidfd to wait on.
#pragma once

#include <sys/types.h>

#include "platform_core/result.hpp"
#include "platform_files/unique_fd.hpp"
#include "platform_process/command.hpp"

namespace platform::process::detail {

using UniqueFd = platform::files::UniqueFd;

struct Child {
  pid_t pid = -1;
  UniqueFd pidfd;   // may be empty on kernels without pidfd_open
  UniqueFd input;   // write end of the child's stdin, when Command::input is set
  UniqueFd out;     // read end of the child's stdout
  UniqueFd err;     // read end of the child's stderr
};

std::expected<Child, StartFailure> spawn(const Command& command);

}  // namespace platform::process::detail
