// The real Tang key server on 127.0.0.1 for a test: keys made by its own key generator in a
// directory of the test, tangd run per connection behind socat on a port the system chose.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform_testing/background_process.hpp"
#include "platform_testing/temp_dir.hpp"

namespace platform::testing {

class TangServer {
 public:
  // Throws when tangd, its key generator or socat are missing or do not start.
  TangServer();

  // Why the server cannot run here (a missing program), or nothing when it can.
  static std::optional<std::string> unavailable();

  int port() const { return port_; }
  std::string url(const std::string& path = "") const;
  // The key directory (the signing and exchange keys in JWK files).
  const std::filesystem::path& keys() const { return keys_; }

 private:
  TempDir dir_{"tang"};
  std::filesystem::path keys_;
  std::unique_ptr<BackgroundProcess> socat_;
  int port_ = 0;
};

}  // namespace platform::testing
