// The pre-flash checks, the private temporary directory and the random names.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "flasher_ops/devices/block_devices.hpp"
#include "flasher_ops/validation/checks.hpp"
#include "flasher_ops/validation/private_temp.hpp"
#include "flasher_ops/validation/random_names.hpp"
#include "support/ops_testing.hpp"

namespace {

using namespace flasher_ops::validation;
using flasher_core::provision::AccessConfig;
using flasher_core::provision::ProvisionConfig;
using flasher_core::provision::SshMode;
using ops_testing::ScopedEnv;
using ops_testing::TempDir;

// Pins the rounding and unit choice of format_size_human. Units step by 1000, the unit is picked
// before rounding, and the result is rounded rather than cut off: 63864569856 is 63.86 GB and
// prints as 63.9. Bytes carry no decimal. Hence 999999 stays in KB although 999.999 rounds up to
// 1000.0, and the last case checks that the largest 64-bit value still finds a unit.
TEST(Validation, SizeTextUsesDecimalUnitsWithOneDecimal) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {999999, "1000.0 KB"},
      {1000000, "1.0 MB"},
      {15931539456, "15.9 GB"},
      {63864569856, "63.9 GB"},
      {2000000000000, "2.0 TB"},
      {1000000000000000, "1.0 PB"},
      {UINT64_MAX, "18.4 EB"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(flasher_ops::devices::format_size_human(bytes), text) << bytes;
  }
}

TEST(Validation, CardCapacity) {
  // The image size comes first and the card size second. An image that exactly fills the card is
  // accepted.
  EXPECT_TRUE(check_card_capacity(100, 100, "/dev/sdb"));
  // A card size of 0 stands for unknown, so even the largest possible image passes instead of
  // being compared with zero.
  EXPECT_TRUE(check_card_capacity(UINT64_MAX, 0, "/dev/sdb")) << "an unknown card size passes";
  EXPECT_TRUE(check_card_capacity(1, 2, "/dev/sdb"));
  // The image is about 52 MB larger than the card. The sizes are chosen so that the two rounded
  // figures in the message, 8.0 and 7.9, still differ.
  auto small = check_card_capacity(8000000000, 7948206080, "/dev/sdc");
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), "Card too small: the image needs 8.0 GB but /dev/sdc holds 7.9 GB — use a larger card.");
}

TEST(Validation, FightModeNeedsALoginThatIsNotTheDefault) {
  const std::string refused =
      "Fight mode needs an SSH key, a password of at least 12 characters, or SSH turned off — the "
      "image's default login must not stay on.";
  // Builds a config with only the two fields this check is tested on; the rest keep their
  // defaults. A nullopt access means no login settings were given at all.
  auto config = [](bool fight, std::optional<AccessConfig> access) {
    ProvisionConfig c;
    c.fight_mode = fight;
    c.access = std::move(access);
    return c;
  };
  struct Case {
    std::string what;
    ProvisionConfig config;
    bool passes;
  };
  // Surrounding white space is dropped before a key or password is judged, including the Unicode
  // no-break and ideographic spaces, but an inner space counts: "abcdef ghijk" is 6 + 1 + 5 = 12
  // characters and passes. Length is counted in characters, not bytes: eleven "é" take 22 bytes in
  // UTF-8 yet are refused. The chosen mode decides which credential matters, so in KeyOnly a
  // 16-character password does not make up for a missing key.
  const Case cases[] = {
      {"off, no access", config(false, std::nullopt), true},
      {"off, weak password", config(false, AccessConfig{SshMode::Password, std::nullopt, "short"}), true},
      {"on, no access", config(true, std::nullopt), false},
      {"on, ssh off", config(true, AccessConfig{SshMode::Disabled, std::nullopt, std::nullopt}), true},
      {"on, key", config(true, AccessConfig{SshMode::KeyOnly, "ssh-ed25519 AAAA op@host", std::nullopt}), true},
      {"on, blank key", config(true, AccessConfig{SshMode::KeyOnly, "   \t ", std::nullopt}), false},
      {"on, no key", config(true, AccessConfig{SshMode::KeyOnly, std::nullopt, "a-long-password!"}), false},
      {"on, 11 chars padded", config(true, AccessConfig{SshMode::Password, std::nullopt, "  abcdefghijk  "}), false},
      {"on, 11 chars padded with no-break spaces",
       config(true, AccessConfig{SshMode::Password, std::nullopt, "\u00A0abcdefghijk\u00A0\u3000"}), false},
      {"on, key of ideographic spaces", config(true, AccessConfig{SshMode::KeyOnly, "\u3000\u3000", std::nullopt}), false},
      {"on, 12 chars between no-break spaces",
       config(true, AccessConfig{SshMode::Password, std::nullopt, "\u00A0abcdef ghijk\u00A0"}), true},
      {"on, 12 chars", config(true, AccessConfig{SshMode::Password, std::nullopt, "abcdefghijkl"}), true},
      {"on, 12 multibyte", config(true, AccessConfig{SshMode::Password, std::nullopt, "ééééééééééé€"}), true},
      {"on, 11 multibyte", config(true, AccessConfig{SshMode::Password, std::nullopt, "ééééééééééé"}), false},
      {"on, no password", config(true, AccessConfig{SshMode::Password, std::nullopt, std::nullopt}), false},
  };
  for (const auto& c : cases) {
    auto result = check_fight_mode_access(c.config);
    EXPECT_EQ(result.has_value(), c.passes) << c.what;
    // Each refusal gives the same text, whichever credential was missing or too weak.
    if (!result) {
      EXPECT_EQ(result.error(), refused) << c.what;
    }
  }
}

TEST(Validation, DiskPathMustBeAWholeSdDisk) {
  for (std::string_view good : {"/dev/sda", "/dev/sdb", "/dev/sdaa"}) {
    EXPECT_TRUE(validate_disk_path(good)) << good;
  }
  // Partitions, other device families, upper case, a trailing slash and inner spaces are all
  // refused. The last entry would lead to /dev/sda once resolved, so the check must judge the text
  // as given and not normalise it first.
  for (std::string_view bad : {"/dev/sda1", "/dev/mmcblk0", "/dev/sd", "/dev/SDB", "/dev/sdB", "",
                               "/dev/nvme0n1", "dev/sda", "/dev/sda/", "/dev/sd a", "/tmp/../dev/sda"}) {
    auto result = validate_disk_path(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), "Invalid disk path: " + std::string(bad));
  }
}

TEST(Validation, ImagePathResolvesToARegularFile) {
  TempDir dir("image-path");
  ops_testing::write_file(dir / "real.img", "x");
  std::filesystem::create_symlink(dir / "real.img", dir / "link.img");
  auto resolved = check_image_path(dir / "link.img");
  ASSERT_TRUE(resolved);
  // The result is the link's target, not the link. The expected side is made canonical too,
  // because the temporary directory may itself be reached through a symbolic link.
  EXPECT_EQ(*resolved, std::filesystem::canonical(dir / "real.img"));

  auto directory = check_image_path(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "Image path is not a file");
  auto missing = check_image_path(dir / "absent.img");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Image path does not resolve: No such file or directory");
  if (std::filesystem::exists("/dev/null")) {
    // A character device exists and resolves but is no regular file, so it gets the same answer as
    // a directory.
    EXPECT_EQ(check_image_path("/dev/null").error(), "Image path is not a file");
  }
}

TEST(Validation, AnImageTheUserCannotReadIsRefused) {
  // Root bypasses file permission bits, so the check has to run under another user id, and only
  // root can switch to one.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir("unreadable");
  // Others get search permission on the directory so that the child can reach the file. Without it
  // the path could not be resolved and a different error would come back.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  ops_testing::write_file(dir / "root.img", "x");
  ::chmod((dir / "root.img").c_str(), 0600);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The switch of user cannot be undone, so it happens in a child that sends its answer back
  // through the pipe. The child leaves with _exit, which skips destructors and exit handlers that
  // belong to the parent's test run.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // Sent back unchanged if the switch fails, so the final comparison fails with a readable
    // reason.
    std::string answer = "could not become nobody";
    // The group has to change first: once the user id is no longer root, the process may not set
    // its group.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      auto checked = check_image_path(dir / "root.img");
      answer = checked ? "accepted" : checked.error();
    }
    (void)!::write(out[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buffer[256];
  // Reads until end of file, which comes only when no write end is open. That is why the parent
  // closes its own copy of out[1] before this loop.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(answer, "Image path is not readable: Permission denied");
}

// A small tmpfs gives a file system whose free space the test knows.
class SmallTmpfs : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=8m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    mounted_ = true;
  }
  void TearDown() override {
    // Unmounts only what SetUp mounted. This happens before dir_ is destroyed, and the lazy detach
    // works even if something still holds the mount busy.
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  TempDir dir_{"tmpfs"};
  bool mounted_ = false;
};

TEST_F(SmallTmpfs, FreeSpaceIsComparedWithTheRequirement) {
  // The tmpfs holds 8 MiB, or 8388608 bytes, which shows as 0.0 GB with one decimal.
  auto needed = check_host_disk_space(dir_.path(), 4500000000);
  ASSERT_FALSE(needed);
  EXPECT_EQ(needed.error(), "Insufficient disk space: 0.0 GB available, 4.5 GB required");
  EXPECT_TRUE(check_host_disk_space(dir_.path(), 1000000));
  // 9000000 bytes exceed the 8388608 available, yet both round to 0.0 GB in the message. The
  // refusal proves that exact bytes are compared, not the rounded figures.
  auto nine = check_host_disk_space(dir_.path(), 9000000);
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error(), "Insufficient disk space: 0.0 GB available, 0.0 GB required");
  // When the free space cannot be queried, the check fails even for a requirement of one byte.
  auto missing = check_host_disk_space(dir_.path() / "absent", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to check available disk space");
}

TEST(Validation, PrivateTempDirIsOursAndClosed) {
  TempDir tmp("private-tmp");
  // Moves the cache root into the test's own directory, so the user's real cache is left alone.
  ScopedEnv env("XDG_CACHE_HOME", tmp.path().string());
  const auto expected = tmp / "one.velmora.flasher" / "tmp";

  auto made = private_temp_dir();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, expected);
  struct stat info {};
  ASSERT_EQ(::lstat(expected.c_str(), &info), 0);
  // The mask strips the file type and keeps the permission bits together with set-id and sticky,
  // so none of those may be set either.
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  ::chmod(expected.c_str(), 0755);
  // The directory already exists here, so this call takes the reuse path and has to tighten the
  // mode itself.
  ASSERT_TRUE(private_temp_dir());
  ::lstat(expected.c_str(), &info);
  EXPECT_EQ(info.st_mode & 07777, 0700u) << "a wider mode is closed again";

  std::filesystem::remove(expected);
  std::filesystem::create_directory(tmp / "elsewhere");
  // The link leads to a real directory, so a check that followed links would accept it. The entry
  // itself must be a directory.
  std::filesystem::create_directory_symlink(tmp / "elsewhere", expected);
  auto planted = private_temp_dir();
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error(), expected.string() + " is not a directory");

  // A file or a dangling link where the directory should be: it cannot be created.
  std::filesystem::remove(expected);
  ops_testing::write_file(expected, "");
  auto file = private_temp_dir();
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().starts_with("Failed to create temp dir: ")) << file.error();
  std::filesystem::remove(expected);
  std::filesystem::create_directory_symlink(tmp / "gone", expected);
  auto dangling = private_temp_dir();
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(dangling.error().starts_with("Failed to create temp dir: ")) << dangling.error();

  // Only root can give a directory away, so the ownership case is left out for other users.
  if (::geteuid() == 0) {
    std::filesystem::remove(expected);
    std::filesystem::create_directory(expected);
    ASSERT_EQ(::chown(expected.c_str(), 65534, 65534), 0);
    auto foreign = private_temp_dir();
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(),
              expected.string() + " is owned by another user — refusing to stage a root-written image there");
  }
}

// Anyone may create a folder in the system temporary directory, so a folder there could be
// taken first to lock the operator out; the private directory lies in the operator's own cache
// directory, and what others made in /tmp does not matter.
TEST(Validation, FoldersOthersMadeInTheTemporaryDirectoryDoNotMatter) {
  TempDir tmp("private-tmp");
  const std::filesystem::path system_tmp = tmp / "tmp";
  std::filesystem::create_directories(system_tmp);
  ScopedEnv tmpdir("TMPDIR", system_tmp.string());
  ScopedEnv cache("XDG_CACHE_HOME", (tmp / "cache").string());
  // Both names, one fixed and one ending in the effective user id, are occupied in the directory
  // TMPDIR points to. As root they are also handed to another user.
  for (const std::string& name : {std::string("velmora-flasher"), "velmora-flasher-" + std::to_string(::geteuid())}) {
    std::filesystem::create_directory(system_tmp / name);
    if (::geteuid() == 0) ASSERT_EQ(::chown((system_tmp / name).c_str(), 65534, 65534), 0);
    ::chmod((system_tmp / name).c_str(), 0700);
  }
  auto made = private_temp_dir();
  ASSERT_TRUE(made) << made.error();
  // The "cache" directory was not created beforehand, so the call has to make the missing parents
  // as well.
  EXPECT_EQ(*made, tmp / "cache" / "one.velmora.flasher" / "tmp");

  // Each job's image gets a name of its own there.
  const std::regex name("velmora-image-[0-9a-f]{16}\\.img");
  // Two calls with the same directory must differ, so the name comes from fresh random digits and
  // not from the path.
  const auto first = private_image_path(*made), second = private_image_path(*made);
  EXPECT_EQ(first.parent_path(), *made);
  EXPECT_TRUE(std::regex_match(first.filename().string(), name)) << first;
  EXPECT_NE(first, second);
}

TEST(Validation, RandomBytesAreLowerCaseHexAndFresh) {
  const std::regex hex("[0-9a-f]{16}");
  std::set<std::string> seen;
  // With 8 random bytes per draw, a repeat among 50 draws is practically impossible, so a smaller
  // set means the generator repeats itself.
  for (int i = 0; i < 50; ++i) {
    auto text = random_bytes(8);
    EXPECT_TRUE(std::regex_match(text, hex)) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 50u);
  // The argument counts bytes, and each becomes two hex digits: 4 bytes give 8 characters, and 0
  // gives an empty string.
  EXPECT_EQ(random_bytes(4).size(), 8u);
  EXPECT_EQ(random_bytes(0), "");
}

}  // namespace
