// The real executable in helper mode, end to end, as root on loop devices that a private mount
// namespace presents as removable cards, with recorder scripts for umount, partprobe and eject
// first on PATH. Runs as another user go through PKEXEC_UID, as under pkexec.
#include <gtest/gtest.h>

#include <sched.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <flasher_core/provision/provision_text.hpp>
#include <platform_process/run.hpp>
#include <platform_testing/loop_device.hpp>

namespace {

namespace fs = std::filesystem;
constexpr std::size_t MiB = 1 << 20;

const fs::path kHelper = fs::path(VELMORA_BINARY_DIR) / "app" / "velmora-flasher";

// A file that does not exist reads as an empty string. tool_calls relies on this: without a log no
// tool was called.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The same seed gives the same bytes, so a failing run can be repeated. Only the low byte of each
// number drawn is kept.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Only the host name is set. The tests expect firstrun.sh on the card for this config, so they
// depend on the first-run format being the default.
std::string provision_text() {
  flasher_core::provision::ProvisionConfig config;
  config.hostname = "drone-7";
  return flasher_core::provision::encode_provision_base64(
      flasher_core::provision::serialize_provision_config(config));
}

// Runs the helper; with `caller`, as pkexec would have started it for that user.
platform::process::Outcome run(const std::vector<std::string>& args, const std::string& path_prefix,
                               std::optional<uid_t> caller = std::nullopt) {
  platform::process::Command cmd;
  cmd.program = kHelper.string();
  cmd.args = args;
  // The folder with the recorders comes first, so they hide the real tools while everything else
  // is still found. If the test has no PATH itself, the usual system folders stand in.
  cmd.set_env = {{"PATH", path_prefix + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}};
  if (caller) cmd.set_env.emplace_back("PKEXEC_UID", std::to_string(*caller));
  // This keeps a PKEXEC_UID from the test's own environment away from the helper, which would
  // otherwise act for that user. Tests that pass a caller rely on the value added above still
  // getting through.
  cmd.unset_env = {"PKEXEC_UID"};
  cmd.time_limit = std::chrono::seconds(60);
  auto r = platform::process::run(cmd);
  EXPECT_TRUE(r.has_value()) << r.error();
  // If the helper could not be started, that failure is already recorded, and callers get an empty
  // outcome to compare.
  return r ? *r : platform::process::Outcome{};
}

// The split is strict: text after the last line feed is reported and dropped, and a line that is
// not JSON makes parse throw, which fails the test.
std::vector<nlohmann::json> lines_of(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "every line ends with a line feed";
    if (end == std::string::npos) break;
    out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// Line kinds in order, with diagnostics reduced to their message and repeated stage lines
// collapsed: {"device", "diag:opening device ...", "write", "verify", "customize", "done"}.
std::vector<std::string> shape(const std::vector<nlohmann::json>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string kind;
    if (l.contains("diag")) {
      std::string d = l["diag"];
      // The first word of a diagnostic is cut off and the rest compared: "x image ready" becomes
      // "diag:image ready". A text without a space stays whole, because npos plus 1 is 0.
      kind = "diag:" + d.substr(d.find(' ') + 1);
    } else if (l.contains("error")) {
      kind = "error:" + l["error"].get<std::string>();
    } else if (l.contains("velmorad")) {
      kind = "velmorad";
    } else {
      kind = l["stage"];
    }
    // Only neighbours are collapsed. Ten write lines in a row become one entry, but a write after
    // verify would show up as an entry of its own.
    if (out.empty() || out.back() != kind) out.push_back(kind);
  }
  return out;
}

// Each test gets a folder with an image, a provision file, a progress file and recorders for the
// tools. args() points the helper at the paths in progress_ and provision_, so changing those
// members redirects it. The helper deletes the provision file once it has read it and the
// recorders append to one log, so a test that runs the helper more than once has to write the file
// again, and clear the log where it checks it.
class FlashHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kHelper)) << kHelper << " must be built before this test runs";
    // The process number separates test programs running side by side, and the counter separates
    // the tests within one program.
    dir_ = fs::temp_directory_path() / fmt::format("flash-helper-test-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_ / "bin");
    log_ = dir_ / "tools.log";
    for (const char* tool : {"umount", "partprobe", "eject"}) recorder(tool, "");
    provision_ = dir_ / "provision.b64";
    progress_ = dir_ / "progress.jsonl";
    // The line feed at the end is part of the check: the helper has to accept the text with it.
    write_file(provision_, provision_text() + "\n");
  }
  void TearDown() override {
    // The order matters. The mounts go first, or removing the folder would reach into the mounted
    // file systems, and the devices would still be in use when they are detached. The backing
    // files go last, with the folder.
    for (const auto& at : mounts_) {
      platform::process::run(platform::process::Command{.program = "umount", .args = {"-q", at}});
    }
    loops_.clear();
    fs::remove_all(dir_);
  }

  // A tool that records its arguments and then runs `then` (a shell line) if given.
  void recorder(const std::string& tool, const std::string& then) {
    fs::path p = dir_ / "bin" / tool;
    // A call is logged as the tool's name and its arguments, for example "eject /dev/loop3", which
    // is the form the tests compare. Without a second command the script ends with the success of
    // echo. Calling this again for the same tool replaces its script but keeps the log.
    write_file(p, fmt::format("#!/bin/sh\necho \"{} $*\" >> '{}'\n{}\n", tool, log_.string(), then));
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  std::vector<std::string> tool_calls() {
    std::vector<std::string> out;
    std::istringstream in(read_all(log_));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::vector<std::string> args(const std::string& device, const fs::path& image,
                                std::vector<std::string> extra = {}) {
    // The positions are relied on elsewhere: element 6 is the progress path and element 8 the
    // provision path, and tests overwrite them by index. Anything extra goes after the fixed
    // options.
    std::vector<std::string> a = {"--flash-helper", "--device", device, "--image", image.string(),
                                  "--progress-file", progress_.string(), "--provision-file",
                                  provision_.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  fs::path make_file(const std::string& name, const std::string& bytes) {
    write_file(dir_ / name, bytes);
    return dir_ / name;
  }

  // An image of random bytes with a DOS partition table whose one FAT12 partition spans
  // [kBootStart, kBootEnd): what the customisation writes lands there and nowhere else.
  fs::path make_image(const std::string& name, std::size_t size, unsigned seed) {
    fs::path image = make_file(name, random_bytes(size, seed));
    platform::process::Command sfdisk{.program = "sfdisk", .args = {"-q", image.string()}};
    // The partition begins at sector 2048 and has 4096 sectors, so it needs an image of at least 3
    // MiB. The three numbers here and in the mkfs.fat call below have to agree with kBootStart and
    // kBootEnd.
    sfdisk.input = "label: dos\n2048,4096,c\n";
    auto r = platform::process::run(sfdisk);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
    // The offset is given in sectors but the size in blocks of 1 KiB, so 2048 means 1 MiB in the
    // first case and 2 MiB in the second.
    auto mk = platform::process::run(platform::process::Command{
        .program = "mkfs.fat", .args = {"-F", "12", "--offset", "2048", image.string(), "2048"}});
    EXPECT_TRUE(mk && mk->exit_code == 0) << (mk ? mk->err : mk.error());
    return image;
  }

  // A loop device over a new file of `size` bytes that the helper takes for a removable card,
  // or empty (with the reason) when none.
  std::string make_loop(std::size_t size, const std::string& fill, std::string* why, bool removable = true,
                        bool partitions = false) {
    // The name comes from the number of devices attached so far, so the backing files of one test
    // do not overwrite each other.
    fs::path backing = dir_ / fmt::format("loop-{}.img", loops_.size());
    std::string bytes;
    // The pattern is repeated past the wanted size and then cut, so the size need not be a
    // multiple of it. It must not be empty, or the loop below would not end.
    bytes.reserve(size);
    while (bytes.size() < size) bytes += fill;
    bytes.resize(size);
    write_file(backing, bytes);
    // Without the removable flag this is a plain loop device, which the helper is expected to
    // refuse as a fixed disk.
    auto loop = removable ? platform::testing::attach_removable_loop_device(backing, why, partitions)
                          : platform::testing::LoopDevice::attach(backing, why, partitions);
    // An empty path tells the caller to skip the test, with the reason in why. Otherwise loops_
    // owns the device and keeps it attached until TearDown.
    if (!loop) return {};
    loops_.push_back(std::move(*loop));
    return loops_.back().path();
  }

  static std::string read_range(const std::string& path, std::uint64_t offset, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    // The string is cut to what was really read, so a range past the end of the card compares as
    // unequal and is not padded with zeros.
    s.resize(static_cast<std::size_t>(in.gcount()));
    return s;
  }

  static std::uint64_t size_of(const std::string& path) {
    // Opening at the end and asking for the position also works for a block device, whose size in
    // the file system's own records is zero.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return static_cast<std::uint64_t>(in.tellg());
  }

  void expect_written(const std::string& card, const fs::path& image) {
    const auto length = fs::file_size(image);
    // Outside the boot partition the card holds the image byte for byte.
    for (auto [from, to] : {std::pair<std::uint64_t, std::uint64_t>{0, kBootStart}, {kBootEnd, length}}) {
      // The boot partition is left out because the customisation changes it after the write. For
      // an image of exactly 3 MiB the second range has a length of zero.
      auto cmp = platform::process::run(platform::process::Command{
          .program = "cmp",
          .args = {"-i", std::to_string(from), "-n", std::to_string(to - from), image.string(), card}});
      ASSERT_TRUE(cmp.has_value());
      EXPECT_EQ(cmp->exit_code, 0) << "cmp from " << from << ": " << cmp->out << cmp->err;
    }
    // Inside it, a clean FAT carrying the first-boot script.
    fs::path part = dir_ / "boot-partition.img";
    // fsck.fat and mdir then work on a copy, so checking the file system does not touch the card.
    write_file(part, read_range(card, kBootStart, kBootEnd - kBootStart));
    auto fsck = platform::process::run(
        platform::process::Command{.program = "fsck.fat", .args = {"-n", part.string()}});
    ASSERT_TRUE(fsck.has_value());
    EXPECT_EQ(fsck->exit_code, 0) << fsck->out << fsck->err;
    platform::process::Command mdir{.program = "mdir", .args = {"-b", "-i", part.string(), "::"}};
    mdir.set_env = {{"MTOOLS_SKIP_CHECK", "1"}};
    auto listing = platform::process::run(mdir);
    ASSERT_TRUE(listing.has_value());
    EXPECT_NE(listing->out.find("firstrun.sh"), std::string::npos) << listing->out << listing->err;
    fs::remove(part);

    std::uint64_t size = size_of(card);
    // This range must not overlap the image, so a card needs at least 1 MiB to spare after it. An
    // image of 6 MiB + 700 bytes on a card of 8 MiB + 512 bytes fits, as the tail starts at 7 MiB
    // + 512. On cards filled with a pattern, the zeros can only come from the helper.
    std::string tail = read_range(card, size - MiB, MiB);
    EXPECT_EQ(tail, std::string(MiB, '\0')) << "the last MiB of the card must be zero";
  }

  // These are the limits of the partition in make_image in bytes: 2048 sectors of 512 bytes, and
  // 4096 sectors more.
  static constexpr std::uint64_t kBootStart = 1 * MiB;
  static constexpr std::uint64_t kBootEnd = 3 * MiB;
  static inline int counter_ = 0;
  fs::path dir_, log_, provision_, progress_;
  std::vector<platform::testing::LoopDevice> loops_;
  std::vector<std::string> mounts_;  // unmounted again at the end, whatever the test did
};

TEST_F(FlashHelperTest, WritesACardAndReportsEveryStep) {
  // The length is not a multiple of 512, so the image ends in the middle of a sector.
  fs::path image = make_image("image.img", 5 * MiB + 123, 1);
  std::string why;
  const std::string card = make_loop(16 * MiB, std::string(1, '\xA5'), &why);
  if (card.empty()) GTEST_SKIP() << why;
  // args() has already named the card, so this second --device must lose. If the last one won, the
  // run would end with a failure to open /dev/ignored.
  auto out = run(args(card, image, {"--device", "/dev/ignored"}), (dir_ / "bin").string());
  EXPECT_EQ(out.exit_code, 0) << out.err;
  std::string progress = read_all(progress_);
  EXPECT_EQ(out.out, progress) << "every line also goes to standard output";
  auto lines = lines_of(progress);
  EXPECT_EQ(shape(lines), (std::vector<std::string>{
                              "device", "diag:opening device " + card,
                              fmt::format("diag:device open, size {} bytes", 16 * MiB),
                              fmt::format("diag:image open, {} bytes", 5 * MiB + 123), "write",
                              "verify", "customize", "done"}));
  // The members appear in alphabetical order because the JSON library sorts them when it writes an
  // object out again. This does not show the order used in the file.
  EXPECT_EQ(lines.front().dump(), R"({"done":0,"stage":"device","total":0})");
  EXPECT_EQ(lines[lines.size() - 2], nlohmann::json::parse(R"({"stage":"customize","done":0,"total":0})"));
  for (const auto& l : lines) {
    if (l.contains("stage") && (l["stage"] == "write" || l["stage"] == "verify")) {
      EXPECT_EQ(l["total"], 5 * MiB + 123);
    }
  }
  // The run ends with verify, customize and done, so the third line from the end is the last
  // verify line. It has to have reached the full length, odd bytes included.
  EXPECT_EQ(lines[lines.size() - 3]["done"], 5 * MiB + 123);
  expect_written(card, image);
  EXPECT_FALSE(fs::exists(provision_)) << "the provision file is deleted once read";
  // The card was not mounted, so umount is not called at all.
  EXPECT_EQ(tool_calls(), (std::vector<std::string>{"partprobe " + card, "eject " + card}));
}

TEST_F(FlashHelperTest, TheDaemonPackageOutcomeComesRightBeforeDone) {
  fs::path image = make_image("image.img", 4 * MiB, 12);
  std::string why;
  const std::string card = make_loop(8 * MiB, std::string(1, '\0'), &why);
  if (card.empty()) GTEST_SKIP() << why;
  fs::path deb = make_file("velmorad_0.5.0.deb", random_bytes(20000, 13));
  auto sum = platform::process::run(platform::process::Command{.program = "sha256sum", .args = {deb.string()}});
  // The output of sha256sum starts with the 64 hex digits of the hash, which the substr below cuts
  // out; the file name follows them.
  ASSERT_TRUE(sum && sum->exit_code == 0);
  flasher_core::provision::ProvisionConfig config;
  config.hostname = "drone-7";
  config.velmorad = flasher_core::provision::VelmoradUpdate{"v0.5.0", sum->out.substr(0, 64), deb.string()};
  write_file(provision_, flasher_core::provision::encode_provision_base64(
                             flasher_core::provision::serialize_provision_config(config)));
  auto out = run(args(card, image), (dir_ / "bin").string());
  EXPECT_EQ(out.exit_code, 0);
  auto lines = lines_of(read_all(progress_));
  // The checks below count back from the end, so a shorter list has to stop the test here.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3]["stage"], "customize");
  EXPECT_EQ(lines[lines.size() - 2].dump(), R"({"velmorad":{"added":"v0.5.0"}})");
  EXPECT_EQ(lines.back().dump(), R"({"stage":"done"})");
}

TEST_F(FlashHelperTest, MissingRequiredOptionExitsWithCodeTwoAndTouchesNothing) {
  // The helper stops before it opens the image, so one byte is enough.
  fs::path image = make_file("image.img", "x");
  // The first case leaves out --device altogether. The second has --provision-file as its last
  // argument with no value after it, which counts as missing too.
  const std::vector<std::vector<std::string>> cases = {
      {"--flash-helper", "--image", image.string(), "--progress-file", progress_.string(),
       "--provision-file", provision_.string()},
      {"--flash-helper", "--device", "/dev/null", "--image", image.string(), "--progress-file",
       progress_.string(), "--provision-file"},
  };
  for (const auto& a : cases) {
    auto out = run(a, (dir_ / "bin").string());
    EXPECT_EQ(out.exit_code, 2);
    // The message goes to standard error only. No progress file is created, since its path may be
    // the very thing that is missing.
    EXPECT_EQ(out.err, "flash-helper: missing --device/--image/--progress-file/--provision-file\n");
    EXPECT_FALSE(fs::exists(progress_));
    EXPECT_TRUE(fs::exists(provision_));
    EXPECT_TRUE(tool_calls().empty());
  }
}

TEST_F(FlashHelperTest, OnlyArgumentsBeforeTheHelperFlagMustBeUtf8) {
  fs::path image = make_file("image.img", "x");
  const std::vector<std::string> full = {"--device", "/dev/null", "--image", image.string(),
                                         "--progress-file", progress_.string(),
                                         "--provision-file", provision_.string()};
  struct Case {
    std::vector<std::string> before, after;
    int exit_code;
  };
  // The byte ff does not occur in UTF-8, and c0 af is an overlong form of the slash, so both are
  // invalid in front of the flag and end with code 101. The third case has the same bad byte
  // behind the flag and ends with code 2, which shows that it got as far as the check for missing
  // options.
  for (const Case& c : {Case{{"bad\xff"}, full, 101}, Case{{"--background", "\xc0\xaf"}, full, 101},
                        Case{{}, {"\xff", "--device"}, 2}}) {
    std::vector<std::string> a = c.before;
    a.push_back("--flash-helper");
    a.insert(a.end(), c.after.begin(), c.after.end());
    auto out = run(a, (dir_ / "bin").string());
    EXPECT_EQ(out.exit_code, c.exit_code) << out.err;
    if (c.exit_code == 101) EXPECT_NE(out.err.find("not valid UTF-8"), std::string::npos) << out.err;
    EXPECT_FALSE(fs::exists(progress_));
    EXPECT_TRUE(fs::exists(provision_));
    EXPECT_TRUE(tool_calls().empty());
  }
}

TEST_F(FlashHelperTest, FailuresEndWithOneErrorLineAndExitCodeOne) {
  fs::path image = make_file("image.img", random_bytes(2 * MiB, 2));
  std::string why;
  const std::string card = make_loop(4 * MiB, std::string(1, '\x5A'), &why);
  if (card.empty()) GTEST_SKIP() << why;
  struct Case {
    std::string name;
    // This is a function and not a finished list because two of the cases change the provision
    // file. That has to happen after the loop has put a good one back.
    std::function<std::vector<std::string>()> prepare;  // returns the arguments
    std::vector<std::string> shape;
    std::vector<std::string> tools;
    bool provision_left;
  };
  const std::string missing = (dir_ / "no-such-card").string();
  // Which tools run depends on how far the helper got. Only the missing image is noticed after the
  // card was opened, so only that case ends with partprobe and eject. In the last case the link is
  // refused before anything is read through it, so it is left in place.
  const std::vector<Case> cases = {
      {"device cannot be opened",
       [&] { return args(missing, image); },
       {"device", "diag:opening device " + missing,
        "error:Failed to open " + missing + ": No such file or directory"},
       {},
       false},
      {"provision text not base64",
       [&] {
         write_file(provision_, "not base64!");
         return args(card, image);
       },
       {"error:"},
       {},
       false},
      {"image missing",
       [&] { return args(card, dir_ / "missing.img"); },
       {"device", "diag:opening device " + card, "diag:device open, size 4194304 bytes",
        "error:Failed to open image: No such file or directory"},
       {"partprobe " + card, "eject " + card},
       false},
      {"provision file is a symbolic link",
       [&] {
         fs::remove(provision_);
         write_file(dir_ / "real.b64", provision_text());
         fs::create_symlink(dir_ / "real.b64", provision_);
         return args(card, image);
       },
       {"error:Failed to read provision file: Too many levels of symbolic links"},
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(progress_);
    fs::remove(log_);
    // Removing comes before writing because the path may be a symbolic link, and writing through
    // it would change the file behind it.
    fs::remove(provision_);
    write_file(provision_, provision_text());
    auto out = run(c.prepare(), (dir_ / "bin").string());
    EXPECT_EQ(out.exit_code, 1);
    auto got = shape(lines_of(read_all(progress_)));
    // The lone "error:" stands for a message whose end is the decoder's own wording, so only its
    // beginning is compared.
    if (c.shape == std::vector<std::string>{"error:"}) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].rfind("error:Failed to decode provision config: ", 0), 0u) << got[0];
    } else {
      EXPECT_EQ(got, c.shape);
    }
    EXPECT_EQ(tool_calls(), c.tools);
    EXPECT_EQ(fs::exists(provision_), c.provision_left);
    EXPECT_EQ(read_range(card, 0, 16), std::string(16, '\x5A')) << "card untouched";
  }
}

TEST_F(FlashHelperTest, NoVerifyAnywhereSkipsTheReadBack) {
  fs::path image = make_image("image.img", 3 * MiB, 3);
  std::string why;
  const std::string card = make_loop(8 * MiB, std::string(1, '\0'), &why);
  if (card.empty()) GTEST_SKIP() << why;
  auto a = args(card, image);
  // The option is put in front of --flash-helper, where the helper has to notice it as well as
  // after it.
  a.insert(a.begin(), "--no-verify");
  auto out = run(a, (dir_ / "bin").string());
  EXPECT_EQ(out.exit_code, 0);
  auto s = shape(lines_of(read_all(progress_)));
  EXPECT_EQ(std::count(s.begin(), s.end(), "verify"), 0);
  EXPECT_EQ(s.back(), "done");
  expect_written(card, image);
}

TEST_F(FlashHelperTest, AProgressFileBehindALinkIsNotWrittenAndAMissingFolderIsRefused) {
  fs::path image = make_image("image.img", 3 * MiB + 1, 4);
  std::string why;
  const std::string card = make_loop(8 * MiB, std::string(1, '\0'), &why);
  if (card.empty()) GTEST_SKIP() << why;
  // A link planted at the progress path must not be followed.
  fs::path victim = make_file("victim.txt", "keep me");
  fs::create_symlink(victim, progress_);
  auto out = run(args(card, image), (dir_ / "bin").string());
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(read_all(victim), "keep me");
  // The file behind the link is left alone, so the progress can only be read from standard output.
  EXPECT_EQ(shape(lines_of(out.out)).back(), "done");
  expect_written(card, image);

  // This removes the link and not the file it points to. The provision file has to be written
  // again because the first run consumed it.
  fs::remove(progress_);
  write_file(provision_, provision_text());
  // A folder that is not there cannot be checked: the helper stops before anything else.
  fs::path nowhere = dir_ / "no-such-dir" / "progress.jsonl";
  auto a = args(card, image);
  // Element 6 of the list is the value of --progress-file.
  a[6] = nowhere.string();
  out = run(a, (dir_ / "bin").string());
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(shape(lines_of(out.out)),
            (std::vector<std::string>{"error:Refusing the progress file " + nowhere.string() + ": " +
                                      (dir_ / "no-such-dir").string() + ": No such file or directory"}));
  EXPECT_TRUE(fs::exists(provision_)) << "nothing read before the progress file passed";
}

TEST_F(FlashHelperTest, LoopDevicesOfOddAndEvenSizesAfterAReadyFileHandOff) {
  struct Case {
    std::size_t card;
    std::size_t image;
  };
  // The first card has one sector more than 8 MiB, so its size is no multiple of 1 MiB or even of
  // 1 KiB. Its image ends in the middle of a sector.
  for (const Case c : {Case{8 * MiB + 512, 6 * MiB + 700}, Case{64 * MiB, 40 * MiB + 4096}}) {
    SCOPED_TRACE(fmt::format("card {} bytes", c.card));
    std::string why;
    std::string loop = make_loop(c.card, "\xA5\x5A", &why);
    if (loop.empty()) GTEST_SKIP() << why;
    fs::remove(progress_);
    fs::remove(log_);
    write_file(provision_, provision_text());
    fs::path image = make_image("image.img", c.image, 5);
    fs::path ready = dir_ / "ready";
    fs::remove(ready);
    // The pause gives the helper time to start and report that it is waiting before the file
    // appears. The path is captured by copy, so the thread does not share the variable with the
    // test.
    std::thread gui([ready] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      write_file(ready, "ok");
    });
    auto out = run(args(loop, image, {"--image-ready-file", ready.string()}), (dir_ / "bin").string());
    // The thread is joined before any check, because destroying a thread that is still joinable
    // would end the whole program.
    gui.join();
    EXPECT_EQ(out.exit_code, 0) << out.out;
    auto s = shape(lines_of(read_all(progress_)));
    EXPECT_EQ(s, (std::vector<std::string>{
                     "device", "diag:opening device " + loop,
                     fmt::format("diag:device open, size {} bytes", c.card),
                     "diag:waiting for image (decompressing in main process)", "diag:image ready",
                     fmt::format("diag:image open, {} bytes", c.image), "write", "verify",
                     "customize", "done"}));
    expect_written(loop, image);
    EXPECT_EQ(tool_calls(), (std::vector<std::string>{"partprobe " + loop, "eject " + loop}));
  }
}

TEST_F(FlashHelperTest, ReadyFileTextDecidesWhetherTheCardIsWritten) {
  struct Case {
    std::string text;
    bool writes;
  };
  std::string why;
  std::string loop = make_loop(8 * MiB, "\x11", &why);
  if (loop.empty()) GTEST_SKIP() << why;
  fs::path image = make_image("image.img", 3 * MiB + 4096, 6);
  // White space around the word is ignored, but case is not. Anything other than "ok" cancels the
  // run, and not just a word such as "abort".
  for (const Case& c : {Case{" ok \n", true}, Case{"OK", false}, Case{"abort", false}}) {
    SCOPED_TRACE(c.text);
    fs::remove(progress_);
    write_file(provision_, provision_text());
    write_file(dir_ / "ready", c.text);
    auto out = run(args(loop, image, {"--image-ready-file", (dir_ / "ready").string()}),
                   (dir_ / "bin").string());
    auto s = shape(lines_of(read_all(progress_)));
    if (c.writes) {
      EXPECT_EQ(out.exit_code, 0);
      expect_written(loop, image);
      // Put the pattern back for the cancelled cases.
      write_file(dir_ / "fill", std::string(8 * MiB, '\x11'));
      // conv=fsync makes dd wait until the pattern is on the device, so the next run starts from a
      // card that is completely filled.
      platform::process::run(platform::process::Command{
          .program = "dd", .args = {"if=" + (dir_ / "fill").string(), "of=" + loop, "bs=1M",
                                    "conv=fsync", "status=none"}});
    } else {
      EXPECT_EQ(out.exit_code, 1);
      EXPECT_EQ(s.back(), "error:Cancelled before writing (image preparation aborted)");
      EXPECT_EQ(read_range(loop, 0, 8 * MiB), std::string(8 * MiB, '\x11')) << "nothing written";
    }
  }
}

// A file system on `target` (the loop device or one of its partitions), mounted at `at`;
// `read_only` where the test compares the card's bytes afterwards, since a writable ext4 goes on
// writing to its device by itself after the mount (inode table initialisation, journal, superblock).
bool mount_fs(const std::string& target, const fs::path& at, std::string* why, bool read_only = false) {
  // -F keeps mkfs.ext4 from asking for confirmation when the target is a whole disk. Whatever the
  // target held before is lost.
  auto mk = platform::process::run(
      platform::process::Command{.program = "mkfs.ext4", .args = {"-q", "-F", target}});
  if (!mk || mk->exit_code != 0) {
    *why = "mkfs.ext4 failed: " + (mk ? mk->err : mk.error());
    return false;
  }
  fs::create_directories(at);
  auto m = platform::process::run(platform::process::Command{
      .program = "mount", .args = {"-o", read_only ? "ro" : "rw", target, at.string()}});
  if (!m || m->exit_code != 0) {
    *why = "cannot mount here: " + (m ? m->err : m.error());
    return false;
  }
  return true;
}

TEST_F(FlashHelperTest, AMountedCardIsUnmountedOrRefused) {
  // Mount in a namespace of this test's own: a mount namespace that another test creates meanwhile
  // would otherwise take a copy of the mount and keep the device busy after our umount.
  if (std::string why; !platform::testing::enter_private_mount_namespace(&why)) GTEST_SKIP() << why;
  // The whole device mounted (no partition table), and a partition of it mounted.
  for (bool partitioned : {false, true}) {
    SCOPED_TRACE(partitioned ? "partition mounted" : "whole device mounted");
    std::string why;
    std::string loop = make_loop(32 * MiB, std::string(1, '\0'), &why);
    if (loop.empty()) GTEST_SKIP() << why;
    std::string target = loop;
    if (partitioned) {
      platform::process::Command sfdisk{.program = "sfdisk", .args = {"-q", loop}};
      // The second partition starts at 10240, which is 2048 plus 8192, and takes the rest of the
      // disk. It is the one that gets mounted, so looking for mounts of the disk itself is not
      // enough for the helper.
      sfdisk.input = "2048,8192,83\n10240,,83\n";
      auto r = platform::process::run(sfdisk);
      ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
      platform::process::run(platform::process::Command{.program = "partx", .args = {"-a", loop}});
      target = loop + "p2";
      // The device node may appear a little later than partx returns, so the loop waits for up to
      // 50 times 20 ms, one second in all.
      for (int i = 0; i < 50 && !fs::exists(target); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!fs::exists(target)) GTEST_SKIP() << "no partition nodes for loop devices here";
    }
    fs::path at = dir_ / (partitioned ? "part mnt" : "disk mnt");
    if (!mount_fs(target, at, &why)) GTEST_SKIP() << why;
    // This is noted before the helper runs, so TearDown unmounts it even when a check ends the
    // test early.
    mounts_.push_back(at.string());
    fs::path image = make_image("image.img", 4 * MiB, 7);

    // An umount that does nothing: the helper must refuse to write under the live mount.
    recorder("umount", "");
    fs::remove(progress_);
    fs::remove(log_);
    write_file(provision_, provision_text());
    auto out = run(args(loop, image), (dir_ / "bin").string());
    EXPECT_EQ(out.exit_code, 1);
    auto s = shape(lines_of(read_all(progress_)));
    EXPECT_EQ(s.back(), "error:The card is still mounted at " + at.string() +
                            " — close the programs that use it and try again");
    // The one call is the attempt to unmount. A partprobe or eject on a card that is still in use
    // would make the list longer.
    EXPECT_EQ(tool_calls(), (std::vector<std::string>{"umount " + at.string()}));
    EXPECT_NE(read_range(loop, MiB, 4096), read_range(image.string(), MiB, 4096)) << "nothing written";

    // The real umount behind the recorder: the card is unmounted and written.
    recorder("umount", "exec umount.real-for-test \"$@\"");
    fs::create_symlink(fs::exists("/usr/bin/umount") ? "/usr/bin/umount" : "/bin/umount",
                       dir_ / "bin" / "umount.real-for-test");
    fs::remove(progress_);
    fs::remove(log_);
    write_file(provision_, provision_text());
    out = run(args(loop, image), (dir_ / "bin").string());
    // The link has to go before the second round, since creating it again would fail if the name
    // were taken.
    fs::remove(dir_ / "bin" / "umount.real-for-test");
    EXPECT_EQ(out.exit_code, 0) << read_all(progress_);
    ASSERT_FALSE(tool_calls().empty());
    EXPECT_EQ(tool_calls().front(), "umount " + at.string());
    expect_written(loop, image);
  }
}

TEST_F(FlashHelperTest, OnlyAWholeRemovableDiskOutsideTheRunningSystemIsWritten) {
  fs::path image = make_image("image.img", 3 * MiB, 8);
  std::string why;
  const std::string fixed = make_loop(8 * MiB, "\x33", &why, /*removable=*/false);
  if (fixed.empty()) GTEST_SKIP() << why;
  const std::string parted = make_loop(8 * MiB, "\x33", &why, /*removable=*/true, /*partitions=*/true);
  if (parted.empty()) GTEST_SKIP() << why;
  platform::process::Command sfdisk{.program = "sfdisk", .args = {"-q", parted}};
  // One partition from sector 2048 to the end of the disk.
  sfdisk.input = "label: dos\n2048,,83\n";
  auto partitioned = platform::process::run(sfdisk);
  ASSERT_TRUE(partitioned && partitioned->exit_code == 0) << (partitioned ? partitioned->err : partitioned.error());
  platform::process::run(platform::process::Command{.program = "partx", .args = {"-u", parted}});
  const std::string partition = parted + "p1";
  // The wait is limited to one second. If the node does not appear, only the partition case is
  // left out below and the others still run.
  for (int i = 0; i < 50 && !fs::exists(partition); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string busy = make_loop(8 * MiB, "\x33", &why);
  if (busy.empty()) GTEST_SKIP() << why;
  const fs::path plain = make_file("plain-card.bin", std::string(8 * MiB, '\x33'));

  struct Case {
    std::string name;
    std::string device;
    std::string error;
  };
  std::vector<Case> cases = {
      {"regular file", plain.string(), "Refusing to write " + plain.string() + ": it is not a block device"},
      {"character device", "/dev/zero", "Refusing to write /dev/zero: it is not a block device"},
      {"fixed disk", fixed,
       "Refusing to write " + fixed + ": the kernel does not report it as a removable disk"},
      {"held open exclusively", busy, "Failed to open " + busy + ": Device or resource busy"},
  };
  if (fs::exists(partition)) {
    cases.push_back({"partition", partition, "Refusing to write " + partition + ": it is a partition, not a whole disk"});
  }
  // Another program holding the card exclusively (as a mounted file system does).
  int holder = ::open(busy.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(progress_);
    fs::remove(log_);
    write_file(provision_, provision_text());
    auto out = run(args(c.device, image), (dir_ / "bin").string());
    EXPECT_EQ(out.exit_code, 1);
    auto s = shape(lines_of(read_all(progress_)));
    EXPECT_EQ(s.back(), "error:" + c.error);
    EXPECT_EQ(std::count(s.begin(), s.end(), "write"), 0);
  }
  ::close(holder);
  // The partitioned disk is not in this list, because sfdisk has changed its first bytes and it no
  // longer holds the plain pattern.
  for (const std::string& untouched : {fixed, busy, plain.string()}) {
    EXPECT_EQ(read_range(untouched, 0, 8 * MiB), std::string(8 * MiB, '\x33')) << untouched << " was written";
  }
}

TEST_F(FlashHelperTest, ADiskHoldingASystemMountPointIsRefused) {
  if (std::string why; !platform::testing::enter_private_mount_namespace(&why)) GTEST_SKIP() << why;
  if (!fs::is_directory("/home")) GTEST_SKIP() << "no /home to mount over in the private namespace";
  std::string why;
  const std::string loop = make_loop(32 * MiB, std::string(1, '\0'), &why);
  if (loop.empty()) GTEST_SKIP() << why;
  // Only this test's private mount namespace sees the card at /home.
  if (!mount_fs(loop, "/home", &why, /*read_only=*/true)) GTEST_SKIP() << why;
  mounts_.push_back("/home");
  fs::path image = make_image("image.img", 4 * MiB, 9);
  // The bytes are taken after the file system was made and mounted, so that a later difference can
  // only come from the helper's run.
  std::string before = read_range(loop, 0, 4 * MiB);
  auto out = run(args(loop, image), (dir_ / "bin").string());
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(shape(lines_of(read_all(progress_))).back(),
            "error:Refusing to write " + loop + ": it holds the running system (mounted at /home)");
  // Other tools are not ruled out here; the check is that the first call, if there is one, is not
  // an umount of the system's own mount.
  EXPECT_TRUE(tool_calls().empty() || tool_calls().front().rfind("umount", 0) != 0) << "nothing unmounted";
  EXPECT_EQ(read_range(loop, 0, 4 * MiB), before);
}

// Whether this process's mount table (the test's private namespace, which the helper shares)
// has a mount at `at`.
bool mounted_at(const std::string& at) {
  std::istringstream lines(read_all("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    // The mount point is the fifth field of a line. The kernel writes a space in a path as an
    // octal escape, so a path with spaces would not be found here; the mounts checked by the
    // caller have none.
    if (fields >> id >> parent >> device >> root >> point && point == at) return true;
  }
  return false;
}

// A refused device is not the operator's card: nothing may re-read, eject or unmount it. The
// eject stand-in unmounts what it is given, as the real tool does, so that a call shows up
// as lost mounts as well as in the log.
TEST_F(FlashHelperTest, ARefusedDeviceIsNeitherProbedNorEjectedAndKeepsItsMounts) {
  if (std::string why; !platform::testing::enter_private_mount_namespace(&why)) GTEST_SKIP() << why;
  if (!fs::is_directory("/home")) GTEST_SKIP() << "no /home to mount over in the private namespace";
  const std::string real_umount = fs::exists("/usr/bin/umount") ? "/usr/bin/umount" : "/bin/umount";
  // lsblk lists the mount points of the disk and of its partitions, and each one is unmounted. The
  // real umount is called by its full path, so these calls do not appear in the log as if the
  // helper had made them.
  recorder("eject", fmt::format("lsblk -nro MOUNTPOINT \"$1\" 2>/dev/null | while read -r m; do "
                                "[ -n \"$m\" ] && {} \"$m\"; done; exit 0",
                                real_umount));
  fs::path image = make_image("image.img", 3 * MiB, 10);
  std::string why;

  // Two partitions, the first mounted where the running system keeps a file system.
  auto partitioned = [&](bool removable) -> std::string {
    std::string loop = make_loop(32 * MiB, std::string(1, '\0'), &why, removable, /*partitions=*/true);
    if (loop.empty()) return {};
    platform::process::Command sfdisk{.program = "sfdisk", .args = {"-q", loop}};
    // The first partition has 16384 sectors, or 8 MiB, so the second begins at 2048 plus 16384,
    // which is 18432. It takes the rest of the disk.
    sfdisk.input = "label: dos\n2048,16384,83\n18432,,83\n";
    auto r = platform::process::run(sfdisk);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
    platform::process::run(platform::process::Command{.program = "partx", .args = {"-u", loop}});
    for (int i = 0; i < 50 && !fs::exists(loop + "p2"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The lambda returns an empty path whenever it fails, and the callers then skip the test with
    // this reason.
    if (!fs::exists(loop + "p2")) why = "no partition nodes for loop devices here";
    return fs::exists(loop + "p2") ? loop : std::string();
  };
  auto mount_at = [&](const std::string& target, const fs::path& at, bool read_only = false) {
    if (!mount_fs(target, at, &why, read_only)) return false;
    // Only a mount that succeeded is noted, so TearDown has nothing to undo for a failed one.
    mounts_.push_back(at.string());
    return true;
  };

  struct Case {
    std::string name;
    std::string device;
    std::string error;
    std::vector<std::string> mounts;  // stay mounted
  };
  std::vector<Case> cases;

  // First, before this test has shown any loop device as removable.
  const std::string fixed = partitioned(false);
  if (fixed.empty()) GTEST_SKIP() << why;
  if (!mount_at(fixed + "p2", dir_ / "fixed-mnt")) GTEST_SKIP() << why;
  cases.push_back({"not removable", fixed,
                   "Refusing to write " + fixed + ": the kernel does not report it as a removable disk",
                   {(dir_ / "fixed-mnt").string()}});

  const std::string system_disk = partitioned(true);
  if (system_disk.empty()) GTEST_SKIP() << why;
  // Only the first partition is at a place the system uses. The second one must stay mounted all
  // the same, as the refusal applies to the whole disk.
  if (!mount_at(system_disk + "p1", "/home", /*read_only=*/true) ||
      !mount_at(system_disk + "p2", dir_ / "system-other")) {
    GTEST_SKIP() << why;
  }
  cases.push_back({"holds the running system", system_disk,
                   "Refusing to write " + system_disk + ": it holds the running system (mounted at /home)",
                   {"/home", (dir_ / "system-other").string()}});

  const std::string parted = partitioned(true);
  if (parted.empty()) GTEST_SKIP() << why;
  if (!mount_at(parted + "p1", dir_ / "part-mnt")) GTEST_SKIP() << why;
  cases.push_back({"a partition", parted + "p1",
                   "Refusing to write " + parted + "p1: it is a partition, not a whole disk",
                   {(dir_ / "part-mnt").string()}});

  // The umount stand-in does nothing, so the card is still mounted when the helper looks again.
  const std::string busy_mount = make_loop(32 * MiB, std::string(1, '\0'), &why);
  if (busy_mount.empty()) GTEST_SKIP() << why;
  if (!mount_at(busy_mount, dir_ / "busy-mnt")) GTEST_SKIP() << why;
  cases.push_back({"still mounted after umount", busy_mount,
                   "The card is still mounted at " + (dir_ / "busy-mnt").string() +
                       " — close the programs that use it and try again",
                   {(dir_ / "busy-mnt").string()}});

  const std::string held = make_loop(8 * MiB, std::string(1, '\0'), &why);
  if (held.empty()) GTEST_SKIP() << why;
  cases.push_back({"held open exclusively", held, "Failed to open " + held + ": Device or resource busy", {}});
  const fs::path plain = make_file("plain-card.bin", std::string(MiB, '\x33'));
  cases.push_back({"not a block device", plain.string(),
                   "Refusing to write " + plain.string() + ": it is not a block device", {}});
  const std::string missing = (dir_ / "no-such-card").string();
  cases.push_back({"missing", missing, "Failed to open " + missing + ": No such file or directory", {}});

  int holder = ::open(held.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(progress_);
    fs::remove(log_);
    write_file(provision_, provision_text());
    auto out = run(args(c.device, image), (dir_ / "bin").string());
    EXPECT_EQ(out.exit_code, 1);
    auto s = shape(lines_of(read_all(progress_)));
    // The device stage has been reported before each of these refusals, so they come after the
    // provision file was read.
    EXPECT_EQ(s.front(), "device");
    EXPECT_EQ(s.back(), "error:" + c.error);
    for (const auto& call : tool_calls()) {
      // umount is left out of this check, because the helper does call it in the case where the
      // card is still mounted afterwards.
      EXPECT_TRUE(call.rfind("partprobe", 0) != 0 && call.rfind("eject", 0) != 0) << call;
    }
    for (const auto& at : c.mounts) EXPECT_TRUE(mounted_at(at)) << at << " was unmounted";
  }
  ::close(holder);

  // The same stand-ins do run, and unmount, for a card that was accepted and opened.
  const std::string card = make_loop(8 * MiB, std::string(1, '\0'), &why);
  if (card.empty()) GTEST_SKIP() << why;
  fs::remove(log_);
  write_file(provision_, provision_text());
  // This run is the counterpart to the refusals: it shows that the recorders are reached at all,
  // without which the missing calls above would prove nothing.
  EXPECT_EQ(run(args(card, image), (dir_ / "bin").string()).exit_code, 0) << read_all(progress_);
  EXPECT_EQ(tool_calls(), (std::vector<std::string>{"partprobe " + card, "eject " + card}));
}

// Files the caller hands over, as pkexec runs the helper for the user nobody.
class CallerFilesTest : public FlashHelperTest {
 protected:
  // This is the usual number of the user nobody on Linux.
  static constexpr uid_t kNobody = 65534;

  void SetUp() override {
    FlashHelperTest::SetUp();
    // A skip in SetUp keeps the test body from running, so the tests themselves can take root's
    // rights for granted.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    // The folder may be entered by others, or the caller could not reach its own folder inside it.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    home_ = own_folder("nobody", 0700);
    progress_ = home_ / "progress.jsonl";
    provision_ = home_ / "provision.b64";
  }

  fs::path own_folder(const std::string& name, mode_t mode) {
    fs::path folder = dir_ / name;
    fs::create_directories(folder);
    EXPECT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    // The mode is set separately because the process's umask applies when a folder is created and
    // could take away bits of a mode such as 0777.
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    return folder;
  }

  // A file of the caller's own (or of root, with `root`).
  fs::path give(const fs::path& path, const std::string& bytes, bool root = false) {
    write_file(path, bytes);
    // With mode 0600, a file left to root cannot be opened by the caller even though it lies in
    // the caller's own folder.
    if (!root) EXPECT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    ::chmod(path.c_str(), 0600);
    return path;
  }

  fs::path home_;
};

TEST_F(CallerFilesTest, ProvisionFilesThatAreNotTheCallersOwnAreRefusedAndKept) {
  fs::path image = make_image("image.img", 3 * MiB, 10);
  // Opening a pipe for reading normally waits for a writer, and none comes here. The helper has to
  // report it as the wrong kind of file and not hang on it.
  fs::path fifo = home_ / "fifo.b64";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::chown(fifo.c_str(), kNobody, kNobody), 0);
  fs::path foreign = dir_ / "root-folder.b64";
  write_file(foreign, provision_text());
  fs::path root_owned = give(home_ / "root-owned.b64", provision_text(), /*root=*/true);
  // The file at the end of this path is a regular one of the caller's own, and only a folder on
  // the way to it is a link. So the helper has to look at more than the last part of the path.
  fs::path real = own_folder("nobody/real", 0700);
  give(real / "provision.b64", provision_text());
  fs::create_directory_symlink(real, home_ / "link");
  fs::path through_link = home_ / "link" / "provision.b64";
  // The folder belongs to the caller but anyone may write to it, so another user could exchange
  // the file inside.
  fs::path shared = own_folder("shared", 0777);
  fs::path in_shared = give(shared / "provision.b64", provision_text());

  struct Case {
    fs::path provision;
    std::string error;
  };
  const std::vector<Case> cases = {
      {fifo, "not a regular file"},
      {foreign, foreign.string() + ": its folder belongs to another user"},
      {root_owned, "Permission denied"},
      {through_link, through_link.string() + ": " + (home_ / "link").string() + " is a symbolic link"},
      {in_shared, in_shared.string() + ": its folder is writable by other users"},
      {"relative.b64", "relative.b64: not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provision.string());
    fs::remove(progress_);
    // The provision file is checked before the device, so /dev/null is not reached and no card is
    // needed.
    auto a = args("/dev/null", image);
    a[8] = c.provision.string();
    auto out = run(a, (dir_ / "bin").string(), kNobody);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(shape(lines_of(read_all(progress_))),
              (std::vector<std::string>{"error:Failed to read provision file: " + c.error}));
    // symlink_status looks at the path itself without opening it or following a link at its end.
    // The relative path is left out, as there is no such file.
    if (c.provision.is_absolute()) EXPECT_TRUE(fs::exists(fs::symlink_status(c.provision))) << "kept";
  }
  EXPECT_TRUE(tool_calls().empty());
}

TEST_F(CallerFilesTest, TheProgressFileIsTheCallersAndOnlyInAFolderOfItsOwn) {
  fs::path image = make_image("image.img", 3 * MiB, 11);
  ::chmod(image.c_str(), 0644);
  std::string why;
  const std::string card = make_loop(8 * MiB, std::string(1, '\0'), &why);
  if (card.empty()) GTEST_SKIP() << why;
  give(provision_, provision_text());
  auto out = run(args(card, image), (dir_ / "bin").string(), kNobody);
  EXPECT_EQ(out.exit_code, 0) << out.out;
  struct stat st {};
  // lstat does not follow links, so a link in this place would be seen as a link and would not
  // borrow the owner of its target.
  ASSERT_EQ(::lstat(progress_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  // The mask keeps the permission bits and drops the file type, so exactly 0600 is required, with
  // no special bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(provision_)) << "removed once read";
  expect_written(card, image);

  // A folder others may write to, and root's own folder: nothing is created there.
  for (const fs::path& folder : {own_folder("open", 0777), dir_}) {
    SCOPED_TRACE(folder.string());
    give(provision_, provision_text());
    auto a = args(card, image);
    // args() names the file in home_, so the progress path, element 6, is replaced with one in the
    // folder under test.
    a[6] = (folder / "progress.jsonl").string();
    out = run(a, (dir_ / "bin").string(), kNobody);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_FALSE(fs::exists(folder / "progress.jsonl"));
    ASSERT_FALSE(lines_of(out.out).empty());
    // rfind with position 0 tests for a prefix. The rest of the message is left open because the
    // two folders are refused for different reasons, one for its mode and the other for its owner.
    EXPECT_EQ(shape(lines_of(out.out)).back().rfind("error:Refusing the progress file " + a[6] + ": its folder ", 0), 0u)
        << out.out;
    // The progress file is checked first, so the provision file has not been read and is not
    // deleted.
    EXPECT_TRUE(fs::exists(provision_));
  }
}

TEST_F(CallerFilesTest, ReadyFilesImagesAndPackagesAreReadWithTheCallersRights) {
  fs::path image = make_image("image.img", 3 * MiB, 12);
  ::chmod(image.c_str(), 0644);
  fs::path secret = make_image("secret.img", 3 * MiB, 13);
  ::chmod(secret.c_str(), 0600);  // root's, unreadable by the caller
  std::string why;
  const std::string card = make_loop(8 * MiB, std::string(1, '\x44'), &why);
  if (card.empty()) GTEST_SKIP() << why;
  fs::path fifo = home_ / "ready-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::chown(fifo.c_str(), kNobody, kNobody), 0);
  // The link leads to a device that delivers zeros without end. It has to be refused as a link,
  // before anything is read from it.
  fs::path to_zero = home_ / "ready-link";
  fs::create_symlink("/dev/zero", to_zero);
  fs::path root_ready = give(home_ / "ready-root", "ok", /*root=*/true);
  fs::path ready = give(home_ / "ready", "ok");

  struct Case {
    fs::path ready;
    fs::path image;
    std::string error;
  };
  // The first three rows fail on the ready file, with a readable image. The last has a good ready
  // file, so the helper gets as far as the image, which only root may read.
  const std::vector<Case> cases = {
      {fifo, image, "Refusing the image-ready file " + fifo.string() + ": not a regular file"},
      {to_zero, image, "Refusing the image-ready file " + to_zero.string() + ": Too many levels of symbolic links"},
      {root_ready, image, "Refusing the image-ready file " + root_ready.string() + ": Permission denied"},
      {ready, secret, "Failed to open image: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ready.string() + " " + c.image.string());
    fs::remove(progress_);
    give(provision_, provision_text());
    auto out = run(args(card, c.image, {"--image-ready-file", c.ready.string()}), (dir_ / "bin").string(), kNobody);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(shape(lines_of(read_all(progress_))).back(), "error:" + c.error);
    // The whole card is compared, so a write at any place would be noticed, and not only one at
    // the start.
    EXPECT_EQ(read_range(card, 0, 8 * MiB), std::string(8 * MiB, '\x44')) << "nothing written";
  }

  // A daemon package the caller cannot read is not put on the card.
  fs::path deb = make_file("velmorad_0.5.0.deb", random_bytes(20000, 14));
  ::chmod(deb.c_str(), 0600);
  // The hash is the right one, so the file's permissions are the only thing wrong with this
  // package.
  auto sum = platform::process::run(platform::process::Command{.program = "sha256sum", .args = {deb.string()}});
  ASSERT_TRUE(sum && sum->exit_code == 0);
  flasher_core::provision::ProvisionConfig config;
  config.velmorad = flasher_core::provision::VelmoradUpdate{"v0.5.0", sum->out.substr(0, 64), deb.string()};
  fs::remove(progress_);
  give(provision_, flasher_core::provision::encode_provision_base64(
                       flasher_core::provision::serialize_provision_config(config)));
  auto out = run(args(card, image), (dir_ / "bin").string(), kNobody);
  // A package that cannot be read does not fail the run: the card is finished without it, and the
  // reason is reported in the line before done.
  EXPECT_EQ(out.exit_code, 0) << out.out;
  auto lines = lines_of(read_all(progress_));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].dump(),
            R"j({"velmorad":{"skipped":"couldn't read the velmorad download (Permission denied)"}})j");
}

}  // namespace
