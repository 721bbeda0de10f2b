// The backup listing over a store of five 8 MiB backups (the size cap of a download), each
// mostly small members the listing never shows: time and peak memory of the listing, of
// reading the same files once (the floor), and of a whole strict reading of each file.
// Each measurement runs in a child process of its own, so that its peak memory is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "flasher_ops/backup/store.hpp"
#include "platform_files/read_regular_file.hpp"
#include "platform_json/parse.hpp"

namespace fs = std::filesystem;

namespace {

// A document of about `size` bytes: the four members the list shows, then settings made of
// many small values, the shape that costs a value tree the most.
std::string document(int n, std::size_t size) {
  std::string out = fmt::format(
      R"({{"format":1,"created":"2026-12-0{}T10:00:00Z","hostname":"drone-{}","card":{{"fightMode":true,)"
      R"("encryption":{{"threshold":1,"tangUrls":["http://tang"]}}}},"tailscale":{{"peers":[)",
      n, n);
  for (int i = 0; out.size() < size - 64; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(R"({{"id":{},"on":true,"a":[1,2,3,4],"k":"v{}"}})", i, i % 10);
  }
  return out + "]}}";
}

struct Figures {
  double seconds;
  long peak_kib;
};

Figures measure(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    work();
    std::_Exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  return {took.count(), usage.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "bench-backup-listing";
  fs::create_directories(dir);
  for (int n = 1; n <= 5; ++n) {
    std::ofstream(dir / fmt::format("drone-{}-2026120{}100000.json", n, n), std::ios::binary)
        << document(n, 8u << 20);
  }
  const auto read_once = [&] {
    std::size_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      bytes += platform::files::read_regular_file(entry.path())->bytes.size();
    }
    if (bytes == 0) std::_Exit(2);
  };
  const auto listing = [&] {
    if (flasher_ops::backup::list_backup_summaries(dir).size() != 5) std::_Exit(2);
  };
  const auto whole = [&] {
    for (const auto& entry : fs::directory_iterator(dir)) {
      auto bytes = platform::files::read_regular_file(entry.path());
      if (!platform::json::parse(bytes->bytes, {.duplicates = platform::json::DuplicateKeys::Keep})) std::_Exit(2);
    }
  };
  const Figures floor = measure(read_once);
  const Figures list = measure(listing);
  const Figures full = measure(whole);
  std::printf("read the files once: %.3f s, peak %ld MiB\n", floor.seconds, floor.peak_kib / 1024);
  std::printf("backup listing:      %.3f s, peak %ld MiB (%.1fx the time, %.1fx the memory of reading once)\n",
              list.seconds, list.peak_kib / 1024, list.seconds / floor.seconds,
              static_cast<double>(list.peak_kib) / static_cast<double>(floor.peak_kib));
  std::printf("whole strict reading: %.3f s, peak %ld MiB\n", full.seconds, full.peak_kib / 1024);
  fs::remove_all(dir);
  return 0;
}
