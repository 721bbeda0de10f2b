// A long-running outside program started by a test (a daemon, a responder), with its output
// in a log file, ended by its own process id when the object goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace platform::testing {

class BackgroundProcess {
 public:
  // Starts argv[0] (looked up on PATH) with `env` added to the environment. Throws when it
  // cannot be started.
  BackgroundProcess(const std::vector<std::string>& argv, std::filesystem::path log,
                    const std::vector<std::pair<std::string, std::string>>& env = {});
  ~BackgroundProcess();  // SIGTERM, then SIGKILL after two seconds
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  std::string log() const;  // what it wrote so far

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

}  // namespace platform::testing
