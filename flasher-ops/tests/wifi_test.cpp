// Host WiFi through nmcli: the terse-listing readers and the country guess as pure functions,
// then the three commands against a fake nmcli first on PATH that records every argument
// vector and answers from files the test writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "flasher_ops/wifi/country.hpp"
#include "flasher_ops/wifi/host_wifi.hpp"
#include "flasher_ops/wifi/nmcli_output.hpp"
#include "platform_testing/process_table.hpp"
#include "support/ops_testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace flasher_ops::wifi;
using ops_testing::ScopedEnv;
using platform::testing::children_of;
using platform::testing::process_running;

// The SSID comes last and may hold colons of its own, so everything after the second colon belongs
// to it. In "no:10:a:b\:c" the fields are "no", "10" and "a:b\:c", and undoing the escape gives
// "a:b:c".
TEST(NmcliOutput, SplitsScanLinesAtTheFirstTwoColons) {
  struct Case {
    std::string line;
    // Empty when the line has fewer than two colons. An empty signal or SSID is still an entry, as
    // "yes::" shows.
    std::optional<ScanEntry> entry;
  };
  // A signal that is not a whole number in the 64-bit range counts as 0 and doesn't discard the
  // line. 9223372036854775807 is kept, one more becomes 0, and so does "+-3" with its two signs.
  // White space around the number is trimmed first.
  const Case cases[] = {
      {"yes:80:Home\\:Net", ScanEntry{"Home:Net", 80, true}},
      {"no:42", std::nullopt},
      {"", std::nullopt},
      {"no:10:a:b\\:c", ScanEntry{"a:b:c", 10, false}},
      {"no:10:back\\\\slash", ScanEntry{"back\\\\slash", 10, false}},  // a doubled backslash stays doubled
      {"YES:10:x", ScanEntry{"x", 10, false}},
      {"yes::", ScanEntry{"", 0, true}},
      {"no: 57 :s", ScanEntry{"s", 57, false}},
      {"no:+7:s", ScanEntry{"s", 7, false}},
      {"no:-3:s", ScanEntry{"s", -3, false}},
      {"no:-:s", ScanEntry{"s", 0, false}},
      {"no:n/a:s", ScanEntry{"s", 0, false}},
      {"no:+-3:s", ScanEntry{"s", 0, false}},
      {"no:9223372036854775807:s", ScanEntry{"s", INT64_MAX, false}},
      {"no:-9223372036854775808:s", ScanEntry{"s", INT64_MIN, false}},
      {"no:9223372036854775808:s", ScanEntry{"s", 0, false}},
      {"no:\u00a012\u3000:s", ScanEntry{"s", 12, false}},  // Unicode white space around it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(nmcli_split_fields(c.line), c.entry);
  }
}

TEST(NmcliOutput, ReadsTheScanLineByLine) {
  // A carriage return is dropped only together with the newline after it, so the last line, which
  // has no newline, keeps its own and reads "C\r". The short line "no:1" and the empty line yield
  // no entry.
  EXPECT_EQ(parse_wifi_scan("yes:80:A\r\nno:1\n\nno:20:B\r\nno:5:C\r"),
            (std::vector<ScanEntry>{{"A", 80, true}, {"B", 20, false}, {"C\r", 5, false}}));
  EXPECT_TRUE(parse_wifi_scan("").empty());
  EXPECT_TRUE(parse_wifi_scan("\n").empty());
}

TEST(NmcliOutput, NearbyListsEachSsidOnceAtItsStrongestSighting) {
  // Cafe counts with 70, its stronger sighting, and so ties with Bar, where the name decides. The
  // blank SSID is left out although its signal is the strongest.
  const std::vector<ScanEntry> cafe{{"Cafe", 40, false}, {"Cafe", 70, false}, {"Bar", 70, false}, {"  ", 90, false}};
  EXPECT_EQ(nearby_ssids(cafe), (std::vector<std::string>{"Bar", "Cafe"}));
  // Equal signals are ordered by byte value: capitals before small letters, a prefix before the
  // longer name, and the accented name after all ASCII. An SSID of nothing but white space is
  // dropped, also when it is the active one, while " padded " keeps its spaces.
  const std::vector<ScanEntry> order{{"alpha", 50, false}, {"Zeta", 50, false}, {"Zet", 50, false},
                                     {"\u00e9t\u00e9", 50, false}, {"weak", -90, false}, {"\t\u00a0", 99, true},
                                     {"", 100, false}, {" padded ", 10, false}};
  EXPECT_EQ(nearby_ssids(order), (std::vector<std::string>{"Zet", "Zeta", "alpha", "\u00e9t\u00e9", " padded ", "weak"}));
}

// The largest listing nmcli's output cap lets through: tens of thousands of distinct SSIDs,
// each seen twice. The list must still hold each once at its strongest sighting.
TEST(NmcliOutput, NearbyListOfAScanAtTheOutputCap) {
  std::string scan;
  std::map<std::string, std::int64_t> strongest;
  // One round adds two lines of at most 15 bytes, such as "no:100:n100002", so stopping 64 bytes
  // short keeps the listing under 1 MiB.
  for (int i = 0; scan.size() < (1u << 20) - 64; ++i) {
    // 7919 and 100003 share no factor, so the names don't repeat before i reaches 100003, and they
    // arrive out of order: n0, n7919, n15838.
    const std::string ssid = fmt::format("n{}", i * 7919 % 100003);
    // Either sighting can be the stronger one: i = 4 gives 4 and 23, i = 10 gives 10 and 7.
    // Keeping just the first or just the last would fail.
    for (const std::int64_t signal : {std::int64_t{i % 101}, std::int64_t{(i * 31) % 101}}) {
      scan += fmt::format("no:{}:{}\n", signal, ssid);
      // emplace leaves an existing entry alone and reports fresh as false, so the second sighting
      // has to raise the stored signal by hand.
      auto [at, fresh] = strongest.emplace(ssid, signal);
      if (!fresh) at->second = std::max(at->second, signal);
    }
  }
  std::vector<std::pair<std::int64_t, std::string>> ordered;
  // With the signal negated, a plain ascending sort puts the strongest first and orders equal
  // signals by name: -70 comes before -40.
  for (const auto& [ssid, signal] : strongest) ordered.emplace_back(-signal, ssid);
  std::ranges::sort(ordered);
  std::vector<std::string> expected;
  for (auto& [signal, ssid] : ordered) expected.push_back(ssid);
  // Makes sure the loop really built a large listing, so that the comparison can't pass on a
  // handful of names.
  ASSERT_GT(expected.size(), 30000u);
  EXPECT_EQ(nearby_ssids(parse_wifi_scan(scan)), expected);
}

TEST(NmcliOutput, KnownNetworksAreTheWirelessConnections) {
  // The escaped colon is part of the name, and the type after the separating colon must be exactly
  // 802-11-wireless.
  EXPECT_EQ(nmcli_wifi_networks("Home\\:Net:802-11-wireless\nWired connection 1:802-3-ethernet\n"),
            (std::vector<std::string>{"Home:Net"}));
  // Repeated and empty names are passed on as they are. A line without a colon is skipped, and so
  // is a type that merely begins with the wireless one.
  EXPECT_EQ(nmcli_wifi_networks("a:802-11-wireless\r\na:802-11-wireless\n:802-11-wireless\nno colon\n"
                                "b:802-11-wireless-x\nc\\\\d:802-11-wireless"),
            (std::vector<std::string>{"a", "a", "", "c\\\\d"}));
}

TEST(NmcliOutput, WordsConnectFailures) {
  struct Case {
    std::string err;
    std::string message;
  };
  // The out-of-range wording depends on nmcli's exact phrase, capitals included, so "no network
  // with ssid" falls through to the password hint. Leading "Error:" prefixes are removed only
  // while they touch: "Error:Error: twice" leaves "twice", but "Error: Error: spaced" keeps the
  // second one. With nothing left, the parentheses are omitted.
  const Case cases[] = {
      {"Error: No network with SSID 'Cafe' found.\n", "Cafe is not in range of this computer."},
      {"Error: Connection activation failed: Secrets were required.\n",
       "Cafe refused this computer — check the password. (Connection activation failed: Secrets were required.)"},
      {"", "Cafe refused this computer — check the password."},
      {"  Error:\n", "Cafe refused this computer — check the password."},
      {"Error:Error: twice", "Cafe refused this computer — check the password. (twice)"},
      {"Error: Error: spaced", "Cafe refused this computer — check the password. (Error: spaced)"},
      {"no network with ssid", "Cafe refused this computer — check the password. (no network with ssid)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(nmcli_connect_error("Cafe", c.err), c.message);
  }
}

TEST(WifiCountry, GuessesTheCountryFromTheLocale) {
  struct Case {
    std::optional<std::string> lang;
    std::optional<std::string> lc_all;
    std::optional<std::string> country;
  };
  // LANG decides when it is set, even to an empty string; LC_ALL is asked when LANG is unset or
  // not valid UTF-8. The encoding and the @ modifier are cut off, then the last part after "_" or
  // "-" must be two letters: zh_Hant_TW gives TW, while es_419 and en_U1 give nothing. The
  // language must be there too, so "_US" fails.
  const Case cases[] = {
      {"en_US.UTF-8", std::nullopt, "US"}, {"de_DE@euro", std::nullopt, "DE"}, {"sr_RS.UTF-8@latin", std::nullopt, "RS"},
      {"pt-br", std::nullopt, "BR"},       {"zh_Hant_TW", std::nullopt, "TW"}, {"en_us", std::nullopt, "US"},
      {"C.UTF-8", std::nullopt, std::nullopt}, {"POSIX", std::nullopt, std::nullopt}, {"en", std::nullopt, std::nullopt},
      {"_US", std::nullopt, std::nullopt}, {"es_419.UTF-8", std::nullopt, std::nullopt},
      {std::nullopt, "fr_FR.UTF-8", "FR"}, {"", "fr_FR.UTF-8", std::nullopt}, {"\xff\xfe", "fr_FR.UTF-8", "FR"},
      {std::nullopt, std::nullopt, std::nullopt}, {"en_U1", std::nullopt, std::nullopt},
      {"en__-GB", std::nullopt, "GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang.value_or("<unset>") + " / " + c.lc_all.value_or("<unset>"));
    // Both variables are set or cleared for each case, so the locale of the machine running the
    // test can't leak in.
    ScopedEnv lang("LANG", c.lang);
    ScopedEnv lc_all("LC_ALL", c.lc_all);
    EXPECT_EQ(country_from_locale(), c.country);
  }
}

// A fake nmcli in a directory of its own, first on PATH. Each call appends its arguments (one
// a line, then "--") to `calls`; the call's kind picks the files <kind>.out, <kind>.err and
// <kind>.rc it answers with, and <kind>.hang makes it hang (with a child of its own). A
// "passwd-file" is read as nmcli reads it, and what it held is appended to `secrets`; the
// command line every run had, as any user sees it in /proc, is appended to `cmdlines`.
class FakeNmcli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shell takes the first pattern that matches, so the passwd-file forms of "connection up"
    // must stand before the general one, or a join would be answered as a restore. An argument
    // list no pattern knows exits with 99. The secret is read before the hang, so a hung run still
    // logs what it got. The type letter from ls tells a pipe, "p", from a regular file.
    ops_testing::write_script(dir_ / "nmcli", R"SH(
here=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a"; done >> "$here/calls"
echo -- >> "$here/calls"
tr '\0' ' ' < /proc/$$/cmdline >> "$here/cmdlines"; echo >> "$here/cmdlines"
case "$*" in
  "-t -f ACTIVE,SIGNAL,SSID device wifi") kind=scan ;;
  "-t -f NAME,TYPE connection show") kind=saved ;;
  "-t -f NAME,TYPE connection show --active") kind=active ;;
  "--wait 30 device wifi connect "*) kind=connect ;;
  "connection add type wifi con-name "*) kind=add ;;
  "--wait 30 connection up uuid "*" passwd-file "*) kind=connect ;;
  "connection up uuid "*" passwd-file "*) kind=join ;;
  "connection delete velmora-flasher-test") kind=delete ;;
  "connection delete uuid "*) kind=delete ;;
  "connection up "*) kind=up ;;
  "device wifi connect "*) kind=join ;;
  *) echo "fake nmcli: unexpected arguments: $*" >&2; exit 99 ;;
esac
while [ $# -gt 1 ]; do
  if [ "$1" = passwd-file ]; then
    { cat "$2"; echo --; } >> "$here/secrets"
    ls -lL "$2" | cut -c1 >> "$here/secret-kinds"
  fi
  shift
done
if [ $kind = add ] && [ ! -e "$here/add.out" ]; then
  echo "Connection 'x' (0f6b8f8e-3c59-4f43-9a8c-2b7c0d6f1a55) successfully added."
fi
if [ -e "$here/$kind.hang" ]; then
  sleep 300 &
  echo $! > "$here/$kind.pids"
  echo $$ >> "$here/$kind.pids"
  wait
fi
[ -e "$here/$kind.out" ] && cat "$here/$kind.out"
[ -e "$here/$kind.err" ] && cat "$here/$kind.err" >&2
exit $(cat "$here/$kind.rc" 2>/dev/null || echo 0)
)SH");
  }

  // All three files are rewritten, so an error or exit status from an earlier answer can't linger.
  // An answer stays in force for later calls of that kind. For "add", even an empty output
  // replaces the script's built-in success message.
  void answer(const std::string& kind, const std::string& out, const std::string& err = "", int rc = 0) {
    ops_testing::write_file(dir_ / (kind + ".out"), out);
    ops_testing::write_file(dir_ / (kind + ".err"), err);
    ops_testing::write_file(dir_ / (kind + ".rc"), std::to_string(rc));
  }
  // The marker stays once written, and answer() doesn't remove it, so every later call of that
  // kind hangs too.
  void hang(const std::string& kind) { ops_testing::write_file(dir_ / (kind + ".hang"), ""); }

  // What each passwd-file held, in order.
  std::vector<std::string> secrets() const {
    std::vector<std::string> all;
    std::ifstream in(dir_ / "secrets");
    std::string one;
    for (std::string line; std::getline(in, line);) {
      // The separator counts only on a line of its own. A passwd-file without a final newline
      // would run into it and its entry would not be closed, so the tests also prove that the
      // newline is sent.
      if (line == "--") {
        all.push_back(one);
        one.clear();
      } else {
        one += line + "\n";
      }
    }
    return all;
  }
  std::string text_of(const std::string& file) const {
    std::ifstream in(dir_ / file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The argument vectors of every call so far, in order.
  std::vector<std::vector<std::string>> calls() const {
    // The list starts with one open vector and every "--" opens another, so there is one empty
    // vector too many at the end, which pop_back() removes. With no log file that leaves an empty
    // list.
    std::vector<std::vector<std::string>> all(1);
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        all.emplace_back();
      } else {
        all.back().push_back(line);
      }
    }
    all.pop_back();
    return all;
  }

  template <typename T>
  T run(asio::awaitable<T> work) {
    return ops_testing::run_await(std::move(work));
  }

  ops_testing::TempDir dir_{"nmcli"};
  // Must be declared after dir_, because members are initialised in that order and the value uses
  // its path. The old PATH stays behind it, since the script needs cat, tr and other tools from
  // there.
  ScopedEnv path_{"PATH", dir_.path().string() + ":" + std::getenv("PATH")};
};

const std::vector<std::string> scan_vector{"-t", "-f", "ACTIVE,SIGNAL,SSID", "device", "wifi"};
const std::vector<std::string> saved_vector{"-t", "-f", "NAME,TYPE", "connection", "show"};
const std::vector<std::string> active_vector{"-t", "-f", "NAME,TYPE", "connection", "show", "--active"};
const std::vector<std::string> delete_vector{"connection", "delete", "velmora-flasher-test"};
// The same UUID as in the script's built-in "add" answer. The code has to pick it out of the
// parentheses in that message and use it to name the profile from then on.
const std::string fake_uuid = "0f6b8f8e-3c59-4f43-9a8c-2b7c0d6f1a55";
// The profile is created without its password, and autoconnect is off so that the computer doesn't
// join the network by itself later.
const std::vector<std::string> test_add_vector{"connection", "add", "type", "wifi", "con-name", "velmora-flasher-test",
                                               "ssid", "Drone Hotspot", "wifi-sec.key-mgmt", "wpa-psk",
                                               "connection.autoconnect", "no"};
const std::vector<std::string> test_up_vector{"--wait", "30", "connection", "up", "uuid", fake_uuid, "passwd-file",
                                              "/dev/stdin"};

TEST_F(FakeNmcli, ListsNearbyKnownCurrentAndCountry) {
  ScopedEnv lang("LANG", "de_AT.UTF-8");
  // Two lines are active and the first one becomes the current network. Cafe at 70 ties with the
  // backslash name, which sorts first, then come Home:Net at 62 and Second at 10.
  answer("scan", "no:40:Cafe\nyes:62:Home\\:Net\nno:70:Cafe\nno:70:Back\\\\slash\nno:90:  \nyes:10:Second\n");
  answer("saved", "Home\\:Net:802-11-wireless\nWired connection 1:802-3-ethernet\nOld Hotel:802-11-wireless\n");
  auto listed = run(list_wifi_networks());
  ASSERT_TRUE(listed) << listed.error();
  // The SSID holds two backslashes, because the reader leaves a doubled one as it is, and JSON
  // escapes each of them, which makes four.
  EXPECT_EQ(to_json(*listed).dump(),
            R"({"current":"Home:Net","nearby":["Back\\\\slash","Cafe","Home:Net","Second"],)"
            R"("known":["Home:Net","Old Hotel"],"country":"AT"})");
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{scan_vector, saved_vector}));
}

TEST_F(FakeNmcli, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // E9 followed by a space is one broken sequence. E2 82 is the start of a three-byte character
  // that was cut short, and it becomes one replacement character, not two.
  answer("scan", "yes:50:caf\xe9 \xe2\x82\n");
  auto listed = run(list_wifi_networks());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->current, "caf\uFFFD \uFFFD");
  EXPECT_EQ(listed->nearby, (std::vector<std::string>{"caf\uFFFD \uFFFD"}));
}

TEST_F(FakeNmcli, ListingsAreUsedWhateverNmcliExitsWith) {
  // Both variables have to be cleared for the country to come out as null.
  ScopedEnv lang("LANG", std::nullopt);
  ScopedEnv lc_all("LC_ALL", std::nullopt);
  // No WiFi device: nothing to scan, and nmcli says so with a failing status.
  answer("scan", "", "Error: No Wi-Fi device found.\n", 10);
  answer("saved", "Home:802-11-wireless\n", "", 8);
  auto listed = run(list_wifi_networks());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(to_json(*listed).dump(), R"({"current":null,"nearby":[],"known":["Home"],"country":null})");

  // An active line with a blank SSID is still the current network, but not a nearby one.
  answer("scan", "yes:80: \nno:50:Other\n", "", 0);
  answer("saved", "", "", 0);
  listed = run(list_wifi_networks());
  ASSERT_TRUE(listed) << listed.error();
  // A blank name is reported as it stands, so callers can tell it from null, which means that no
  // line was active.
  EXPECT_EQ(listed->current, " ");
  EXPECT_EQ(listed->nearby, (std::vector<std::string>{"Other"}));
}

// The password reaches nmcli only through the passwd-file on its standard input: never in an
// argument, where every local user can read it while nmcli runs.
TEST_F(FakeNmcli, TestConnectsUnderTheTemporaryNameThenRestores) {
  answer("active", "Home\\:Net:802-11-wireless\nWired:802-3-ethernet\n");
  answer("scan", "no:40:Other\nno:70:Drone Hotspot\n");
  answer("connect", "Connection successfully activated.\n");
  // The space and the shell characters must arrive unchanged, which shows that no shell interprets
  // the password on its way.
  auto tested = run(test_wifi("Drone Hotspot", "pa ss;$(x)"));
  ASSERT_TRUE(tested) << tested.error();
  EXPECT_EQ(*tested, "Joined Drone Hotspot, then switched back to Home:Net.");
  // The active connection has to be read first, because joining the other network replaces it. The
  // temporary profile is deleted before the old connection is brought up again.
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{active_vector, scan_vector, test_add_vector,
                                                            test_up_vector, delete_vector,
                                                            {"connection", "up", "Home:Net"}}));
  EXPECT_EQ(secrets(), (std::vector<std::string>{"802-11-wireless-security.psk:pa ss;$(x)\n"}));
  EXPECT_EQ(text_of("secret-kinds"), "p\n") << "the secret came through a pipe, not a file";
  EXPECT_EQ(text_of("cmdlines").find("pa ss"), std::string::npos) << text_of("cmdlines");
}

TEST_F(FakeNmcli, APasswordNeverGoesOnTheCommandLine) {
  const std::string password = "hunter2-s3cret";
  answer("active", "Home:802-11-wireless\n");
  answer("scan", "no:70:Drone Hotspot\n");
  ASSERT_TRUE(run(test_wifi("Drone Hotspot", password)));
  answer("connect", "", "Error: Connection activation failed: Secrets were required, but not provided.\n", 4);
  ASSERT_FALSE(run(test_wifi("Drone Hotspot", password)));
  ASSERT_TRUE(run(join_wifi("velmora-hawk", password)));
  answer("join", "", "Error: Connection activation failed.\n", 4);
  ASSERT_FALSE(run(join_wifi("velmora-hawk", password)));
  for (const auto& call : calls()) {
    for (const auto& argument : call) EXPECT_EQ(argument.find(password), std::string::npos) << argument;
  }
  EXPECT_EQ(text_of("cmdlines").find(password), std::string::npos);
  const auto given = secrets();
  // Four runs were given the password, two tests and two joins, and all four handed it over.
  // Without this count the searches above would also pass if the password had been lost.
  EXPECT_EQ(given, std::vector<std::string>(4, "802-11-wireless-security.psk:" + password + "\n"));

  // A line break would end the passwd-file line; no WiFi password holds one.
  std::filesystem::remove(dir_ / "calls");
  for (const std::string bad : {"two\nlines", "cr\rhere"}) {
    auto tested = run(test_wifi("Drone Hotspot", bad));
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error(), "A WiFi password cannot hold a line break.");
    auto joined = run(join_wifi("velmora-hawk", bad));
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), "A WiFi password cannot hold a line break.");
  }
  // Looking up networks before the refusal would be allowed, but creating a profile would not.
  for (const auto& call : calls()) EXPECT_NE(call, test_add_vector) << "a profile was created for it";
}

TEST_F(FakeNmcli, TestWithoutPasswordOrPreviousConnection) {
  answer("active", "Wired:802-3-ethernet\n");
  // The failing delete must not spoil the result: the join itself worked, and that is what the
  // caller is told.
  answer("delete", "", "Error: unknown connection\n", 10);
  auto tested = run(test_wifi("Open", ""));
  ASSERT_TRUE(tested) << tested.error();
  EXPECT_EQ(*tested, "Joined Open.");
  // An open network needs no secret, so one connect command creates and activates the profile,
  // without a scan. With only a wired connection active there is nothing to restore.
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{
                         active_vector,
                         {"--wait", "30", "device", "wifi", "connect", "Open", "name", "velmora-flasher-test"},
                         delete_vector}));
}

TEST_F(FakeNmcli, AFailedRestoreStillReportsTheJoin) {
  answer("active", "Home:802-11-wireless\n");
  answer("scan", "no:70:X\n");
  // The exit status of the restore is not passed on, so the text is the same as after a successful
  // one.
  answer("up", "", "Error: Connection activation failed.\n", 4);
  auto tested = run(test_wifi("X", "secret-pass"));
  ASSERT_TRUE(tested) << tested.error();
  EXPECT_EQ(*tested, "Joined X, then switched back to Home.");
}

TEST_F(FakeNmcli, AFailedTestStillDeletesAndRestoresThenExplains) {
  struct Case {
    std::string password;
    std::string scan;      // where the SSID is in view, or not
    std::string add_err;   // a creation that fails (exit 4) when not empty
    std::string connect_err;
    std::string message;
  };
  // Without a password nmcli's own message tells that the network is out of range. With one, the
  // scan tells it: the second row gets its text although nmcli printed no error. The last row
  // fails while the profile is being created, and still needs the cleanup.
  const Case cases[] = {
      {"", "", "", "Error: No network with SSID 'Far Away' found.\n", "Far Away is not in range of this computer."},
      {"hunter22", "no:50:Near\n", "", "", "Far Away is not in range of this computer."},
      {"hunter22", "no:50:Far Away\n", "", "Error: Connection activation failed: (7) Secrets were required, but not provided.\n",
       "Far Away refused this computer — check the password. (Connection activation failed: (7) Secrets were "
       "required, but not provided.)"},
      {"hunter22", "no:50:Far Away\n", "", "", "Far Away refused this computer — check the password."},
      {"hunter22", "no:50:Far Away\n", "Error: failed to modify 802-11-wireless-security.psk: property is invalid.\n", "",
       "Far Away refused this computer — check the password. (failed to modify 802-11-wireless-security.psk: property is invalid.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password + " / " + c.scan + " / " + c.connect_err);
    std::filesystem::remove(dir_ / "calls");
    answer("active", "Home:802-11-wireless\n");
    answer("scan", c.scan);
    // The UUID is printed only when creation succeeds. A failed one prints nothing on standard
    // output and exits with 4.
    answer("add", c.add_err.empty() ? "Connection 'Far Away' (" + fake_uuid + ") successfully added.\n" : "", c.add_err,
           c.add_err.empty() ? 0 : 4);
    answer("connect", "", c.connect_err, 4);
    auto tested = run(test_wifi("Far Away", c.password));
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error(), c.message);
    EXPECT_EQ(tested.error().find("hunter22"), std::string::npos);
    const auto made = calls();
    // The shortest run makes four calls: the active list, then a scan or a direct connect, then
    // the delete and the restore. The check also keeps the index below in range.
    ASSERT_GE(made.size(), 4u);
    EXPECT_EQ(made[made.size() - 2], delete_vector);
    EXPECT_EQ(made.back(), (std::vector<std::string>{"connection", "up", "Home"}));
  }
}

TEST_F(FakeNmcli, JoinPassesThePasswordEvenWhenEmptyAndReportsStandardError) {
  // An empty password takes the one-command form, where an empty argument gives nothing away.
  auto joined = run(join_wifi("velmora-hawk", ""));
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{
                         {"device", "wifi", "connect", "velmora-hawk", "password", ""}}));

  answer("join", "", "  Error: Connection activation failed: Secrets were required.\n", 4);
  joined = run(join_wifi("velmora-hawk", ""));
  ASSERT_FALSE(joined);
  // A join returns standard error trimmed but otherwise as it is, with its "Error:" prefix, unlike
  // the reworded message of test_wifi. If nmcli prints nothing, the error text is empty.
  EXPECT_EQ(joined.error(), "Error: Connection activation failed: Secrets were required.");

  answer("join", "", "", 1);
  joined = run(join_wifi("velmora-hawk", ""));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "");
}

// With a password the join creates the profile, named after the network, and brings it up
// with the secret on nmcli's standard input; a profile that did not come up is removed.
TEST_F(FakeNmcli, JoinWithAPasswordHandsTheSecretOverOutOfBand) {
  const std::vector<std::string> add{"connection", "add", "type", "wifi", "con-name", "velmora-hawk", "ssid",
                                     "velmora-hawk", "wifi-sec.key-mgmt", "wpa-psk", "connection.autoconnect", "no"};
  // Unlike the test connection, a join passes no --wait, so nmcli's own default wait applies.
  const std::vector<std::string> up{"connection", "up", "uuid", fake_uuid, "passwd-file", "/dev/stdin"};
  auto joined = run(join_wifi("velmora-hawk", "drone-pass"));
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{add, up}));
  EXPECT_EQ(secrets(), (std::vector<std::string>{"802-11-wireless-security.psk:drone-pass\n"}));

  std::filesystem::remove(dir_ / "calls");
  answer("join", "", "  Error: Connection activation failed: Secrets were required.\n", 4);
  joined = run(join_wifi("velmora-hawk", "wrong-pass"));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "Error: Connection activation failed: Secrets were required.");
  // The profile is removed by its UUID and not by its name, so another profile with the same name
  // is left alone.
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{add, up, {"connection", "delete", "uuid", fake_uuid}}));

  std::filesystem::remove(dir_ / "calls");
  // No UUID is printed here, so there is no profile to bring up or to delete, and the run ends
  // after this one call.
  answer("add", "", "Error: failed to modify 802-11-wireless.ssid: 'way-too-long' is not valid.\n", 2);
  joined = run(join_wifi("velmora-hawk", "drone-pass"));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "Error: failed to modify 802-11-wireless.ssid: 'way-too-long' is not valid.");
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{add})) << "nothing to bring up or remove";
}

// nmcli waits up to 90 s for a join by default; the run must not be killed before that.
TEST(NmcliLimitsDefaults, TheConnectLimitIsAboveNmclisOwnWaits) {
  const NmcliLimits limits;
  EXPECT_GT(limits.connect, std::chrono::seconds(90));
  // 30 seconds is the --wait value given when a test connection is made.
  EXPECT_GT(limits.connect, std::chrono::seconds(30));
}

// Without nmcli the commands say so in words; the listing still answers, with nothing to list
// but the country of the locale, so that the card does not get "US" only for want of nmcli.
TEST_F(FakeNmcli, WithoutNmcliEachCommandSaysWhy) {
  ScopedEnv lang("LANG", "en_GB.UTF-8");
  // Replaces the whole search path with a directory that doesn't exist, which hides the fake as
  // well as an nmcli installed on the machine.
  ScopedEnv empty_path("PATH", dir_.path().string() + "/nowhere");
  const std::string missing =
      "NetworkManager's nmcli was not found on this computer \u2014 install NetworkManager to use WiFi from here.";
  auto listed = run(list_wifi_networks());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(to_json(*listed).dump(), R"({"current":null,"nearby":[],"known":[],"country":"GB"})");
  // The two passwords lead to different nmcli commands, and each of them must give the same
  // explanation.
  for (const std::string password : {"", "secret-pass"}) {
    auto tested = run(test_wifi("X", password));
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error(), missing);
    auto joined = run(join_wifi("X", password));
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), missing);
  }
}

// An nmcli that is there but cannot be started keeps the system's cause.
TEST_F(FakeNmcli, AnNmcliThatCannotStartGivesTheCause) {
  ScopedEnv lang("LANG", "de_AT.UTF-8");
  // The text has no "#!" line and is no binary, so starting it fails with ENOEXEC, error 8. The
  // execute permission must be there, or the system would report a permission error instead.
  ops_testing::write_file(dir_ / "nmcli", "this is not a program\n");
  std::filesystem::permissions(dir_ / "nmcli", std::filesystem::perms::owner_all);
  const std::string cause = "Exec format error (os error 8)";
  auto listed = run(list_wifi_networks());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->country, "AT");
  EXPECT_TRUE(listed->nearby.empty());
  auto tested = run(test_wifi("X", "y-password"));
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error(), "Failed to run nmcli: " + cause);
  auto joined = run(join_wifi("X", "y-password"));
  ASSERT_FALSE(joined);
  // The join returns the bare cause, while the test above puts "Failed to run nmcli: " in front of
  // it.
  EXPECT_EQ(joined.error(), cause);
}

TEST_F(FakeNmcli, AHungNmcliIsKilledWithWhatItStartedAndReaped) {
  // Taken before the first run, so that children the test process already had don't count as left
  // behind.
  const auto before = children_of(::getpid());
  answer("active", "Home:802-11-wireless\n");
  answer("scan", "no:70:Slow\n");
  hang("connect");
  // Only the connect limit is short. The quick calls get 5 seconds, so a slow machine doesn't time
  // out in the wrong step. The message shows 400 ms as 0.4 s.
  const NmcliLimits limits{.listing = 5s, .connect = 400ms};
  auto tested = run(test_wifi("Slow", "pw", limits));
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error(), "Joining Slow took too long — nmcli did not finish within 0.4 s.");
  // The temporary connection is still removed and the previous one restored.
  const auto made = calls();
  // The six calls are the active list, the scan, the add, the hung "up", the delete and the
  // restore, which puts the delete at index 4.
  ASSERT_EQ(made.size(), 6u);
  EXPECT_EQ(made[4], delete_vector);

  std::ifstream pids(dir_ / "connect.pids");
  std::vector<pid_t> hung;
  // The script writes the PID of its sleeping child first and its own second, and the two checks
  // below rely on that order.
  for (pid_t pid = 0; pids >> pid;) hung.push_back(pid);
  ASSERT_EQ(hung.size(), 2u) << "the fake's own child and the fake itself";
  // A killed process may take a moment to disappear, so this polls for up to 50 × 20 ms, one
  // second, before the checks decide.
  for (int i = 0; i < 50 && (process_running(hung[0]) || process_running(hung[1])); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_running(hung[0])) << "the hung run's child survived";
  EXPECT_FALSE(process_running(hung[1])) << "the hung run survived";
  EXPECT_EQ(children_of(::getpid()), before) << "a child was left unreaped";

  // A join is a kind of its own in the script, so the hang set for "connect" doesn't reach it.
  hang("join");
  auto joined = run(join_wifi("Slow", "pw", {.listing = 5s, .connect = 2s}));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "Joining Slow took too long — nmcli did not finish within 2 s.");
  EXPECT_EQ(children_of(::getpid()), before);
}

}  // namespace
