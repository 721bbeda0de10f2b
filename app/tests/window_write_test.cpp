// The real application end to end: the built executable under a private X server, driven only
// through the debug API's /action and /state, writes a loop-device card from a local .img.xz.
//
// Everything runs in a child process with namespaces of its own: a network namespace that has
// only loopback (nothing can leave the machine), and a mount namespace whose /dev holds an
// "sdz" node for the loop device (which the kernel reports as removable there), next to a fake
// lsblk that lists it as a removable disk. The parent then checks the card with a byte
// comparison against the image, fsck.fat -n and mtools.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform_testing/loop_device.hpp"
#include "platform_testing/temp_dir.hpp"
#include "platform_testing/tool_run.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using platform::testing::must;
using platform::testing::run_tool;

const fs::path kBinary = fs::path(VELMORA_BINARY_DIR) / "app" / "velmora-flasher";
const fs::path kWithXvfb = fs::path(VELMORA_SOURCE_DIR) / "platform" / "webview" / "tests" / "with-xvfb";
constexpr std::size_t MiB = 1 << 20;
constexpr std::size_t kImageSize = 16 * MiB, kCardSize = 32 * MiB;
constexpr std::size_t kBootStart = 1 * MiB, kBootEnd = 3 * MiB;
constexpr char kCardByte = '\x6B';
// The namespace is the child's own, so any fixed port is free there.
constexpr int kPort = 48765;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// Incompressible bytes with a FAT12 boot partition at [1 MiB, 3 MiB), as a release image has.
std::string make_image(const fs::path& path) {
  std::string bytes(kImageSize, '\0');
  std::uint32_t x = 0x9E3779B9;
  for (char& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  write_text(path, bytes);
  must(run_tool({"sfdisk", "-q", path.string()}, "label: dos\n2048,4096,c\n"), "sfdisk");
  must(run_tool({"mkfs.fat", "-F", "12", "--offset", "2048", path.string(), "2048"}), "mkfs.fat");
  return read_text(path);
}

// What the child reports: the debug API's answers that the parent checks.
struct Drive {
  json log = json::object();
  std::string failure;
};

class DebugClient {
 public:
  explicit DebugClient(int port) : client_("127.0.0.1", port) {
    client_.set_connection_timeout(2s);
    client_.set_read_timeout(15s);
    client_.set_default_headers({{"X-Velmora-Flasher-Debug", "1"}});
  }
  json get(const std::string& path) {
    auto r = client_.Get(path);
    if (!r) throw std::runtime_error("GET " + path + " failed: " + httplib::to_string(r.error()));
    return parse(r->status, r->body, path);
  }
  json action(const json& body) {
    auto r = client_.Post("/action", body.dump(), "application/json");
    if (!r) throw std::runtime_error("POST /action failed: " + httplib::to_string(r.error()));
    return parse(r->status, r->body, body.dump());
  }
  // Polls /state until `done` holds; throws after `limit`.
  json until(const std::function<bool(const json&)>& done, std::chrono::seconds limit, const std::string& what) {
    const auto end = std::chrono::steady_clock::now() + limit;
    json last;
    while (std::chrono::steady_clock::now() < end) {
      try {
        last = get("/state");
        if (done(last)) return last;
      } catch (const std::exception& e) {
        last = json{{"exception", e.what()}};
      }
      std::this_thread::sleep_for(200ms);
    }
    throw std::runtime_error("timed out waiting for " + what + "; last state " + last.dump());
  }

 private:
  static json parse(int status, const std::string& body, const std::string& what) {
    json value = json::parse(body, nullptr, false);
    if (value.is_discarded()) throw std::runtime_error(what + ": status " + std::to_string(status) + " body " + body);
    value["httpStatus"] = status;
    return value;
  }
  httplib::Client client_;
};

// The loopback interface comes up down in a new network namespace.
void loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
  if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) throw std::runtime_error("lo flags");
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) throw std::runtime_error("lo up");
  ::close(fd);
}

// A /dev of our own: the usual character devices, shared memory for WebKit, and sdz.
void private_dev(dev_t card) {
  if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) throw std::runtime_error("tmpfs /dev");
  struct Node { const char* name; mode_t type; dev_t dev; };
  for (Node n : {Node{"/dev/null", S_IFCHR, makedev(1, 3)}, Node{"/dev/zero", S_IFCHR, makedev(1, 5)},
                 Node{"/dev/full", S_IFCHR, makedev(1, 7)}, Node{"/dev/random", S_IFCHR, makedev(1, 8)},
                 Node{"/dev/urandom", S_IFCHR, makedev(1, 9)}, Node{"/dev/tty", S_IFCHR, makedev(5, 0)},
                 Node{"/dev/sdz", S_IFBLK, card}}) {
    if (::mknod(n.name, n.type | 0666, n.dev) != 0) throw std::runtime_error(n.name);
  }
  ::mkdir("/dev/shm", 01777);
  if (::mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) throw std::runtime_error("tmpfs /dev/shm");
  ::symlink("/proc/self/fd", "/dev/fd");
  ::symlink("/proc/self/fd/0", "/dev/stdin");
  ::symlink("/proc/self/fd/1", "/dev/stdout");
  ::symlink("/proc/self/fd/2", "/dev/stderr");
}

pid_t spawn_app(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start the application");
  return pid;
}

void stop_app(pid_t pid) {
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(100ms);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

class WindowWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop device and private namespaces";
    if (run_tool({"sh", "-c", "command -v Xvfb"}).exit_code != 0) GTEST_SKIP() << "needs Xvfb";
    for (const char* d : {"bin", "home", "config/one.velmora.flasher", "data", "cache", "tmp"}) fs::create_directories(dir_ / d);
    raw_ = make_image(dir_ / "drone.img");
    must(run_tool({"xz", "-k", "-T1", "-3", (dir_ / "drone.img").string()}), "xz");
    write_text(dir_ / "card.img", std::string(kCardSize, kCardByte));
    // Shown to the helper as a removable disk in this process's own mount namespace, which the
    // driving child below inherits.
    std::string why;
    loop_ = platform::testing::attach_removable_loop_device(dir_ / "card.img", &why);
    if (!loop_) GTEST_SKIP() << why;

    const auto exec = fs::perms::owner_all;
    const json disk = {{"name", "sdz"}, {"size", kCardSize}, {"rm", true}, {"type", "disk"},
                       {"mountpoint", nullptr}, {"model", "Test Card"}};
    write_text(dir_ / "lsblk.json", json{{"blockdevices", json::array({disk})}}.dump());
    // While "slow" exists the listing takes three seconds: long enough for a cancel to arrive
    // while the write is still being prepared.
    write_text(dir_ / "bin" / "lsblk",
               "#!/bin/sh\n[ -e '" + (dir_ / "slow").string() + "' ] && sleep 3\ncat '" + (dir_ / "lsblk.json").string() + "'\n", exec);
    for (const char* tool : {"umount", "partprobe", "eject"}) write_text(dir_ / "bin" / tool, "#!/bin/sh\nexit 0\n", exec);
    for (const char* tool : {"tailscale", "xdg-open"}) write_text(dir_ / "bin" / tool, "#!/bin/sh\nexit 1\n", exec);
    // An nmcli that cannot be started (and that shadows any real one): the WiFi country must
    // still come from the locale.
    write_text(dir_ / "bin" / "nmcli", "not a program\n", exec);
    // Only where the image is: everything else is set over the debug API.
    write_text(dir_ / "config" / "one.velmora.flasher" / "settings.json",
               json{{"useLocalImage", true}, {"localImagePath", (dir_ / "drone.img.xz").string()}}.dump());
  }
  std::vector<std::string> app_env() const {
    const std::string path = (dir_ / "bin").string() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    return {"PATH=" + path, "HOME=" + (dir_ / "home").string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
            "XDG_DATA_HOME=" + (dir_ / "data").string(), "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
            "TMPDIR=" + (dir_ / "tmp").string(), "VELMORA_FLASHER_DEBUG_ALLOW_WRITE=1", "LANG=en_GB.UTF-8",
            "NO_AT_BRIDGE=1"};
  }

  // The operator's part, over the debug API only.
  void drive(Drive& d) {
    DebugClient api(kPort);
    for (int i = 0;; ++i) {
      try {
        d.log["health"] = api.get("/health");
        break;
      } catch (const std::exception&) {
        if (i == 300) throw;
        std::this_thread::sleep_for(200ms);
      }
    }
    api.until([](const json& s) { return s.value("ok", false); }, 60s, "the window to answer");
    d.log["consent"] = api.action({{"action", "consent"}, {"share", false}});
    api.until([](const json& s) { return s.value("page", "") == "os"; }, 20s, "the first step");
    d.log["set"] = api.action({{"action", "set"}, {"hostname", "falcon-e2e"}, {"ssid", "Flightline"},
                                {"wifiPassword", "flightline-pass"}, {"sshMode", "disabled"}});
    d.log["goto"] = api.action({{"action", "goto"}, {"page", "storage"}});
    api.until([](const json& s) { return s.contains("disks") && !s["disks"].empty(); }, 30s, "the card listing");
    d.log["disk"] = api.action({{"action", "set"}, {"disk", "/dev/sdz"}});
    d.log["ready"] = api.until([](const json& s) { return s.value("canFlash", false); }, 20s, "canFlash");

    // First a run that is cancelled while it is still being prepared.
    write_text(dir_ / "slow", "");
    d.log["flash1"] = api.action({{"action", "flash"}});
    api.until([](const json& s) { return s.value("writing", false); }, 20s, "the first run");
    d.log["cancel"] = api.action({{"action", "cancel"}});
    fs::remove(dir_ / "slow");
    d.log["cancelled"] = api.until([](const json& s) { return !s.value("writing", true); }, 120s, "the cancelled run's end");
    d.log["cardHeadAfterCancel"] = read_text(dir_ / "card.img").substr(0, MiB) == std::string(MiB, kCardByte);

    // Then the write itself, from the end screen.
    d.log["flash2"] = api.action({{"action", "flash"}});
    // The cancelled run's error stays until this run has started.
    api.until([](const json& s) { return s.value("writing", false) || s.value("written", false); }, 20s, "the second run");
    d.log["written"] = api.until([](const json& s) { return !s.value("writing", true); }, 180s, "the write's end");
  }

  platform::testing::TempDir dir_{"window-write"};
  std::string raw_;
  std::optional<platform::testing::LoopDevice> loop_;
};

TEST_F(WindowWrite, DrivenOverTheDebugApiWritesTheCardAndACancelledRunLeavesItAlone) {
  const fs::path result = dir_ / "drive.json";
  const fs::path log = dir_ / "app.log";
  pid_t child = ::fork();
  if (child == 0) {
    Drive d;
    pid_t app = -1;
    try {
      if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) throw std::runtime_error("unshare");
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) throw std::runtime_error("private /");
      loopback_up();
      private_dev(loop_->device());
      app = spawn_app({kWithXvfb.string(), kBinary.string(), "--debug-port", std::to_string(kPort)}, app_env(), log);
      drive(d);
    } catch (const std::exception& e) {
      d.failure = e.what();
    }
    if (app > 0) stop_app(app);
    write_text(result, json{{"log", d.log}, {"failure", d.failure}}.dump());
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const json report = json::parse(read_text(result), nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << "no report from the driving process";
  const json& l = report["log"];
  ASSERT_EQ(report["failure"], "") << report.dump(1) << "\napplication output:\n" << read_text(log);

  EXPECT_EQ(l["health"]["allowWrite"], true);
  // The API hands bodies on with their keys in byte order, so that is the order applied.
  EXPECT_EQ(l["set"]["applied"], json({"hostname", "sshMode", "ssid", "wifiPassword"}));
  EXPECT_EQ(l["ready"]["disk"], "/dev/sdz");
  EXPECT_EQ(l["ready"]["sourceKind"], "local");
  EXPECT_EQ(l["flash1"], json({{"ok", true}, {"httpStatus", 200}}));
  EXPECT_EQ(l["cancel"], json({{"ok", true}, {"httpStatus", 200}}));
  const json& cancelled = l["cancelled"];
  EXPECT_TRUE(cancelled["error"].is_string()) << cancelled.dump();
  EXPECT_EQ(cancelled["written"], false);
  EXPECT_EQ(cancelled["status"], "Write stopped");
  EXPECT_EQ(l["cardHeadAfterCancel"], true) << "the cancelled run changed the card's first megabyte";

  const json& written = l["written"];
  ASSERT_EQ(written["written"], true) << written.dump(1) << "\n" << read_text(log);
  std::cout << "cancelled run: " << cancelled["error"] << "\n";
  EXPECT_EQ(written["status"], "Card written");
  EXPECT_EQ(written["error"], nullptr);
  for (const char* secret : {"flightline-pass"}) EXPECT_EQ(report.dump().find(secret), std::string::npos) << secret;

  // The card: the image's bytes outside the boot partition, a clean FAT with the first-boot files.
  const std::string card = read_text(dir_ / "card.img");
  ASSERT_EQ(card.size(), kCardSize);
  EXPECT_TRUE(card.compare(0, kBootStart, raw_, 0, kBootStart) == 0) << "first megabyte";
  EXPECT_TRUE(card.compare(kBootEnd, kImageSize - kBootEnd, raw_, kBootEnd, kImageSize - kBootEnd) == 0) << "behind the boot partition";
  const fs::path boot = dir_ / "boot.img";
  write_text(boot, card.substr(kBootStart, kBootEnd - kBootStart));
  auto fsck = run_tool({"fsck.fat", "-n", boot.string()});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.output;
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  auto dir = run_tool({"mdir", "-b", "-i", boot.string(), "::"});
  for (const char* file : {"user-data", "network-config", "meta-data"}) EXPECT_NE(dir.output.find(file), std::string::npos) << dir.output;
  auto network = run_tool({"mtype", "-i", boot.string(), "::/network-config"});
  EXPECT_NE(network.output.find("Flightline"), std::string::npos) << network.output;
  EXPECT_NE(network.output.find("regulatory-domain: \"GB\""), std::string::npos) << network.output;
  auto user = run_tool({"mtype", "-i", boot.string(), "::/user-data"});
  EXPECT_NE(user.output.find("falcon-e2e"), std::string::npos) << user.output;
}

}  // namespace
