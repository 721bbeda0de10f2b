// A card written by the real helper for each first-boot format, read back from its boot
// partition with mtype and checked by bash -n and PyYAML: what the drone finds on first boot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <flasher_core/provision/first_boot.hpp>
#include <flasher_core/provision/provision_text.hpp>
#include <flasher_core/provision/side_files.hpp>
#include <platform_process/run.hpp>
#include <platform_testing/loop_device.hpp>

namespace {
namespace fs = std::filesystem;
namespace fp = flasher_core::provision;
constexpr std::size_t MiB = 1 << 20;

const fs::path kHelper = fs::path(VELMORA_BINARY_DIR) / "app" / "velmora-flasher";

void write_file(const fs::path& p, const std::string& bytes) {
  // The stream is a temporary and closes at the end of the statement, so the bytes are in the file
  // before a tool is given its path.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The command is taken by value so that the variable can be added to it. It is appended, which
// keeps the PATH that write_card sets. A tool that cannot be started is recorded as a failure and
// yields an empty outcome, so callers can go on reading its fields.
platform::process::Outcome run_tool(platform::process::Command command) {
  command.set_env.emplace_back("MTOOLS_SKIP_CHECK", "1");
  auto outcome = platform::process::run(command);
  EXPECT_TRUE(outcome.has_value()) << outcome.error();
  return outcome.value_or(platform::process::Outcome{});
}

// Every section is filled, so that each of the side files named in the first-run test has a reason
// to exist. The quotes in the network name have to survive quoting in both shell and YAML.
fp::ProvisionConfig drone_config(fp::InitFormat format) {
  fp::ProvisionConfig config;
  config.init_format = format;
  config.hostname = "drone-42";
  config.wifi = fp::WifiConfig{"Hangar \"B\"", "fly-safe-2024", "NL"};
  config.tailscale = fp::TailscaleConfig{"https://hs.fleet.example", "tskey-auth-e2e"};
  config.access = fp::AccessConfig{fp::SshMode::KeyOnly, "ssh-ed25519 AAAAC3Nza op@ground", std::nullopt};
  config.encryption = fp::EncryptionConfig{{fp::TangServer{"http://tang.fleet.example", R"({"keys":[]})"}}, 1,
                                           "recovery-key-1"};
  config.fight_mode = true;
  config.restore = R"({"hostname":"drone-7","sameDrone":false})";
  config.cloud_enroll = fp::CloudEnrollment{"https://api.fleet.example", "enrol-token"};
  return config;
}

// A test calls write_card, which builds an image, attaches a loop device over a second file and
// lets the helper flash it. The checks then read that second file directly with mtools. The device
// is held in loop_ and stays attached until TearDown.
class FirstBootCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kHelper)) << kHelper << " must be built before this test runs";
    std::string pattern = (fs::temp_directory_path() / "velmora-card-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside the string it is given, so it needs a buffer that may be
    // written to.
    dir_ = mkdtemp(pattern.data());
    fs::create_directories(dir_ / "bin");
    for (const char* tool : {"umount", "partprobe", "eject"}) {
      write_file(dir_ / "bin" / tool, "#!/bin/sh\nexit 0\n");
      fs::permissions(dir_ / "bin" / tool, fs::perms::owner_all);
    }
  }
  void TearDown() override {
    // The device goes first, because its backing file lies in the folder that is removed next.
    loop_.reset();
    fs::remove_all(dir_);
  }

  // Random bytes, a DOS table with a FAT16 boot partition at 1 MiB holding a cmdline.txt.
  fs::path make_image() {
    // The seed is fixed, so each run gets the same image.
    std::mt19937 rng(7);
    std::string bytes(24 * MiB, '\0');
    for (std::size_t i = 0; i < 2 * MiB; ++i) bytes[i] = static_cast<char>(rng());
    const fs::path image = dir_ / "image.img";
    write_file(image, bytes);
    platform::process::Command sfdisk{.program = "sfdisk", .args = {"-q", image.string()}};
    // The partition starts at sector 2048, which is 1 MiB in sectors of 512 bytes, and its 32768
    // sectors make 16 MiB. It ends at 17 MiB, inside the 24 MiB image.
    sfdisk.input = "label: dos\n2048,32768,e\n";
    EXPECT_TRUE(run_tool(sfdisk).succeeded());
    // The offset counts sectors, while the size counts blocks of 1 KiB, so 16384 is the same 16
    // MiB as in the partition table. "@@1M" is how mtools is told the same start.
    EXPECT_TRUE(run_tool({.program = "mkfs.fat", .args = {"-F", "16", "--offset", "2048", image.string(), "16384"}})
                    .succeeded());
    write_file(dir_ / "cmdline.txt", "console=serial0,115200 root=PARTUUID=0-02 rootwait\n");
    EXPECT_TRUE(run_tool({.program = "mcopy",
                     .args = {"-i", image.string() + "@@1M", (dir_ / "cmdline.txt").string(), "::cmdline.txt"}})
                    .succeeded());
    return image;
  }

  // The card's backing file once the helper has written it; empty (with why_) without a loop device.
  fs::path write_card(const fp::ProvisionConfig& config) {
    const fs::path image = make_image();
    const fs::path card = dir_ / "card.bin";
    // The card is 8 MiB larger than the image and filled with a pattern, so it starts out with
    // neither a partition table nor a file system.
    write_file(card, std::string(32 * MiB, '\x5a'));
    loop_ = platform::testing::attach_removable_loop_device(card, &why_);
    if (!loop_) return {};
    const fs::path provision = dir_ / "provision.b64";
    write_file(provision, fp::encode_provision_base64(fp::serialize_provision_config(config)));
    platform::process::Command helper{
        .program = kHelper.string(),
        .args = {"--flash-helper", "--device", loop_->path(), "--image", image.string(), "--progress-file",
                 (dir_ / "progress.jsonl").string(), "--provision-file", provision.string()}};
    // Only the front of PATH changes, so the helper still finds the other tools of the system.
    helper.set_env = {{"PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")}};
    helper.time_limit = std::chrono::seconds(60);
    const auto out = run_tool(helper);
    EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
    return card;
  }

  std::string mtype(const fs::path& card, const std::string& name) {
    const auto out = run_tool({.program = "mtype", .args = {"-i", card.string() + "@@1M", "::" + name}});
    EXPECT_TRUE(out.succeeded()) << name << ": " << out.err;
    return out.out;
  }

  std::vector<std::string> listing(const fs::path& card) {
    const auto out = run_tool({.program = "mdir", .args = {"-b", "-i", card.string() + "@@1M", "::"}});
    std::vector<std::string> names;
    std::istringstream in(out.out);
    for (std::string line; std::getline(in, line);) {
      // mdir -b prints one path per line, such as "::/cmdline.txt", and the part after the last
      // slash is kept. Without a slash rfind gives npos, which wraps to 0 when 1 is added, so the
      // whole line stays.
      names.push_back(line.substr(line.rfind('/') + 1));
    }
    return names;
  }

  // fsck.fat on a copy of the boot partition's 16 MiB.
  void expect_clean_fat(const fs::path& card) {
    // fsck.fat expects the file system at the start of its file, so the bytes from 1 MiB to 17 MiB
    // are copied out. With -n it reports problems and changes nothing.
    std::ifstream in(card, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(MiB));
    std::string part(16 * MiB, '\0');
    in.read(part.data(), static_cast<std::streamsize>(part.size()));
    write_file(dir_ / "part.img", part);
    const auto fsck = run_tool({.program = "fsck.fat", .args = {"-n", (dir_ / "part.img").string()}});
    EXPECT_TRUE(fsck.succeeded()) << fsck.out << fsck.err;
  }

  fs::path dir_;
  std::optional<platform::testing::LoopDevice> loop_;
  std::string why_;
};

TEST_F(FirstBootCardTest, FirstRunCardCarriesTheScriptTheKernelLineAndSideFiles) {
  const auto config = drone_config(fp::InitFormat::FirstRun);
  const fs::path card = write_card(config);
  if (card.empty()) GTEST_SKIP() << why_;

  // The expected text is rendered here from the same config, so the comparison shows that it
  // reached the card unchanged. Whether it is valid shell is a separate question, which bash -n
  // answers without running it.
  const auto files = fp::render_first_boot_files(config);
  ASSERT_TRUE(files && std::holds_alternative<fp::FirstRunFiles>(*files));
  const std::string script = mtype(card, "firstrun.sh");
  EXPECT_EQ(script, std::get<fp::FirstRunFiles>(*files).script.contents);
  write_file(dir_ / "firstrun.sh", script);
  EXPECT_TRUE(run_tool({.program = "bash", .args = {"-n", (dir_ / "firstrun.sh").string()}}).succeeded());
  // The line feed that ended the original file is gone: the kernel reads a single line, so the new
  // options have to follow on the same one.
  EXPECT_EQ(mtype(card, "cmdline.txt"),
            "console=serial0,115200 root=PARTUUID=0-02 rootwait systemd.run=/boot/firstrun.sh "
            "systemd.run_success_action=reboot systemd.unit=kernel-command-line.target");

  for (const auto& side : fp::provisioning_side_files(config)) EXPECT_EQ(mtype(card, side.name), side.contents);
  const auto names = listing(card);
  for (const std::string name : {"cmdline.txt", "firstrun.sh", "velmora-encrypt", "velmora-fight-mode",
                                 "velmora-restore.json", "velmora-cloud-enroll.json"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  // user-data belongs to the cloud-init format, and a first-run card must not carry both.
  EXPECT_EQ(std::find(names.begin(), names.end(), "user-data"), names.end());
  expect_clean_fat(card);
}

TEST_F(FirstBootCardTest, CloudInitCardCarriesParsableYamlAndLeavesTheKernelLine) {
  const auto config = drone_config(fp::InitFormat::CloudInit);
  const fs::path card = write_card(config);
  if (card.empty()) GTEST_SKIP() << why_;

  const auto files = fp::render_first_boot_files(config);
  ASSERT_TRUE(files && std::holds_alternative<fp::CloudInitFiles>(*files));
  for (const auto& file : std::get<fp::CloudInitFiles>(*files).files) {
    EXPECT_EQ(mtype(card, file.name), file.contents) << file.name;
  }
  // The text is the one make_image put there, line feed included, so this format leaves the file
  // alone.
  EXPECT_EQ(mtype(card, "cmdline.txt"), "console=serial0,115200 root=PARTUUID=0-02 rootwait\n");
  for (const auto& side : fp::provisioning_side_files(config)) EXPECT_EQ(mtype(card, side.name), side.contents);

  // PyYAML reads what is on the card into the intended structure.
  write_file(dir_ / "user-data", mtype(card, "user-data"));
  write_file(dir_ / "network-config", mtype(card, "network-config"));
  // With -c, sys.argv[0] is "-c" itself, so the two files are arguments 1 and 2. The Wi-Fi
  // passphrase has 13 characters, so a password of 64 shows that it was converted and not copied.
  const auto check = run_tool({.program = "python3",
                          .args = {"-c",
                                   "import sys,yaml\n"
                                   "u=yaml.safe_load(open(sys.argv[1]))\n"
                                   "n=yaml.safe_load(open(sys.argv[2]))\n"
                                   "assert u['hostname']=='drone-42', u\n"
                                   "assert [f['path'] for f in u['write_files']]==['/root/.velmora-authorized-key',"
                                   "'/root/velmora-install-key.sh','/var/lib/velmorad/tailscale.json',"
                                   "'/var/lib/velmorad/tailscale.authkey'], u\n"
                                   "assert len(u['runcmd'])==2\n"
                                   "ap=n['wifis']['wlan0']['access-points']\n"
                                   "assert list(ap)==['Hangar \"B\"'], ap\n"
                                   "assert len(ap['Hangar \"B\"']['password'])==64\n",
                                   (dir_ / "user-data").string(), (dir_ / "network-config").string()}});
  EXPECT_TRUE(check.succeeded()) << check.err;
  // The file must exist although it is empty, since mtype reports a failure for a name that is not
  // there.
  EXPECT_EQ(mtype(card, "meta-data"), "");
  expect_clean_fat(card);
}

}  // namespace
