// The flash helper's pieces that need no device: its command line, the progress line texts,
// the mount table reader and the image-ready wait.
#include <gtest/gtest.h>

#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <flasher_ops/helper/card_mounts.hpp>
#include <flasher_ops/helper/helper_args.hpp>
#include <flasher_ops/helper/progress_file.hpp>
#include <flasher_ops/helper/ready_file.hpp>

namespace flasher_ops::helper {
namespace {

struct ArgsCase {
  std::vector<std::string> args;
  // Whether parsing succeeds. When false, the remaining fields are not compared.
  bool complete;
  std::string device;
  std::optional<std::string> ready;
  bool no_verify;
};

TEST(HelperArgsTest, ValuesFollowTheFirstOccurrenceAndFlagsCountAnywhere) {
  const std::vector<std::string> base = {"--device", "/dev/sdb", "--image", "i", "--progress-file",
                                         "p", "--provision-file", "v"};
  // Builds an argument list around the complete base set. Options in `front` come before the base
  // ones and so win over them; those in `back` come after.
  auto with = [&](std::vector<std::string> front, std::vector<std::string> back) {
    std::vector<std::string> out = {"/usr/bin/velmora-flasher"};
    out.insert(out.end(), front.begin(), front.end());
    out.insert(out.end(), base.begin(), base.end());
    out.insert(out.end(), back.begin(), back.end());
    return out;
  };
  // A value is whatever follows the first occurrence, even another option's name or an empty
  // string: in "--device --image --image x" the device is "--image". A required option that is
  // last, absent or written as --device=/dev/sdb makes the parse fail, while a trailing
  // --image-ready-file just leaves that field unset.
  const std::vector<ArgsCase> cases = {
      {with({"--flash-helper"}, {}), true, "/dev/sdb", std::nullopt, false},
      {with({"--device", "/dev/sdc"}, {}), true, "/dev/sdc", std::nullopt, false},
      {with({"--no-verify", "--flash-helper"}, {"--image-ready-file", "r"}), true, "/dev/sdb", "r", true},
      {with({}, {"--image-ready-file"}), true, "/dev/sdb", std::nullopt, false},
      {{"prog", "--device", "--image", "--image", "x", "--progress-file", "", "--provision-file", "v"},
       true, "--image", std::nullopt, false},
      {{"prog", "--device", "d", "--image", "i", "--progress-file", "p", "--provision-file"}, false, "", {}, false},
      {{"prog", "--image", "i", "--progress-file", "p", "--provision-file", "v"}, false, "", {}, false},
      {{"prog", "--device=/dev/sdb", "--image", "i", "--progress-file", "p", "--provision-file", "v"},
       false, "", {}, false},
      // The program path at index 0 is one of the arguments for every option alike.
      {{"--no-verify", "--device", "d", "--image", "i", "--progress-file", "p", "--provision-file", "v"},
       true, "d", std::nullopt, true},
      {{"--device", "/dev/sdd", "--image", "i", "--progress-file", "p", "--provision-file", "v", "--device", "x"},
       true, "/dev/sdd", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto parsed = parse_flash_helper_args(c.args);
    ASSERT_EQ(parsed.has_value(), c.complete);
    if (!parsed) continue;
    EXPECT_EQ(parsed->device, c.device);
    EXPECT_EQ(parsed->image_ready_file, c.ready);
    EXPECT_EQ(parsed->no_verify, c.no_verify);
  }
}

TEST(ProgressLinesTest, LinesHaveTheirExactFormAndErrorsStayOneJsonObject) {
  using flasher_core::engine::WriteStage;
  using flasher_core::velmorad::VelmoradOutcome;
  EXPECT_EQ(device_stage_line(), R"({"stage":"device","done":0,"total":0})");
  // 1u << 30 is 1073741824, so sizes are written as plain byte counts.
  EXPECT_EQ(stage_line(WriteStage::verify, 5, 1u << 30), R"({"stage":"verify","done":5,"total":1073741824})");
  EXPECT_EQ(diag_line(12, "image ready"), R"({"diag":"+12ms image ready"})");
  EXPECT_EQ(velmorad_line(VelmoradOutcome::built_in()), R"({"velmorad":"builtIn"})");
  EXPECT_EQ(velmorad_line(VelmoradOutcome::skipped("no \"arm64\"")),
            R"({"velmorad":{"skipped":"no \"arm64\""}})");
  EXPECT_EQ(done_line(), R"({"stage":"done"})");

  const std::vector<std::string> messages = {
      "Failed to open /dev/sd\"b\": No such file or directory",
      "C:\\path\\x",
      "line one\nline two\r\ttabbed",
      std::string("bell\x07 and \x1f unit"),
      "ümlaut — dash",
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m);
    std::string line = error_line(m);
    // The progress file is read line by line, so a raw line feed inside a message would cut the
    // object in two. It has to be escaped.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto parsed = nlohmann::json::parse(line);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed.size(), 1u);
    // Escaping must be reversible: parsing gives back the exact message, control characters and
    // non-ASCII text included.
    EXPECT_EQ(parsed["error"].get<std::string>(), m);
  }
  EXPECT_EQ(error_line("a\"b\\c"), R"({"error":"a\"b\\c"})");
}

TEST(ProgressLinesTest, BytesThatAreNotUtf8StillGiveALineTheGuiCanRead) {
  // A mount point or path may hold any bytes; a line the GUI cannot parse loses the message.
  struct Case {
    std::string message, shown;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // The lone E9 and the cut-off C3 each become one replacement character. The overlong C0 AF gives
  // two and the surrogate ED A0 80 three, one for each byte. The valid dash E2 80 94 in the first
  // message stays as it is.
  for (const Case& c : {Case{"still mounted at /media/caf\xE9 \xE2\x80\x94 close", "still mounted at /media/caf" + r + " \xE2\x80\x94 close"},
                        Case{"cut \xC3", "cut " + r}, Case{"overlong \xC0\xAF.", "overlong " + r + r + "."},
                        Case{"surrogate \xED\xA0\x80!", "surrogate " + r + r + r + "!"}}) {
    SCOPED_TRACE(c.shown);
    // With exceptions switched off, a line that does not parse comes back as a discarded value,
    // which the next check reports.
    auto error = nlohmann::json::parse(error_line(c.message), nullptr, false);
    ASSERT_FALSE(error.is_discarded());
    EXPECT_EQ(error["error"].get<std::string>(), c.shown);
    auto diag = nlohmann::json::parse(diag_line(3, c.message), nullptr, false);
    ASSERT_FALSE(diag.is_discarded());
    EXPECT_EQ(diag["diag"].get<std::string>(), "+3ms " + c.shown);
  }
}

TEST(ProgressLinesTest, ElapsedMillisecondsRoundDownAndNeverGoNegative) {
  // Starting ten seconds after the clock's zero leaves room for the case that goes back one
  // second.
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::seconds(10);
  // 1999 microseconds are 1.999 ms, which is cut to 1 and not rounded to 2.
  EXPECT_EQ(elapsed_ms(t0, t0 + std::chrono::microseconds(1999)), 1u);
  EXPECT_EQ(elapsed_ms(t0, t0 + std::chrono::seconds(2)), 2000u);
  // An end before the start counts as zero elapsed time.
  EXPECT_EQ(elapsed_ms(t0, t0 - std::chrono::seconds(1)), 0u);
}

TEST(CardMountsTest, ReadsDeviceNumbersAndUnescapedMountPoints) {
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "97 22 8:17 / /media/op/BOOT\\040CARD rw,nosuid shared:50 - vfat /dev/sdb1 rw\n"
      "98 22 8:18 /sub /mnt/tab\\011and\\134slash rw - ext4 /dev/sdb2 rw\n"
      "garbage line\n"
      "99 22 0:45 / /proc rw - proc proc rw\n";
  auto entries = parse_mountinfo(text);
  // Five lines give four entries: the garbage line is dropped and the line after it is still read.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].device, makedev(8, 17));
  EXPECT_EQ(entries[1].mount_point, "/media/op/BOOT CARD");
  EXPECT_EQ(entries[2].device, makedev(8, 18));
  // The mount table writes special characters as octal escapes: \011 is a tab and \134 a
  // backslash. The mount point is the fifth field; the /sub before it is the root of the mount
  // within its file system.
  EXPECT_EQ(entries[2].mount_point, "/mnt/tab\tand\\slash");
  EXPECT_EQ(entries[3].device, makedev(0, 45));
}

TEST(CardMountsTest, ADiskWithoutMountsHasNothingToUnmount) {
  // Finding no mount for the device counts as success, so a card that nobody mounted can be
  // flashed.
  EXPECT_TRUE(unmount_card(makedev(7, 1000)).has_value());
}

class ReadyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("ready-test-{}", ::getpid());
    std::filesystem::create_directories(dir_);
    // Only the name is set here. The file does not exist until a test calls put().
    path_ = (dir_ / "ready").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A clock that moves only when the wait sleeps; `on_sleep` may change the file.
  platform::Status wait(std::function<void(int)> on_sleep, int* sleeps,
                        std::chrono::milliseconds* slept) {
    ReadyWaitTiming timing;
    // Both lambdas share this one time value, and copies of them do too, so each sleep moves the
    // clock that now() reads.
    auto t = std::make_shared<std::chrono::steady_clock::time_point>();
    timing.now = [t] { return *t; };
    timing.sleep = [t, on_sleep, sleeps, slept](std::chrono::milliseconds d) {
      *t += d;
      *slept += d;
      // Counted before the callback runs, so on_sleep sees 1 for the first sleep and its change to
      // the file is there for the next read.
      ++*sleeps;
      if (on_sleep) on_sleep(*sleeps);
    };
    return wait_for_image_ready(path_, timing);
  }
  // Replaces the whole content. The temporary stream closes at the end of the statement, so the
  // text is on disk before the next read.
  void put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(ReadyFileTest, OkAfterTrimmingStartsAndAnyOtherTextCancels) {
  struct Case {
    std::string content;
    std::string error;  // empty: ready
  };
  // Trimming covers Unicode blanks such as U+00A0 and U+2003 as well as ASCII ones. What remains
  // must be exactly "ok", in lower case and once.
  const std::vector<Case> cases = {
      {"ok", ""},
      {" ok \n", ""},
      {"\u00a0ok\u2003", ""},
      {"OK", kCancelledBeforeWriting},
      {"abort", kCancelledBeforeWriting},
      {"ok ok", kCancelledBeforeWriting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    put(c.content);
    int sleeps = 0;
    std::chrono::milliseconds slept{0};
    auto r = wait(nullptr, &sleeps, &slept);
    EXPECT_EQ(sleeps, 0) << "the first read happens at once";
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(ReadyFileTest, KeepsPollingWhileMissingBlankOrNotUtf8) {
  int sleeps = 0;
  std::chrono::milliseconds slept{0};
  // The file is missing for the first reads, blank from sleep 2, invalid UTF-8 from sleep 4 and
  // ready from sleep 6. None of the earlier states cancels, and six sleeps of 200 ms make the 1200
  // ms below.
  auto r = wait(
      [this](int n) {
        if (n == 2) put("  \n");
        if (n == 4) put("\xff\xfe");
        if (n == 6) put("ok\n");
      },
      &sleeps, &slept);
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(sleeps, 6);
  EXPECT_EQ(slept, std::chrono::milliseconds(1200));
}

TEST_F(ReadyFileTest, GivesUpAfterMoreThanFiveMinutes) {
  int sleeps = 0;
  std::chrono::milliseconds slept{0};
  // Without a callback the file never appears, so the wait runs to its limit. Only the test's
  // clock advances, so no real minutes pass.
  auto r = wait(nullptr, &sleeps, &slept);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kTimedOutWaitingForImage);
  // 300 s exactly is still inside the wait; the next read after it gives up.
  EXPECT_EQ(slept, std::chrono::milliseconds(300200));
}

}  // namespace
}  // namespace flasher_ops::helper
