// The restore document, checked against jq as an independent writer of sorted compact JSON.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "backup_fixture.hpp"
#include "flasher_ops/backup/restore.hpp"
#include "flasher_ops/backup/store.hpp"

// POSIX leaves it to the program to declare this. It is handed to the child so that jq runs with
// the test's own environment.
extern char** environ;

namespace flasher_ops::backup {
namespace {

using backup_test::BackupStoreTest;

class RestoreDocument : public BackupStoreTest {
 protected:
  // `jq -cS` of the document with sameDrone set, run without a shell.
  std::string jq_sorted(const std::string& bytes, bool same_drone) {
    // Both files lie beside the data directory, not in the backup store, and go away with root_ at
    // the end of the test.
    const auto in = root_ / "jq-in", out = root_ / "jq-out";
    write_file(in, bytes);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The assignment adds the member or replaces one that is there, which is what the restore
    // document must do too.
    std::string program = same_drone ? ".sameDrone = true" : ".sameDrone = false";
    std::vector<std::string> argv{"jq", "-cS", program};
    std::vector<char*> args;
    // args points into the strings of argv, so argv must not change or go away before the spawn.
    // The null pointer added after the loop ends the list.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    // Returns an error number directly, with 0 for success, and looks jq up on the PATH.
    const int rc = posix_spawnp(&pid, "jq", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start jq";
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string text = read_file(out);
    // jq ends its output with a newline, which the restore document does not have.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
};

TEST_F(RestoreDocument, MatchesJqSortedCompactOutput) {
  const std::string docs[] = {
      // Nested objects in every order, arrays of objects, escapes and non-ASCII text.
      "{\n  \"hostname\": \"Hawk 3\", \"format\": 1, \"created\": \"2025-03-04T05:06:07Z\",\n"
      "  \"wifi\": [{\"ssid\": \"caf\u00e9 \\\"x\\\"\", \"psk\": \"a/b\\\\c\\n\", \"b\": null}],\n"
      "  \"card\": {\"tailnetNode\": true, \"encryption\": {\"tangUrls\": [\"u\"], \"threshold\": 1}},\n"
      "  \"Zeta\": {\"z\": {\"b\": 2, \"a\": -1, \"B\": true}}, \"_x\": [], \"\u00e9\": {}, \"ctl\": \"\\u0001\"\n}",
      // An existing sameDrone of the other value is replaced.
      R"({"sameDrone":true,"format":1,"tailscale":{"state":"abc","nodeKey":"k"}})",
      R"({"format":1,"sameDrone":false,"n":-12,"list":[[],[{}],0]})",
  };
  for (const std::string& doc : docs) {
    // Running both values makes sure that a sameDrone already in the document is once kept and
    // once turned round.
    for (bool same : {false, true}) {
      auto r = load_backup(doc, same);
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, jq_sorted(doc, same)) << doc;
    }
  }
}

TEST_F(RestoreDocument, KeepsNumbersAsWrittenAndCollapsesRepeatedMembers) {
  // The expected text is written out here, as jq may print numbers in another form. Of the
  // repeated members the last one wins, at both levels: x becomes the object, and b in it becomes
  // 2.
  auto r = load_backup(R"({"format":1,"f":1.50,"e":1e3,"big":18446744073709551616,"x":1,"x":{"b":1,"b":2}})", true);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, R"({"big":18446744073709551616,"e":1e3,"f":1.50,"format":1,"sameDrone":true,"x":{"b":2}})");
  EXPECT_EQ(load_backup(R"({"format":3})", true).error(),
            "This backup is format 3 and this Flasher reads only format 1 — update the Flasher");
  EXPECT_EQ(load_backup("[]", true).error(), "This isn't an Velmora backup");
}

TEST_F(RestoreDocument, ReadsTheChosenBackupFromTheStore) {
  // The stored document says sameDrone true while the read below asks for false, so the result
  // shows that the request decides.
  const std::string doc = document("hawk", "2025-01-01", "{}", R"(,"sameDrone":true)");
  auto s = create_backup(dir_, doc);
  ASSERT_TRUE(s.has_value()) << s.error();
  // No directory is passed: the backup is found because the fixture points XDG_DATA_HOME at the
  // tree that holds dir_.
  auto r = read_backup_file({s->id, false});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, R"({"card":{},"created":"2025-01-01","format":1,"hostname":"hawk","sameDrone":false})");
  EXPECT_EQ(read_backup_file({"nope-1", true}).error(), "No backup named nope-1 on this computer");
  // The id would lead out of the store, and it is answered just like an unknown name.
  EXPECT_EQ(read_backup_file({"../" + s->id, true}).error(), "No backup named ../" + s->id + " on this computer");
  // Written directly, without create_backup, so that the reading side has to notice the broken
  // content itself.
  write_file(dir_ / "bad.json", "{\"format\":1,");
  EXPECT_EQ(read_backup_file({"bad", true}).error(), "This isn't an Velmora backup");
}

}  // namespace
}  // namespace flasher_ops::backup
