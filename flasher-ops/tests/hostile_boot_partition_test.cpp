// Damaged and hostile 8 MiB images through the real helper onto a loop device: each ends with
// a clear error line, and the helper's memory stays near its usual peak; a daemon package
// whose bytes look like directory entries reaches the card unchanged.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <flasher_core/provision/provision_text.hpp>
#include <flasher_core/velmorad/package_choice.hpp>
#include <platform_process/run.hpp>
#include <platform_testing/fat_image.hpp>
#include <platform_testing/loop_device.hpp>
#include <platform_testing/raw_fat32.hpp>
#include <platform_testing/temp_dir.hpp>

#include "support/ops_testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace fp = flasher_core::provision;
namespace pt = platform::testing;
constexpr std::size_t MiB = 1 << 20;
constexpr std::size_t kImageSize = 8 * MiB;
// The helper needs about 10 MiB; a walk that grows with what the card claims needed hundreds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's shadow memory (and AddressSanitizer's quarantine) count in every peak; the
// bound is for what the helper itself allocates.
constexpr long kPeakLimitKiB = 3 * 48 * 1024;
#else
constexpr long kPeakLimitKiB = 48 * 1024;
#endif

const fs::path kHelper = fs::path(VELMORA_BINARY_DIR) / "app" / "velmora-flasher";

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

long children_peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

class HostileBootPartitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kHelper)) << kHelper << " must be built before this test runs";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
    fs::create_directories(dir_ / "bin");
    for (const char* tool : {"umount", "partprobe", "eject"}) ops_testing::write_script(dir_ / "bin" / tool, "exit 0\n");
  }

  // A zero-filled image of 8 MiB.
  std::string blank_image(const std::string& name) {
    const std::string path = (dir_ / name).string();
    pt::must(pt::run_tool({"truncate", "-s", std::to_string(kImageSize), path}), "truncate");
    return path;
  }

  // An 8 MiB image with a FAT16 boot partition from sector 2048 to the end, in 512-byte clusters.
  pt::FatImage fat16_image(const std::string& name) {
    const std::string path = pt::make_disk(dir_, name, "label: dos\n2048,14336,6\n", kImageSize);
    return pt::format_fat(path, 2048, 16, 7 * 1024, 1);
  }

  struct Run {
    int exit_code = -1;
    std::string error;  // the error line's text, if any
    long peak_kib = 0;
  };

  // The helper writes `image` onto a loop device over a card file of the image's size.
  Run flash(const std::string& image, const fp::ProvisionConfig& config) {
    const fs::path card = dir_ / "card.bin";
    ops_testing::write_file(card, std::string(kImageSize, '\x5a'));
    std::string why;
    auto loop = pt::attach_removable_loop_device(card, &why);
    if (!loop) {
      ADD_FAILURE() << why;
      return {};
    }
    const std::string device = loop->path();
    const fs::path provision = dir_ / "provision.b64";
    ops_testing::write_file(provision, fp::encode_provision_base64(fp::serialize_provision_config(config)));
    const fs::path progress = dir_ / "progress.jsonl";
    platform::process::Command helper{
        .program = kHelper.string(),
        .args = {"--flash-helper", "--device", device, "--image", image, "--progress-file", progress.string(),
                 "--provision-file", provision.string()}};
    helper.set_env = {{"PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")}};
    helper.time_limit = std::chrono::seconds(60);
    auto out = platform::process::run(helper);
    EXPECT_TRUE(out.has_value()) << out.error();
    Run run;
    run.exit_code = out ? out->exit_code : -1;
    run.peak_kib = children_peak_kib();
    std::istringstream lines(ops_testing::read_file(progress));
    for (std::string line; std::getline(lines, line);) {
      const auto json = nlohmann::json::parse(line);
      if (json.contains("error")) run.error = json["error"];
    }
    return run;
  }

  fp::ProvisionConfig first_run_config() {
    fp::ProvisionConfig config;
    config.hostname = "drone-7";
    return config;
  }

  pt::TempDir dir_{"hostile-card"};
};

TEST_F(HostileBootPartitionTest, ImagesClaimingMoreThanTheCardAreRefusedWithoutGrowing) {
  struct Case {
    const char* what;
    std::function<void(const std::string& image)> build;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"MBR partition of 2 TiB, FAT32 of 134 million clusters, looping root",
       [](const std::string& image) {
         pt::write_mbr(image, 0x0C, 2048, 0xFFFFFFFFu - 2048);
         pt::write_raw_fat32(image, pt::claimed_2tib_fat32_with_looping_root());
       },
       "the boot partition (2199022206464 bytes at byte 1048576) ends beyond the image on the card (8388608 bytes)"},
      {"GPT partition of 2 TiB",
       [this](const std::string& image) {
         // sfdisk lays the table out on a sparse 2 TiB disk; its first megabyte becomes the image's.
         const std::string big = pt::make_disk(dir_, "big.img",
                                               "label: gpt\nstart=2048, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n",
                                               2ull << 40);
         pt::must(pt::run_tool({"dd", "if=" + big, "of=" + image, "bs=1M", "count=1", "conv=notrunc", "status=none"}),
                  "dd");
         fs::remove(big);
         pt::write_raw_fat32(image, pt::claimed_2tib_fat32_with_looping_root());
       },
       "ends beyond the image on the card (8388608 bytes)"},
      {"partition inside the card, FAT32 claiming 2 TiB",
       [](const std::string& image) {
         pt::write_mbr(image, 0x0C, 2048, 14336);
         pt::write_raw_fat32(image, pt::claimed_2tib_fat32_with_looping_root());
       },
       "open FAT filesystem: the file system (2199022206464 bytes) is larger than its partition (7340032 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = blank_image("image.img");
    c.build(image);
    const Run run = flash(image, first_run_config());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.error.find(c.error), std::string::npos) << run.error;
    EXPECT_LT(run.peak_kib, kPeakLimitKiB);
  }
}

TEST_F(HostileBootPartitionTest, ALoopingChainOnACardThatFitsIsReportedAsDamaged) {
  const pt::FatImage image = fat16_image("image.img");
  image.put(random_bytes(5000, 3), "::/cmdline.txt", dir_);
  // cmdline.txt holds clusters 2 to 11 of the empty volume; cluster 3 now links back to 2.
  std::fstream file(image.path, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char reserved[2];
  file.seekg(static_cast<std::streamoff>(image.offset + 14));
  file.read(reinterpret_cast<char*>(reserved), 2);
  const std::uint64_t fat = image.offset + (reserved[0] | (reserved[1] << 8)) * 512ull;
  file.seekp(static_cast<std::streamoff>(fat + 3 * 2));
  file.write("\x02\x00", 2);
  file.close();
  const Run run = flash(image.path, first_run_config());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.error, "read cmdline.txt: the cluster chain starting at 2 loops back to cluster 2");
  EXPECT_LT(run.peak_kib, kPeakLimitKiB);
}

TEST_F(HostileBootPartitionTest, APackageThatLooksLikeDirectoryEntriesReachesTheCardUnchanged) {
  const pt::FatImage image = fat16_image("image.img");
  image.put("console=serial0,115200 rootwait\n", "::/cmdline.txt", dir_);
  // Long-name entry, ".", long-name entry, "..": the pattern of a directory's dot entries.
  std::string package(128, '\0');
  for (int entry : {0, 2}) package[entry * 32 + 11] = 0x0F;
  package.replace(32, 11, ".          ");
  package.replace(96, 11, "..         ");
  package[96 + 26] = 0x2A;  // a "first cluster" that a rewrite would zero
  package += random_bytes(200000, 5);
  const fs::path deb = dir_ / "velmorad.deb";
  ops_testing::write_file(deb, package);

  fp::ProvisionConfig config = first_run_config();
  const auto* data = reinterpret_cast<const std::uint8_t*>(package.data());
  config.velmorad = fp::VelmoradUpdate{"v0.5.0", flasher_core::velmorad::velmorad_download_digest({data, package.size()}),
                                       deb.string()};
  const fs::path card = dir_ / "card.bin";
  const Run run = flash(image.path, config);
  ASSERT_EQ(run.exit_code, 0) << run.error;

  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  const fs::path copied = dir_ / "copied.deb";
  pt::must(pt::run_tool({"mcopy", "-n", "-i", card.string() + "@@1M", "::/velmora-update/velmorad.deb",
                         copied.string()}),
           "mcopy");
  EXPECT_TRUE(ops_testing::read_file(copied) == package) << "the package changed on the card";
  const pt::FatImage on_card{card.string(), image.offset, image.length};
  const auto fsck = on_card.check(dir_);
  EXPECT_EQ(fsck.exit_code, 0) << fsck.output;
}

}  // namespace
