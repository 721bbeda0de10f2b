// Helpers for the operations' tests.
#include "support/ops_testing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform_process/run.hpp"
#include "platform_testing/script_file.hpp"

namespace ops_testing {

// Runs external programs and moves whole files in and out of strings for the tests. A tool that
// cannot run or fails, or a file that cannot be written, ends in std::runtime_error, so callers
// use the results without checking them.
std::string tool(const std::vector<std::string>& argv, const std::optional<std::string>& input) {
  // Braced initialisers are evaluated in order, so an empty argv throws std::out_of_range at at(0)
  // before begin() + 1 could step past the end.
  platform::process::Command command{.program = argv.at(0),
                                     .args = {argv.begin() + 1, argv.end()},
                                     .input = input,
                                     .max_output_bytes = std::size_t(1) << 31};
  auto outcome = platform::process::run(command);
  if (!outcome) throw std::runtime_error(outcome.error());
  if (!outcome->succeeded()) {
    throw std::runtime_error(argv.at(0) + " " + platform::process::describe_failure(*outcome));
  }
  return outcome->out;
}

std::string sha256_file(const std::filesystem::path& path) {
  // The digest comes first on the output line; the cut drops the file name after it.
  return tool({"sha256sum", path.string()}).substr(0, 64);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened gives an empty string here, not an exception.
  text << in.rdbuf();
  return text.str();
}

std::string image_bytes(std::size_t random_bytes, std::size_t zero_bytes, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(random_bytes + zero_bytes, '\0');
  for (std::size_t i = 0; i < random_bytes; ++i) bytes[i] = static_cast<char>(random() & 0xFF);
  return bytes;
}

void write_script(const std::filesystem::path& path, const std::string& body) {
  platform::testing::write_script(path, body);
}

}  // namespace ops_testing
