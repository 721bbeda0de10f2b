// Runs one flash job onto a loop device, as flash_image does, and prints its seconds.
// The loop device appears as /dev/sdz of a removable-disk listing inside a private mount
// namespace of this process, and is shown to the helper as removable the way its tests do. Usage: bench_flash_job_tool IMAGE LOOP_DEVICE HELPER WORK_DIR
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "flasher_ops/flash/flash_job.hpp"
#include "platform_testing/loop_device.hpp"

namespace fs = std::filesystem;

namespace {

// Builds surroundings in which a flash job takes a loop device for a removable card, then runs and
// times one job. Stub tools and environment variables come first, then the removable mark, then a
// /dev of this process's own. The device's number and size are read before that, because the new
// /dev hides the path given on the command line. The job then runs on an event loop in this same
// thread.
void script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  // This replaces the mode with 0700, giving the execute bit that a lookup through PATH needs.
  fs::permissions(path, fs::perms::owner_all);
}

bool private_dev(dev_t card) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Mounts are made private through the whole tree before /dev is covered; with shared propagation
  // the empty tmpfs would also appear in the namespace this one was copied from.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) return false;
  struct Node {
    const char* name;
    mode_t type;
    dev_t dev;
  };
  // The tmpfs starts empty, so each node is made by hand. The kernel finds a device by its number,
  // so /dev/sdz reaches the same loop device as the original path.
  for (Node n : {Node{"/dev/null", S_IFCHR, makedev(1, 3)}, Node{"/dev/zero", S_IFCHR, makedev(1, 5)},
                 Node{"/dev/urandom", S_IFCHR, makedev(1, 9)}, Node{"/dev/sdz", S_IFBLK, card}}) {
    if (::mknod(n.name, n.type | 0666, n.dev) != 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s IMAGE LOOP_DEVICE HELPER WORK_DIR\n", argv[0]);
    return 2;
  }
  const fs::path image = argv[1], helper = argv[3], work = argv[4];
  struct stat st {};
  if (::stat(argv[2], &st) != 0 || !S_ISBLK(st.st_mode)) {
    std::fprintf(stderr, "%s is not a block device\n", argv[2]);
    return 1;
  }
  std::uint64_t size = 0;
  {
    // The stat size of a block device is 0, so the size is taken from the position at its end.
    std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
    size = static_cast<std::uint64_t>(in.tellg());
  }
  fs::create_directories(work / "bin");
  fs::create_directories(work / "tmp");
  // Doubled braces are literal ones for fmt; only the size is filled in, so the listing agrees
  // with the real loop device.
  script(work / "bin" / "lsblk",
         fmt::format(R"(echo '{{"blockdevices":[{{"name":"sdz","size":{},"rm":true,"type":"disk","mountpoint":null,"model":"Bench Card"}}]}}')",
                     size));
  // These stand in front of the system's tools on PATH and report success without touching the
  // device.
  for (const char* tool : {"umount", "partprobe", "eject"}) script(work / "bin" / tool, "exit 0");
  ::setenv("PATH", ((work / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  ::setenv("TMPDIR", (work / "tmp").c_str(), 1);
  // The private directory, with the job's temporary image, lies in the cache directory.
  ::setenv("XDG_CACHE_HOME", (work / "cache").c_str(), 1);
  std::string why;
  if (!platform::testing::present_as_removable(st.st_rdev, &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  if (!private_dev(st.st_rdev)) {
    std::perror("private /dev");
    return 1;
  }

  flasher_ops::flash::FlashRequest request;
  request.job_id = "bench";
  request.image_path = image.string();
  request.target_disk = "/dev/sdz";
  request.hostname = "bench-drone";
  auto services = flasher_ops::flash::default_flash_job_services();
  // Answers with HELPER when asked for the current executable, in place of this benchmark's own
  // path.
  services.launch.current_exe = [helper] { return platform::Result<fs::path>(helper); };

  asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  // Spawning only queues the job; its work is done inside io.run(). Asking the future first would
  // block this thread forever, as no other thread runs the loop.
  auto future = asio::co_spawn(
      io, flasher_ops::flash::run_flash_job(flasher_ops::flash::new_flasher_state(), request, {}, services),
      asio::use_future);
  io.run();
  auto result = future.get();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "flash job failed: %s\n", result.error().c_str());
    return 1;
  }
  std::printf("%.3f\n", seconds);
  return 0;
}
