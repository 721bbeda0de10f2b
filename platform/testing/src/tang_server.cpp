// tangd speaks HTTP on its standard streams, one connection per run: socat accepts on a port
// of the system's choosing, says which in its log, and runs tangd for each connection.
#include "platform_testing/tang_server.hpp"

#include <regex>
#include <stdexcept>
#include <thread>

#include "platform_testing/tool_run.hpp"

namespace platform::testing {
namespace {

constexpr const char* tangd = "/usr/libexec/tangd";
constexpr const char* keygen = "/usr/libexec/tangd-keygen";

}  // namespace

std::optional<std::string> TangServer::unavailable() {
  for (const char* program : {tangd, keygen}) {
    if (!std::filesystem::exists(program)) return std::string(program) + " is missing (Debian package tang-common)";
  }
  if (run_tool({"socat", "-V"}).exit_code != 0) return "socat is missing (Debian package socat)";
  return std::nullopt;
}

TangServer::TangServer() {
  if (auto missing = unavailable()) throw std::runtime_error(*missing);
  keys_ = dir_ / "db";
  std::filesystem::create_directory(keys_);
  must(run_tool({keygen, keys_.string()}), "tangd-keygen");
  // socat splits the EXEC address at spaces; the temporary directory's path has none.
  socat_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"socat", "-d", "-d", "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr,fork",
                               "EXEC:" + std::string(tangd) + " " + keys_.string()},
      dir_ / "socat.log");
  const std::regex listening("listening on AF=2 127\\.0\\.0\\.1:([0-9]+)");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::smatch found;
  std::string log;
  while (!std::regex_search(log = socat_->log(), found, listening)) {
    if (!socat_->running() || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("socat did not listen: " + log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  port_ = std::stoi(found[1]);
}

std::string TangServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace platform::testing
