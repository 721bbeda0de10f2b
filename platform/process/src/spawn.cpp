// posix_spawnp with the child's streams on pipes. Everything the child inherits is chosen here:
// its environment, stdin (a pipe or /dev/null), its own process group so that a time limit can
// kill what it started, and default signal handling (an ignored SIGPIPE would otherwise be
// inherited through exec).
#include "spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

// Prepares a child in the calling process, starts it with one posix_spawnp call and hands back its
// pid, its pidfd and this process's pipe ends. spawn makes the pipes first, records in SpawnSetup
// what the child does with them, then builds the environment and argument arrays. A pipe or a
// start that fails comes back as a StartFailure with the error number. Nothing here waits for the
// child: the caller has to reap it, as run_child does through RunningChild.
extern char** environ;

namespace platform::process::detail {

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Fails with the error number.
std::expected<Pipe, int> make_pipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of children started meanwhile on other threads; a stray
  // copy of a write end would hold off the reader's end of file. The dup2 actions in spawn give
  // the child copies without the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A name in both unset_env and set_env ends up set: the inherited entry is dropped, then the new
// one is appended.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> entries;
  auto overridden = [&](std::string_view entry) {
    auto name = entry.substr(0, entry.find('='));
    for (const auto& unset : command.unset_env) if (unset == name) return true;
    for (const auto& [key, value] : command.set_env) if (key == name) return true;
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!overridden(*e)) entries.emplace_back(*e);
  }
  for (const auto& [key, value] : command.set_env) entries.push_back(key + "=" + value);
  return entries;
}

// Writing to a child that has closed its stdin must be an EPIPE, not the end of this process.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current{};
    // A handler the program has installed itself stays in place.
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

}  // namespace

std::expected<Child, StartFailure> spawn(const Command& command) {
  auto failed = [&](int os_error, std::string cause) {
    std::string message = fmt::format("Failed to run {}: {}", command.program, cause);
    return std::unexpected(StartFailure{os_error, std::move(cause), std::move(message)});
  };
  if (command.program.empty()) return failed(0, "no program given");
  // inherit_stdio wins: input given along with it is not fed.
  const bool feed = command.input && !command.inherit_stdio;
  if (feed) ignore_sigpipe_once();

  Pipe out;
  Pipe err;
  if (!command.inherit_stdio) {
    auto made_out = make_pipe();
    if (!made_out) return failed(made_out.error(), std::strerror(made_out.error()));
    auto made_err = make_pipe();
    if (!made_err) return failed(made_err.error(), std::strerror(made_err.error()));
    out = std::move(*made_out);
    err = std::move(*made_err);
  }
  Pipe in;
  if (feed) {
    auto made = make_pipe();
    if (!made) return failed(made.error(), std::strerror(made.error()));
    in = std::move(*made);
  }

  SpawnSetup setup;
  if (!command.inherit_stdio) {
    if (feed) {
      ::posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), STDIN_FILENO);
    } else {
      ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    ::posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), STDERR_FILENO);
  }
  if (command.working_dir) {
    ::posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir->c_str());
  }

  sigset_t defaults;
  ::sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::sigaddset(&defaults, sig);
  // A blocked signal would stay blocked through exec, hence the empty mask. Process group 0 gives
  // the child a new group whose id is its own pid, which RunningChild relies on when it signals
  // -pid.
  sigset_t none;
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  ::posix_spawnattr_setsigmask(&setup.attributes, &none);
  ::posix_spawnattr_setpgroup(&setup.attributes, 0);
  ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETPGROUP);

  // envp points into these strings, so it is filled only once env is complete: a later insertion
  // could move them. The same holds for args and argv.
  std::vector<std::string> env = child_environment(command);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> args;
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // The program is looked up on this process's PATH, not on one given in set_env.
  int rc = ::posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attributes,
                          argv.data(), envp.data());
  if (rc != 0) return failed(rc, std::strerror(rc));

  Child child;
  child.pid = pid;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    child.pidfd = UniqueFd(pidfd);
  }
  // The child's ends stay behind in the local pipes and go with them on return; a write end kept
  // open here would leave read_all waiting after the child has exited.
  child.out = std::move(out.read);
  child.err = std::move(err.read);
  if (feed) child.input = std::move(in.write);
  return child;
}

}  // namespace platform::process::detail
