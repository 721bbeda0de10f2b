// The board catalogue and the target listing through lsblk: a fake lsblk on PATH for the
// awkward answers, and the real one once.
#include <gtest/gtest.h>

#include <set>

#include "flasher_ops/devices/block_devices.hpp"
#include "flasher_ops/devices/boards.hpp"
#include "flasher_ops/validation/checks.hpp"
#include "support/ops_testing.hpp"

namespace {

using namespace flasher_ops::devices;
using ops_testing::ScopedEnv;
using ops_testing::TempDir;

// The first row is compared as one dumped string, which fixes the order of the keys as well as
// their values. The other rows are checked by count, by shape and by totals, so a new board means
// updating the numbers here.
TEST(Boards, CatalogueListsTwentyEightBoardsWithoutImageKeys) {
  const auto list = list_boards();
  ASSERT_EQ(list.size(), 28u);
  EXPECT_EQ(list.front().dump(),
            R"({"id":"rpi","name":"Raspberry Pi","maker":"Raspberry Pi","detail":"Pi 3, 4, 5 and Zero 2 W","builtinWifi":true,"beta":false,"tested":true})");
  EXPECT_EQ(list.back()["id"], "bananapim64");
  std::set<std::string> ids;
  int beta = 0, tested = 0;
  for (const auto& row : list) {
    // The size check catches an extra field under a name the two checks below don't think of.
    EXPECT_EQ(row.size(), 7u);
    EXPECT_FALSE(row.contains("imageKey"));
    EXPECT_FALSE(row.contains("image_key"));
    ids.insert(row["id"].get<std::string>());
    // A bool adds as 0 or 1, so the sums count the rows that are set. The first row has beta
    // false, so a total of 27 out of 28 means that every other board is beta.
    beta += row["beta"].get<bool>();
    tested += row["tested"].get<bool>();
  }
  EXPECT_EQ(ids.size(), 28u) << "ids are unique";
  EXPECT_EQ(beta, 27);
  EXPECT_EQ(tested, 2);
}

// Leaving the id out picks the default board, while an id that is given has to match character for
// character.
TEST(Boards, FindBoardMatchesIdsExactly) {
  auto rpi = find_board(std::nullopt);
  ASSERT_TRUE(rpi);
  EXPECT_EQ(rpi->id, "rpi");
  EXPECT_EQ(rpi->image_key, "lite");
  // Two ids share one image key here, so a key can't be used to find its way back to a single
  // board.
  EXPECT_EQ(find_board("radxa-zero3w")->image_key, "radxa-zero3");
  EXPECT_EQ(find_board("radxa-zero3e")->image_key, "radxa-zero3");
  // Wrong case, a leading space, a trailing space and an empty string are all refused. The empty
  // string is not the same as std::nullopt above, which gives the default.
  for (std::string_view wrong : {"RPI", " rpi", "rpi ", ""}) {
    auto missing = find_board(wrong);
    ASSERT_FALSE(missing) << wrong;
    // The message lists the accepted ids joined by "|". Checking its start and its end pins the
    // order of the list without repeating every id.
    EXPECT_TRUE(missing.error().starts_with("Unknown board: " + std::string(wrong) +
                                            " (expected rpi|orangepi5|orangepi5-plus|"));
    EXPECT_TRUE(missing.error().ends_with("|bananapim4berry|bananapim64)"));
  }
}

// Puts a fake lsblk first on PATH that prints a fixed answer and records its arguments.
class FakeLsblk : public ::testing::Test {
 protected:
  // The texts go into files that the script prints with cat, so JSON with quotes and backslashes
  // needs no shell escaping. Calling this again overwrites the files, and a test can go through
  // several answers in turn.
  void answer(const std::string& stdout_text, int status = 0, const std::string& stderr_text = "") {
    ops_testing::write_file(dir_ / "out.json", stdout_text);
    ops_testing::write_file(dir_ / "err.txt", stderr_text);
    // The script writes one argument per line, and ">" empties args.txt first, so the file shows
    // the latest run only. The exit comes last so that a failing run still delivers both its
    // output and its error text.
    ops_testing::write_script(dir_ / "lsblk",
                              "printf '%s\\n' \"$@\" > '" + (dir_ / "args.txt").string() + "'\n"
                              "cat '" + (dir_ / "out.json").string() + "'\n"
                              "cat '" + (dir_ / "err.txt").string() + "' >&2\n"
                              "exit " + std::to_string(status) + "\n");
  }
  // Runs the awaitable to its end and hands back the result. Without a lister the answer holds
  // disks only.
  platform::Result<std::vector<BlockDevice>> list(UsbFamilyLister usb = {}) {
    return ops_testing::run_await(list_block_devices(std::move(usb)));
  }
  // This has to be declared before path_, whose initialiser reads the directory. The old PATH
  // stays behind the new entry because the script itself still needs to find cat.
  TempDir dir_{"lsblk"};
  ScopedEnv path_{"PATH", dir_.path().string() + ":" + std::getenv("PATH")};
};

// Four entries pass: sdb, sdc, sdd and sdo. A size may be a whole number or a string of digits
// with an optional plus, but 0, -5, 2.5, "12a" and a missing size drop the disk. The removable
// mark must be a JSON true, so "1" and 1 don't count. sdn and sdo have the same size, which shows
// that sdn falls on its mark and not on the limit. An entry that is no object is skipped without
// failing the list.
TEST_F(FakeLsblk, KeepsRemovableWholeDisksWithinTheSizeLimits) {
  answer(R"({"blockdevices":[
    {"name":"sdb","size":63864569856,"rm":true,"type":"disk","mountpoint":null,"model":"\u00a0Card Reader\u3000  ",
     "children":[{"name":"sdb1","size":268435456,"rm":true,"type":"part","mountpoint":"/media/op/bootfs","model":null}]},
    {"name":"sdc","size":"15931539456","rm":true,"type":"disk","mountpoint":"/media/op/stick","model":null},
    {"name":"sdd","size":"+1000","rm":true,"type":"disk","mountpoint":"","model":""},
    {"name":"sde","size":1000,"rm":"1","type":"disk","mountpoint":null,"model":"string rm"},
    {"name":"sdf","size":1000,"rm":false,"type":"disk","mountpoint":null,"model":"fixed"},
    {"name":"sdg","size":0,"rm":true,"type":"disk","mountpoint":null,"model":"empty reader"},
    {"name":"sdh","size":4000000000000,"rm":true,"type":"disk","mountpoint":null,"model":"4 TB"},
    {"name":"sdi1","size":1000,"rm":true,"type":"part","mountpoint":null,"model":"a partition"},
    {"name":"sr0","size":1000,"rm":true,"type":"rom","mountpoint":null,"model":"dvd"},
    {"name":"sdj","size":-5,"rm":true,"type":"disk","mountpoint":null,"model":"negative"},
    {"name":"sdk","size":"12a","rm":true,"type":"disk","mountpoint":null,"model":"bad size"},
    {"name":"sdl","size":2.5,"rm":true,"type":"disk","mountpoint":null,"model":"fraction"},
    {"name":"sdm","rm":true,"type":"disk","mountpoint":null,"model":"no size"},
    {"name":"sdn","size":2000000000000,"rm":1,"type":"disk","mountpoint":null,"model":"number rm"},
    {"name":"sdo","size":2000000000000,"rm":true,"type":"disk","mountpoint":null,"model":7},
    "not an object"
  ]})");
  auto rows = list();
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 4u);
  // The no-break space and the ideographic space are trimmed from the model like plain spaces.
  // Sizes are shown in decimal units: 63864569856 / 10^9 is 63.86, rounded to 63.9 GB. The mount
  // point of the partition sdb1 does not appear on the disk's row.
  EXPECT_EQ(to_json((*rows)[0]).dump(),
            R"({"path":"/dev/sdb","name":"Card Reader","size":63864569856,"size_human":"63.9 GB","removable":true,"mounted":false,"mount_points":[]})");
  // A null model becomes "Unknown Device", and a size that came as a string leaves as a number.
  EXPECT_EQ(to_json((*rows)[1]).dump(),
            R"({"path":"/dev/sdc","name":"Unknown Device","size":15931539456,"size_human":"15.9 GB","removable":true,"mounted":true,"mount_points":["/media/op/stick"]})");
  EXPECT_EQ((*rows)[2].path, "/dev/sdd");
  // An empty model is text and is kept as it is, unlike null or the number 7 of sdo, which both
  // get the substitute name. An empty mount point likewise counts as not mounted.
  EXPECT_EQ((*rows)[2].name, "");
  EXPECT_EQ((*rows)[2].size, 1000u);
  EXPECT_FALSE((*rows)[2].mounted);
  EXPECT_EQ((*rows)[3].path, "/dev/sdo");
  EXPECT_EQ((*rows)[3].name, "Unknown Device");
  EXPECT_EQ((*rows)[3].size_human, "2.0 TB");
  // --bytes matters to the parser: without it lsblk prints sizes with a unit letter, and a string
  // such as "12a" is refused.
  EXPECT_EQ(ops_testing::read_file(dir_ / "args.txt"),
            "--json\n--output\nNAME,SIZE,RM,TYPE,MOUNTPOINT,MODEL\n--bytes\n");
}

// One system mount point anywhere below a disk rules the whole disk out. The search goes deeper
// than partitions: /home sits on a volume two levels under sdc. The disk's own mount point counts
// too, as with /var on sdd. Paths are compared whole, so /home2 on sdg is no match for /home.
TEST_F(FakeLsblk, NeverOffersADiskThatHoldsTheRunningSystem) {
  answer(R"({"blockdevices":[
    {"name":"sda","size":64000000000,"rm":true,"type":"disk","mountpoint":null,"model":"booted stick",
     "children":[{"name":"sda1","size":500000000,"rm":true,"type":"part","mountpoint":"/boot/efi"},
                 {"name":"sda2","size":60000000000,"rm":true,"type":"part","mountpoint":"/"}]},
    {"name":"sdb","size":64000000000,"rm":true,"type":"disk","mountpoint":null,"model":"swap stick",
     "children":[{"name":"sdb1","size":4000000000,"rm":true,"type":"part","mountpoint":"[SWAP]"}]},
    {"name":"sdc","size":64000000000,"rm":true,"type":"disk","mountpoint":null,"model":"lvm stick",
     "children":[{"name":"sdc1","size":60000000000,"rm":true,"type":"part","mountpoint":null,
       "children":[{"name":"vg-home","size":60000000000,"rm":false,"type":"lvm","mountpoint":"/home"}]}]},
    {"name":"sdd","size":64000000000,"rm":true,"type":"disk","mountpoint":"/var","model":"var disk"},
    {"name":"sde","size":64000000000,"rm":true,"type":"disk","mountpoint":null,"model":"usr stick",
     "children":[{"name":"sde1","size":6000000000,"rm":true,"type":"part","mountpoint":"/usr"}]},
    {"name":"sdf","size":64000000000,"rm":true,"type":"disk","mountpoint":null,"model":"boot stick",
     "children":[{"name":"sdf1","size":6000000000,"rm":true,"type":"part","mountpoint":"/boot"}]},
    {"name":"sdg","size":64000000000,"rm":true,"type":"disk","mountpoint":null,"model":"ordinary card",
     "children":[{"name":"sdg1","size":6000000000,"rm":true,"type":"part","mountpoint":"/media/op/rootfs"},
                 {"name":"sdg2","size":6000000000,"rm":true,"type":"part","mountpoint":"/home2"}]}
  ]})");
  auto rows = list();
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].path, "/dev/sdg");
  EXPECT_FALSE((*rows)[0].mounted) << "mounted speaks of the whole disk only";
}

TEST_F(FakeLsblk, FailuresOfTheToolAndItsOutputAreNamed) {
  // The message is compared as a prefix of the error.
  struct Case {
    std::string out;
    int status;
    std::string err;
    std::string message;
  };
  // In the first case the byte 0xff is not valid UTF-8 and comes back as EF BF BD, the encoding of
  // U+FFFD, so the error text can be put into JSON. The last three are valid JSON of the wrong
  // shape: an array, an object without "blockdevices", and one where it is not an array.
  const Case cases[] = {
      {"", 1, "lsblk: unknown column\xff\n", "lsblk failed: lsblk: unknown column\xEF\xBF\xBD\n"},
      {"not json", 0, "", "Failed to parse lsblk output: "},
      {"[1,2]", 0, "", "Unexpected lsblk output format"},
      {R"({"devices":[]})", 0, "", "Unexpected lsblk output format"},
      {R"({"blockdevices":{}})", 0, "", "Unexpected lsblk output format"},
  };
  for (const auto& c : cases) {
    answer(c.out, c.status, c.err);
    auto rows = list();
    ASSERT_FALSE(rows) << c.out;
    EXPECT_TRUE(rows.error().starts_with(c.message)) << rows.error();
    // After a message ending in ": " the JSON parser's own wording follows. Its text is not
    // pinned, only that there is some.
    if (c.message.ends_with(": ")) {
      EXPECT_GT(rows.error().size(), c.message.size());
    }
  }
  // No devices at all is a successful, empty answer and not an error.
  answer(R"({"blockdevices":[]})");
  auto empty = list();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A built-in card slot that lsblk marks removable (as many laptops' readers are), and the other
// disks the flash job refuses: none is offered, and the job's own check refuses each of them
// with the same rule, while everything offered passes it.
TEST_F(FakeLsblk, OffersOnlyDisksTheFlashJobWrites) {
  // Each entry is marked removable, has type "disk" and a size within the limits, so the name
  // alone decides. That is why sdb1 claims to be a disk here: the type filter would otherwise drop
  // it first. The entry without a name stands for the bare path "/dev/" tested below.
  answer(R"({"blockdevices":[
    {"name":"mmcblk0","size":31914983424,"rm":true,"type":"disk","mountpoint":null,"model":null,
     "children":[{"name":"mmcblk0p1","size":268435456,"rm":true,"type":"part","mountpoint":null,"model":null}]},
    {"name":"nvme0n1","size":512110190592,"rm":true,"type":"disk","mountpoint":null,"model":"NVMe"},
    {"name":"loop7","size":16777216,"rm":true,"type":"disk","mountpoint":null,"model":null},
    {"name":"sdb1","size":1000,"rm":true,"type":"disk","mountpoint":null,"model":"odd partition"},
    {"name":"SDC","size":1000,"rm":true,"type":"disk","mountpoint":null,"model":"upper case"},
    {"size":1000,"rm":true,"type":"disk","mountpoint":null,"model":"no name"},
    {"name":"sdd","size":31914983424,"rm":true,"type":"disk","mountpoint":null,"model":"USB reader"}
  ]})");
  auto rows = list();
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].path, "/dev/sdd");
  for (const auto& row : *rows) EXPECT_TRUE(flasher_ops::validation::validate_disk_path(row.path)) << row.path;
  // These are the paths the dropped entries would have had. Both functions are asked, so that a
  // change to one rule without the other shows up.
  for (std::string_view refused : {"/dev/mmcblk0", "/dev/nvme0n1", "/dev/loop7", "/dev/sdb1", "/dev/SDC", "/dev/"}) {
    EXPECT_FALSE(writable_disk_path(refused)) << refused;
    auto checked = flasher_ops::validation::validate_disk_path(refused);
    ASSERT_FALSE(checked) << refused;
    EXPECT_EQ(checked.error(), "Invalid disk path: " + std::string(refused));
  }
}

// The lister reports rk3588 once and rk356x twice. The rows after the disk are rk356x and then
// rk3588, so duplicates are merged and the lister's order is not kept.
TEST_F(FakeLsblk, UsbBoardsFollowTheDisksOncePerFamily) {
  answer(R"({"blockdevices":[{"name":"sdb","size":1000,"rm":true,"type":"disk","mountpoint":null,"model":"c"}]})");
  const UsbBoardFamily rk356x{"rk356x", "RK3566/RK3568"};
  const UsbBoardFamily rk3588{"rk3588", "RK3588/RK3588S/RK3582"};
  auto rows = list([&]() -> platform::Result<std::vector<UsbBoardFamily>> {
    return std::vector<UsbBoardFamily>{rk3588, rk356x, rk356x};
  });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].path, "/dev/sdb");
  // A board on USB has no known size yet, so it carries 0 and a text in place of a figure. The
  // size limits for disks therefore don't apply to these rows. The "usb:" prefix tells them from
  // device paths.
  EXPECT_EQ(to_json((*rows)[1]).dump(),
            R"({"path":"usb:rk356x","name":"RK3566/RK3568 board on USB, built-in storage","size":0,"size_human":"Size checked before writing","removable":true,"mounted":false,"mount_points":[]})");
  EXPECT_EQ((*rows)[2].path, "usb:rk3588");

  // A failing lister costs only the USB rows; the disks are still listed and the call succeeds.
  auto failed = list([]() -> platform::Result<std::vector<UsbBoardFamily>> { return platform::fail("usb down"); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->size(), 1u);
}

// PATH is replaced here and not extended, so the installed lsblk can't be found either. The end of
// the message is the system's text for ENOENT.
TEST(Lsblk, MissingToolIsNamed) {
  TempDir empty("no-lsblk");
  ScopedEnv path("PATH", empty.path().string());
  auto rows = ops_testing::run_await(list_removable_disks());
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "Failed to run lsblk: No such file or directory");
}

// The machine's disks are unknown, so only rules that hold for every row are checked, and an empty
// list passes. The upper size limit is inclusive.
TEST(Lsblk, TheRealToolIsUnderstood) {
  auto rows = ops_testing::run_await(list_removable_disks());
  ASSERT_TRUE(rows) << rows.error();
  for (const auto& row : *rows) {
    EXPECT_TRUE(row.path.starts_with("/dev/")) << row.path;
    EXPECT_GT(row.size, 0u);
    EXPECT_LE(row.size, max_target_bytes);
  }
}

}  // namespace
