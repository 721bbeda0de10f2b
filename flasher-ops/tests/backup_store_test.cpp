// The local backup store: ids, the format checks, retention, listing, outside ids and the
// private file write.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <chrono>

#include "backup_fixture.hpp"
#include "flasher_ops/backup/store.hpp"
#include "flasher_ops/app_dirs/app_dirs.hpp"
#include "platform_time/rfc3339.hpp"

namespace flasher_ops::backup {
namespace {

using backup_test::BackupStoreTest;
namespace fs = std::filesystem;

// An id is the reduced host name, a dash and the digits of `created`. Reducing lowers the case,
// drops whatever is not an ASCII letter, digit or dash, and trims dashes at the ends, so "--
// Night.Owl! --" becomes "nightowl" while the inner dashes of "a--b" stay. A name with nothing
// left becomes "drone".
TEST(BackupId, ReducesTheHostNameAndTakesTheDigitsOfCreated) {
  struct Case {
    std::string hostname, created, id;
  };
  // The digits are taken blindly, fraction and zone offset included: 20250304050607, then 123,
  // then 0100 in the second row. The same instant written in another way therefore gets another
  // id.
  const Case cases[] = {
      {"Hawk_3", "2025-03-04T05:06:07Z", "hawk3-20250304050607"},
      {"DRONE-A", "2025-03-04T05:06:07.123+01:00", "drone-a-202503040506071230100"},
      {"-- Night.Owl! --", "1", "nightowl-1"},
      {"caf\xc3\xa9", "x9y8", "caf-98"},
      {"", "2", "drone-2"},
      {"__", "3", "drone-3"},
      {"a--b", "4", "a--b-4"},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_id(c.hostname, c.created), c.id) << c.hostname;

  // Without digits in `created` the stamp is the current time in seconds.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The clock is read on both sides of the call, so the stamp is bounded even when a second ticks
  // over in between.
  const std::string id = backup_id("--", "");
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(id.starts_with("drone-")) << id;
  // "drone-" is six characters long, so the rest of the id is the stamp. The assertion before it
  // must stop the test first, since std::stoll throws on text that does not start with a number.
  const long long stamp = std::stoll(id.substr(6));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST_F(BackupStoreTest, RefusesDocumentsThatAreNotFormatOneBackups) {
  const std::string not_backup = "This isn't an Velmora backup";
  struct Case {
    std::string bytes, message;
  };
  // Two kinds of refusal are told apart. An unsigned whole number other than 1 is quoted back, up
  // to 18446744073709551615, the largest 64-bit value. A null format counts as missing. A string,
  // array, negative number or 1.0 is no format number at all, and a wrongly typed or repeated
  // known member spoils the document even under format 1.
  const Case cases[] = {
      {R"({"format":2,"hostname":"h"})",
       "This backup is format 2 and this Flasher reads only format 1 — update the Flasher"},
      {R"({"format":18446744073709551615})",
       "This backup is format 18446744073709551615 and this Flasher reads only format 1 — update the Flasher"},
      {R"({"format":null,"hostname":"h"})", not_backup + " — it names no format"},
      {R"({"hostname":"h"})", not_backup + " — it names no format"},
      {R"({"format":"1"})", not_backup},
      {R"({"format":[1]})", not_backup},
      {R"({"format":-1})", not_backup},
      {R"({"format":1.0})", not_backup},
      {R"({"format":1,"created":5})", not_backup},
      {R"({"format":1,"hostname":null})", not_backup},
      {R"({"format":1,"hostname":"a","hostname":"a"})", not_backup},
      {R"([1,"c","h",null])", not_backup},
      {"not json", not_backup},
      {R"({"format":1} {})", not_backup},
      {"", not_backup},
  };
  for (const auto& c : cases) {
    auto r = create_backup(dir_, c.bytes);
    ASSERT_FALSE(r.has_value()) << c.bytes;
    EXPECT_EQ(r.error(), c.message) << c.bytes;
  }
  // This holds only because the document is checked before the store directory is made.
  EXPECT_FALSE(fs::exists(dir_)) << "nothing may be written for a refused document";

  // Unknown members, repeated or not, pass; a card of any shape does not stop storing.
  auto ok = create_backup(dir_, R"( {"x":1,"x":{"y":2},"format":1,"hostname":"h","card":"odd"} )");
  // The document names no `created` and has blanks around it, and is still accepted. Only the
  // members the header reads are held to their types and to appearing once.
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_FALSE(ok->card.has_value());
}

TEST_F(BackupStoreTest, StoresTheBytesUnchangedInAPrivateFile) {
  // With the mask cleared, the mode seen later is the one the store asked for; a strict mask
  // inherited from the shell could hide a file created too openly. It is put back before the first
  // assertion, so a failure cannot leave it cleared for later tests.
  const mode_t old = ::umask(0);
  // The uneven spacing, the 1.50 and the final newline would not survive parsing and writing out
  // again, so equality proves the bytes are stored as received.
  const std::string bytes = "{\n  \"format\": 1, \"hostname\": \"Hawk_3\",\n  \"created\": \"2025-03-04T05:06:07Z\", "
                            "\"wifi\": {\"psk\": \"secret\"}, \"n\": 1.50\n}\n";
  auto s = create_backup(dir_, bytes);
  ::umask(old);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->id, "hawk3-20250304050607");
  EXPECT_EQ(s->hostname, "Hawk_3");
  EXPECT_EQ(s->created, "2025-03-04T05:06:07Z");
  const fs::path file = dir_ / "hawk3-20250304050607.json";
  EXPECT_EQ(read_file(file), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 07777 drops the file type bits and keeps the permissions together with the set-id and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Storing the same drone's backup of that id again replaces the file.
  const std::string again = document("Hawk_3", "2025-03-04T05:06:07Z", "null", R"(,"wifi":{"psk":"new"})");
  ASSERT_TRUE(create_backup(dir_, again).has_value());
  EXPECT_EQ(read_file(file), again);

  // Another host name with the same id is another drone: its document never takes the place.
  auto other = create_backup(dir_, document("hawk3", "2025-03-04T05:06:07Z"));
  // "Hawk_3" and "hawk3" both reduce to "hawk3", so with equal dates they meet at one file name.
  // The host name inside the stored document decides whether it may be replaced.
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), R"(hawk3-20250304050607 already holds a backup of "Hawk_3" — not replacing it with one of "hawk3")");
  EXPECT_EQ(read_file(file), again);
}

TEST_F(BackupStoreTest, ABackupDatedAheadOfTheClockIsRefused) {
  // Five real backups of one drone, and documents dated later than now: none of them is stored,
  // so none can outrank (and evict) the real ones.
  for (int k = 1; k <= 5; ++k) {
    ASSERT_TRUE(create_backup(dir_, document("hawk", fmt::format("2025-01-0{}T00:00:00Z", k))).has_value());
  }
  // Gives the UTC time some minutes from now in whole seconds. Ten minutes ahead is refused here
  // and two minutes is accepted further down, so the tolerance lies between them.
  const auto in = [](std::chrono::minutes ahead) {
    return platform::time::rfc3339_utc(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + ahead));
  };
  // A 64-bit count of nanoseconds from 1970 ends in April 2262. The dates from 2263 on check that
  // the comparison does not wrap round and take a far future date for an old one.
  for (const std::string created : {std::string("2999-01-01T00:00:00Z"), std::string("9999-12-31T23:59:59Z"),
                                    std::string("2263-01-01T00:00:00Z"), in(std::chrono::minutes(10))}) {
    auto s = create_backup(dir_, document("hawk", created));
    ASSERT_FALSE(s.has_value()) << created;
    EXPECT_EQ(s.error(), "This backup is dated " + created +
                             ", later than this computer's clock — check the drone's clock, then back it up again");
  }
  std::vector<std::string> ids;
  for (const auto& s : list_backup_summaries(dir_)) ids.push_back(s.id);
  // All five are still there, newest first, so the refusals came before retention could remove
  // anything.
  EXPECT_EQ(ids, (std::vector<std::string>{"hawk-20250105000000", "hawk-20250104000000", "hawk-20250103000000",
                                           "hawk-20250102000000", "hawk-20250101000000"}));
  // A clock a little ahead is tolerated; dates that are no RFC 3339 time are the Part's strings.
  EXPECT_TRUE(create_backup(dir_, document("kite", in(std::chrono::minutes(2)))).has_value());
  // "sometime" has no digits, so this id carries the current time in seconds. A date that cannot
  // be read as a time is not judged against the clock.
  EXPECT_TRUE(create_backup(dir_, document("kite", "sometime")).has_value());
  // Backups dated ahead that an earlier version stored go first, whatever their number.
  for (int k = 1; k <= 5; ++k) {
    // Written straight to disk because create_backup would refuse these dates.
    write_file(dir_ / fmt::format("kite-2999010{}.json", k), document("kite", fmt::format("2999-01-0{}T00:00:00Z", k)));
  }
  ASSERT_TRUE(create_backup(dir_, document("kite", "2025-06-01T00:00:00Z")).has_value());
  std::vector<std::string> kites;
  for (const auto& s : list_backup_summaries(dir_)) {
    if (s.hostname == "kite") kites.push_back(s.id);
  }
  EXPECT_EQ(kites.size(), 5u);
  EXPECT_EQ(std::ranges::count(kites, std::string("kite-20250601000000")), 1) << "the real backup stays";
  // Eight "kite" files exist once the new one is stored: two from before, five dated 2999 and the
  // new one. Three have to go to get down to five, and all three come from the 2999 group, which
  // leaves two of it.
  EXPECT_EQ(std::ranges::count_if(kites, [](const std::string& id) { return id.starts_with("kite-2999"); }), 2);
  // Dates before the system clock's range are simply old.
  auto ancient = create_backup(dir_, document("hawk", "1600-01-01T00:00:00Z"));
  // The call succeeds and returns a summary although retention removes the file at once. A date
  // this old must not wrap into the future either, or it would be refused as ahead of the clock.
  ASSERT_TRUE(ancient.has_value()) << ancient.error();
  EXPECT_FALSE(fs::exists(dir_ / "hawk-16000101000000.json")) << "older than the five kept";
}

TEST_F(BackupStoreTest, NeverWritesThroughAPlantedLink) {
  fs::create_directories(dir_);
  const fs::path victim = root_ / "victim";
  write_file(victim, "keep me");
  // Host "h" and date "1" give the id "h-1", so the link sits exactly where the backup has to go.
  fs::create_symlink(victim, dir_ / "h-1.json");
  auto s = create_backup(dir_, document("h", "1"));
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(read_file(victim), "keep me");
  // The name now holds a file of its own. Renaming a finished file over a link replaces the link
  // itself, whereas opening the name for writing would have followed it into the victim.
  EXPECT_FALSE(fs::is_symlink(dir_ / "h-1.json"));
  EXPECT_EQ(read_file(dir_ / "h-1.json"), document("h", "1"));

  // write_private_file on its own: a dangling link is replaced, not followed.
  const fs::path target = root_ / "elsewhere";
  fs::create_symlink(target, root_ / "link");
  ASSERT_TRUE(write_private_file(root_ / "link", "x").has_value());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(read_file(root_ / "link"), "x");

  // The parent directory has to exist beforehand; write_private_file does not make it. The message
  // names the requested path, not a temporary one.
  auto bad = write_private_file(root_ / "missing" / "f.json", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Failed to create " + (root_ / "missing" / "f.json").string() + ": No such file or directory");
}

TEST_F(BackupStoreTest, AFullDiskKeepsTheOldBackup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  // A 256 KiB tmpfs as the store, unmounted again whatever happens.
  fs::create_directories(dir_);
  // Even root may lack the right to mount, for instance in a container, so a refusal skips the
  // test instead of failing it.
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount tmpfs: " << std::strerror(errno);
  }
  // A failed ASSERT returns from the test early, and the destructor still runs then. It is set up
  // only after the mount succeeded, and MNT_DETACH takes the file system away even while something
  // still has it open.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{dir_};

  const std::string old = document("hawk", "2025-03-04T05:06:07Z");
  ASSERT_TRUE(create_backup(dir_, old).has_value());
  // Fill what is left, then store a newer download of the same backup.
  {
    const int filler = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    // The loop ends when a write fails for lack of room. The bound of 1024 blocks is 4 MiB,
    // sixteen times the file system, and only keeps the loop finite.
    for (int i = 0; i < 1024 && ::write(filler, block.data(), block.size()) > 0; ++i) {
    }
    ::close(filler);
  }
  // Same host name and date, hence the same id, but with 64 KiB of padding it cannot fit beside
  // the filler. Once the filler is gone, the old and the new file fit together in the 256 KiB.
  const std::string newer =
      document("hawk", "2025-03-04T05:06:07Z", "null", R"(,"pad":")" + std::string(65536, 'p') + "\"");
  auto full = create_backup(dir_, newer);
  ASSERT_FALSE(full.has_value());
  // The path in the message is the backup's own, although the bytes went to a temporary file.
  EXPECT_EQ(full.error(), "Failed to write " + (dir_ / "hawk-20250304050607.json").string() + ": No space left on device");
  // The old backup survives because its name is taken over only after the new bytes are completely
  // written.
  EXPECT_EQ(read_file(dir_ / "hawk-20250304050607.json"), old);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"filler", "hawk-20250304050607.json"})) << "no temporary file stays";

  // With room again the new one replaces it, mode 0600.
  fs::remove(dir_ / "filler");
  ASSERT_TRUE(create_backup(dir_, newer).has_value());
  EXPECT_EQ(read_file(dir_ / "hawk-20250304050607.json"), newer);
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "hawk-20250304050607.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(BackupStoreTest, StoresEveryIdWhoseFileNameFitsTheLimit) {
  // "<id>.json" may be as long as a file name can be (255 bytes): ids of 230 to 250 bytes.
  for (std::size_t length : {230u, 249u, 250u}) {
    // The dash takes one byte and the digits of the date take 14, so 250 needs a host name of 235
    // letters. The three host names differ, so retention does not touch them.
    const std::string host(length - 1 - 14, 'h');
    auto s = create_backup(dir_, document(host, "2025-03-04T05:06:07Z"));
    ASSERT_TRUE(s.has_value()) << length << ": " << s.error();
    EXPECT_EQ(s->id.size(), length);
    EXPECT_EQ(read_file(dir_ / (s->id + ".json")), document(host, "2025-03-04T05:06:07Z"));
  }
  EXPECT_EQ(list_backup_summaries(dir_).size(), 3u);
  // One byte more and the file itself cannot be named.
  const std::string host(251 - 1 - 14, 'h');
  auto s = create_backup(dir_, document(host, "2025-03-04T05:06:07Z"));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().ends_with(": File name too long")) << s.error();
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 3u) << "no temporary file stays";
}

TEST_F(BackupStoreTest, OpeningTheStoreRemovesWhatACrashedWriteLeft) {
  // Only the exact shapes of temporary names are swept: ".backup-" or a ".json." name, then 16 hex
  // digits and ".tmp". The other list misses narrowly, with too few digits, none at all, or a "g"
  // among them.
  const std::vector<std::string> leftovers = {".backup-0123456789abcdef.tmp", "hawk-1.json.fedcba9876543210.tmp"};
  const std::vector<std::string> others = {".backup-0123.tmp", "notes.tmp", "hawk-1.json.tmp", "a.json.0123456789abcdeg.tmp"};
  const auto plant = [&] {
    for (const auto& name : leftovers) write_file(dir_ / name, R"({"wifi":{"psk":"secret"}})");
    for (const auto& name : others) write_file(dir_ / name, "kept");
  };
  const auto present = [&](const std::vector<std::string>& names) {
    return std::ranges::all_of(names, [&](const std::string& name) { return fs::exists(dir_ / name); });
  };
  plant();
  // While a write is under way (it holds the store shared), nothing is swept.
  {
    const int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // The sweep needs the folder to itself, and a shared lock denies it that. flock ties a lock to
    // the open descriptor, so the two conflict even within one process. The listing has to go on
    // without sweeping; waiting for the lock would hang here, as this thread holds it. Closing the
    // descriptor releases it.
    ASSERT_EQ(::flock(folder, LOCK_SH), 0);
    EXPECT_TRUE(list_backup_summaries(dir_).empty());
    EXPECT_TRUE(present(leftovers)) << "a write in progress keeps its file";
    ::close(folder);
  }
  EXPECT_TRUE(list_backup_summaries(dir_).empty());
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  EXPECT_TRUE(present(others));

  // Storing a backup opens the store too.
  plant();
  ASSERT_TRUE(create_backup(dir_, document("hawk", "1")).has_value());
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  EXPECT_TRUE(present(others));
}

TEST_F(BackupStoreTest, ReportsAStoreThatCannotBeCreated) {
  write_file(root_ / "file", "");
  // A regular file stands where a parent directory is needed. That fails for root too, which a
  // test based on permissions would not.
  auto r = create_backup(root_ / "file" / "backups", document("h", "1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Failed to create " + (root_ / "file" / "backups").string() + ": ")) << r.error();
}

TEST_F(BackupStoreTest, KeepsTheFiveNewestBackupsPerHostName) {
  for (int k = 1; k <= 6; ++k) {
    auto s = create_backup(dir_, document("hawk", fmt::format("2025-01-0{}T00:00:00Z", k)));
    ASSERT_TRUE(s.has_value()) << s.error();
  }
  // Another case of the same name is another drone, and stays.
  ASSERT_TRUE(create_backup(dir_, document("Hawk", "2020-01-01T00:00:00Z")).has_value());
  auto list = list_backup_summaries(dir_);
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"hawk-20250106000000", "hawk-20250105000000", "hawk-20250104000000",
                                           "hawk-20250103000000", "hawk-20250102000000", "hawk-20200101000000"}));
  EXPECT_FALSE(fs::exists(dir_ / "hawk-20250101000000.json"));

  // An older backup than the five kept is stored, summarised and removed at once.
  auto old = create_backup(dir_, document("hawk", "2024-12-31T00:00:00Z"));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->id, "hawk-20241231000000");
  EXPECT_FALSE(fs::exists(dir_ / "hawk-20241231000000.json"));
  // Five of "hawk" and one of "Hawk".
  EXPECT_EQ(list_backup_summaries(dir_).size(), 6u);
}

TEST_F(BackupStoreTest, ListsOnlyReadableJsonFilesNewestFirst) {
  EXPECT_TRUE(list_backup_summaries(dir_).empty()) << "a missing store is empty";
  write_file(dir_ / "b.json", document("b", "2025-02"));
  write_file(dir_ / "a.json", document("a", "2025-02"));
  write_file(dir_ / "long.json", document("l", "2025-02-01"));
  write_file(dir_ / "x.y.json", document("xy", "2024"));
  // From here on the entries must be left out. Most carry the date 2030, so they would head the
  // list if they were counted.
  write_file(dir_ / "Notes.JSON", document("n", "2030"));
  write_file(dir_ / "c.json.bak", document("c", "2030"));
  write_file(dir_ / ".json", document("d", "2030"));
  write_file(dir_ / "broken.json", "{\"format\":1,");
  write_file(dir_ / "v2.json", R"({"format":2,"created":"2030"})");
  write_file(dir_ / "bad\xff.json", document("u", "2030"));
  fs::create_directories(dir_ / "dir.json");
  // Opening a pipe for reading normally blocks until a writer appears, so a listing that did not
  // check the file type could hang here.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.json").c_str(), 0600), 0);
  std::vector<std::string> ids;
  for (const auto& s : list_backup_summaries(dir_)) ids.push_back(s.id);
  // Dates go in descending order, and "2025-02-01" counts as later than its own prefix "2025-02".
  // Equal dates fall back to the id, "a" before "b". The id is the file name without its last
  // ".json", hence "x.y".
  EXPECT_EQ(ids, (std::vector<std::string>{"long", "a", "b", "x.y"}));

  // Ids that do not follow the outside rule cannot be deleted or read, though listed.
  EXPECT_EQ(remove_backup_file(dir_, "x.y").error(), "No backup named x.y on this computer");
  EXPECT_EQ(read_backup_bytes(dir_, "x.y").error(), "No backup named x.y on this computer");
  // "pipe" is a well-formed id, so here it is the file type that leads to the refusal.
  EXPECT_EQ(read_backup_bytes(dir_, "pipe").error(), "No backup named pipe on this computer");
}

TEST_F(BackupStoreTest, RefusesIdsFromOutsideThatAreNotPlainNames) {
  write_file(root_ / "x.json", "outside");
  // The file name gives the id, not the document, whose host is "k". Capitals are allowed from
  // outside although backup_id never produces them.
  write_file(dir_ / "Keep-1.json", document("k", "1"));
  // Accepted ids consist of ASCII letters, digits and dashes and are not empty. A malformed id
  // gets the same message as a missing backup, and the check comes before a path is formed, so
  // backup_file_path has nothing to return.
  for (std::string id : {"", "../x", "..", "a/b", "a.json", "a b", "a_b", "x\n", "\xc3\xa9", "*", "-.."}) {
    EXPECT_EQ(remove_backup_file(dir_, id).error(), "No backup named " + id + " on this computer") << id;
    EXPECT_EQ(read_backup_bytes(dir_, id).error(), "No backup named " + id + " on this computer") << id;
    EXPECT_FALSE(backup_file_path(dir_, id).has_value()) << id;
  }
  EXPECT_TRUE(fs::exists(root_ / "x.json"));
  EXPECT_EQ(remove_backup_file(dir_, "missing-1").error(), "No backup named missing-1 on this computer");
  EXPECT_EQ(*read_backup_bytes(dir_, "Keep-1"), document("k", "1"));
  EXPECT_TRUE(remove_backup_file(dir_, "Keep-1").has_value());
  EXPECT_FALSE(fs::exists(dir_ / "Keep-1.json"));
}

TEST_F(BackupStoreTest, CommandsUseTheDataDirectory) {
  auto empty = list_backups();
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->empty());
  // The commands take no directory and look it up themselves. Storing through dir_ and finding the
  // backup with list_backups shows that both mean the same place.
  ASSERT_TRUE(create_backup(dir_, document("h", "1")).has_value());
  ASSERT_EQ(list_backups()->size(), 1u);
  EXPECT_EQ(delete_backup("../h-1").error(), "No backup named ../h-1 on this computer");
  EXPECT_TRUE(delete_backup("h-1").has_value());
  // Deleting is not repeatable: the second call reports the backup as missing.
  EXPECT_EQ(delete_backup("h-1").error(), "No backup named h-1 on this computer");

  backup_test::EnvVar no_data("XDG_DATA_HOME", nullptr);
  backup_test::EnvVar no_home("HOME", "");
  // Only fails when the password database has no home either; otherwise the path is formed.
  if (auto dir = flasher_ops::app_dirs::backups_dir(); !dir) {
    EXPECT_EQ(list_backups().error(), "This system has no data directory");
    EXPECT_EQ(delete_backup("h-1").error(), "This system has no data directory");
  } else {
    EXPECT_TRUE(dir->string().ends_with(".local/share/one.velmora.flasher/backups")) << dir->string();
  }
}

}  // namespace
}  // namespace flasher_ops::backup
