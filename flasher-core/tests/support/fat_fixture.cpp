// Fixture builders over truncate, sfdisk, mkfs.fat, mtools and fsck.fat.
#include "support/fat_fixture.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>



// Builds partitioned FAT disk images in a temporary directory and inspects them with outside
// programs. Those programs go through run_tool, which feeds the child's input, gathers its output
// and reports how it ended. Building steps pass that result to must, which turns a nonzero exit
// into an exception, while type, list and check hand the final result to the caller to judge. The
// partition table and the file system are written by separate tools, so start and size have to
// agree between them.
extern char** environ;

namespace fat_fixture {

ToolRun run_tool(const std::vector<std::string>& argv, const std::string& input) {
  int out[2];
  int in[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. A stray copy of in[1] there would
  // stop its own input from ever ending.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates at 0, 1 and 2 lose the close-on-exec flag and so survive into the program.
  // Error text shares the output pipe.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent still held out[1], the read loop below would never see end of file.
  close(in[0]);
  close(out[1]);
  ToolRun run;
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    run.output = "cannot start " + argv[0];
    return run;
  }
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = write(in[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Ends the child's standard input, so a tool that reads to end of file, as sfdisk does with its
  // script, can go on.
  close(in[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal follows the shell convention: signal 9 gives 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  // mkdtemp writes the unique name into the pattern's own buffer, so pattern holds the real path
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<unsigned char> read_file(const std::filesystem::path& path, std::size_t max) {
  std::ifstream in(path, std::ios::binary);
  const auto size = static_cast<std::size_t>(std::filesystem::file_size(path));
  std::vector<unsigned char> bytes(std::min(size, max));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}





namespace {

void must(const ToolRun& run, const std::string& what) {
  if (run.exit_code != 0) throw std::runtime_error(what + " failed: " + run.output);
}

}  // namespace

FatImage make_fat_image(const TempDir& dir, int fat_bits, std::uint64_t size_kib, int sectors_per_cluster,
                        const std::string& mbr_type) {
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  FatImage image;
  image.path = (dir / ("fat" + std::to_string(fat_bits) + ".img")).string();
  image.length = size_kib * 1024;
  must(run_tool({"truncate", "-s", std::to_string(image.offset + image.length + 1024 * 1024), image.path}),
       "truncate");
  must(run_tool({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image.path},
                "label: dos\nstart=2048, size=" + std::to_string(size_kib * 2) + ", type=" + mbr_type + "\n"),
       "sfdisk");
  // Sector 2048 is byte 1048576, the start given to sfdisk. image.offset has to equal it, because
  // check cuts the partition out at that offset.
  must(run_tool({"mkfs.fat", "-F", std::to_string(fat_bits), "-s", std::to_string(sectors_per_cluster),
                 "--offset", "2048", "-n", "VELMORA", image.path, std::to_string(size_kib)}),
       "mkfs.fat");
  return image;
}

void FatImage::put(const std::string& contents, const std::string& target, const TempDir& dir) const {
  const auto host = dir / "put.tmp";
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // mcopy reads it.
  std::ofstream(host, std::ios::binary) << contents;
  must(run_tool({"mcopy", "-o", "-i", mtools_image(), host.string(), target}), "mcopy");
}

ToolRun FatImage::type(const std::string& target) const {
  return run_tool({"mtype", "-i", mtools_image(), target});
}

ToolRun FatImage::list(const std::string& directory) const {
  return run_tool({"mdir", "-a", "-i", mtools_image(), directory});
}

ToolRun FatImage::check(const TempDir& dir) const {
  const auto copy = (dir / "partition.img").string();
  // The two iflag values make skip and count byte counts; without them they would count 1 MiB
  // blocks.
  must(run_tool({"dd", "if=" + path, "of=" + copy, "iflag=skip_bytes,count_bytes", "bs=1M",
                 "skip=" + std::to_string(offset), "count=" + std::to_string(length), "status=none"}),
       "dd");
  return run_tool({"fsck.fat", "-n", copy});
}

std::string make_disk(const TempDir& dir, const std::string& name, const std::string& sfdisk_script,
                      std::uint64_t total_bytes) {
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  const auto path = (dir / name).string();
  must(run_tool({"truncate", "-s", std::to_string(total_bytes), path}), "truncate");
  must(run_tool({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", path}, sfdisk_script), "sfdisk");
  return path;
}

// The partition table is not consulted: start_sector and size_kib must repeat what the script
// given to make_disk declared.
FatImage format_fat(const std::string& path, std::uint64_t start_sector, int fat_bits, std::uint64_t size_kib,
                    int sectors_per_cluster) {
  FatImage image;
  image.path = path;
  image.offset = start_sector * 512;
  image.length = size_kib * 1024;
  must(run_tool({"mkfs.fat", "-F", std::to_string(fat_bits), "-s", std::to_string(sectors_per_cluster),
                 "--offset", std::to_string(start_sector), "-n", "BOOT", path, std::to_string(size_kib)}),
       "mkfs.fat");
  return image;
}

}  // namespace fat_fixture
