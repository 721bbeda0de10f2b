// The local Tailscale query against a fake tailscale client (a script that checks its
// arguments and TAILSCALE_BE_CLI and prints recorded documents), and the readers of its output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "flasher_ops/tailnet/local_tailscale.hpp"
#include "platform_testing/process_table.hpp"
#include "support/ops_testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace flasher_ops::tailnet;
using ops_testing::ScopedEnv;
using platform::testing::children_of;
using platform::testing::process_running;

TEST(TailscaleCliPath, TakesTheFirstPathThatExistsFollowingLinks) {
  ops_testing::TempDir dir("tspath");
  for (auto sub : {"usr/bin", "usr/local/bin", "snap/bin"}) fs::create_directories(dir.path() / sub);
  // The order is the priority: the first path that exists wins.
  const std::vector<fs::path> candidates{dir / "usr/bin/tailscale", dir / "usr/local/bin/tailscale",
                                         dir / "snap/bin/tailscale"};
  // With none of the paths present the bare name is returned, which leaves the choice to the
  // search path when the client is run.
  EXPECT_EQ(tailscale_cli_path(candidates), "tailscale");
  // Only existence is tested, so a plain text file is accepted here; whether it can run shows when
  // it is started.
  ops_testing::write_file(candidates[2], "not even executable");
  EXPECT_EQ(tailscale_cli_path(candidates), candidates[2].string());
  // An earlier path wins as soon as it exists, even though the later one is still there.
  ops_testing::write_file(candidates[0], "");
  EXPECT_EQ(tailscale_cli_path(candidates), candidates[0].string());
  fs::remove(candidates[0]);
  // The existence test follows links, so a link to nowhere is passed over and the third path is
  // chosen again.
  fs::create_symlink(dir / "nowhere", candidates[0]);
  EXPECT_EQ(tailscale_cli_path(candidates), candidates[2].string()) << "a dangling link does not count";
  EXPECT_EQ(default_tailscale_paths(),
            (std::vector<fs::path>{"/usr/bin/tailscale", "/usr/local/bin/tailscale", "/snap/bin/tailscale"}));
}

TEST(TailnetPeerFromCli, NamesAndTheTailnetTest) {
  struct Case {
    CliPeer peer;
    std::string suffix;
    std::optional<TailnetPeer> expected;
  };
  // An empty name gives no peer, but "." gives one with an empty name once its dots are stripped.
  // Membership needs a dot before the suffix, so xts.net is not under ts.net. The comparison minds
  // letter case, an empty suffix matches nothing, and a dot at the end of the suffix is not
  // stripped, so "ts.net." does not match x.ts.net. Of several addresses the first is used.
  const Case cases[] = {
      {{.dns_name = ""}, "ts.net", std::nullopt},
      {{.dns_name = "."}, "ts.net", TailnetPeer{.dns_name = ""}},
      {{.dns_name = "x.ts.net.", .host_name = "X", .os = "Linux", .online = true, .tailscale_ips = {"100.1.2.3", "fd7a::1"}},
       "ts.net", TailnetPeer{"X", "x.ts.net", "Linux", true, "100.1.2.3", true}},
      {{.dns_name = "xts.net"}, "ts.net", TailnetPeer{.dns_name = "xts.net"}},
      {{.dns_name = "x.ts.net.."}, "", TailnetPeer{.dns_name = "x.ts.net"}},
      {{.dns_name = "x.TS.NET"}, "ts.net", TailnetPeer{.dns_name = "x.TS.NET"}},
      {{.dns_name = "x.ts.net"}, "ts.net.", TailnetPeer{.dns_name = "x.ts.net"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer.dns_name + " under " + c.suffix);
    EXPECT_EQ(tailnet_peer_from_cli(c.peer, c.suffix), c.expected);
  }
}

// A fake client at a path of the test's choosing; answers from <kind>.out, hangs with
// <kind>.hang, and records each run's kind in `calls`.
class FakeTailscale : public ::testing::Test {
 protected:
  void SetUp() override {
    // The kind is recorded before the environment check and before hanging, so calls lists runs
    // that fail or never finish too. A hanging run has two processes, a background sleep and the
    // shell waiting for it, and writes the child's id first and its own second. The final exit 0
    // is needed because the test for an output file would otherwise end the script with a failure
    // whenever there is none.
    ops_testing::write_script(dir_ / "tailscale", R"SH(
here=$(dirname "$0")
case "$*" in
  "status --json") kind=status ;;
  "debug prefs") kind=prefs ;;
  *) echo "fake tailscale: unexpected arguments: $*" >&2; exit 99 ;;
esac
echo "$kind" >> "$here/calls"
if [ "$TAILSCALE_BE_CLI" != 1 ]; then echo "TAILSCALE_BE_CLI is not 1" >&2; exit 98; fi
if [ -e "$here/$kind.hang" ]; then
  sleep 300 &
  echo $! > "$here/$kind.pids"
  echo $$ >> "$here/$kind.pids"
  wait
fi
[ -e "$here/$kind.err" ] && cat "$here/$kind.err" >&2
[ -e "$here/$kind.out" ] && cat "$here/$kind.out"
exit 0
)SH");
  }

  void answer(const std::string& kind, const std::string& out) { ops_testing::write_file(dir_ / (kind + ".out"), out); }

  // One entry for each run, in order; empty when the client was never started, since the file is
  // then absent.
  std::vector<std::string> calls() const {
    std::vector<std::string> all;
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }

  // Clears the list first, so calls() afterwards covers this query alone. The first candidate
  // never exists, which makes every query pass over it to the script.
  LocalTailscale query() {
    fs::remove(dir_ / "calls");
    TailscaleClient client{.candidates = {dir_ / "missing", dir_ / "tailscale"}, .run_limit = limit_};
    return ops_testing::run_await(query_local_tailscale(std::move(client)));
  }

  ops_testing::TempDir dir_{"tailscale"};
  // The limit for a single run, long enough for the script to answer; the test with a hanging
  // client shortens it.
  std::chrono::milliseconds limit_ = 3s;
};

// The peers are chosen for their edges: one without a DNS name, one with the suffix in the middle
// of its name, one that ends in the suffix without a dot before it, and some without addresses.
// They are not in the order expected of the result.
const char* kStatus = R"({
  "Version": "1.76.1", "BackendState": "Running",
  "Self": {"DNSName": "desk.tail1234.ts.net..", "HostName": "desk", "Online": true},
  "CurrentTailnet": {"Name": "pilots@example.org", "MagicDNSSuffix": "tail1234.ts.net", "MagicDNSEnabled": true},
  "Peer": {
    "nodekey:1": {"DNSName": "hawk-b.tail1234.ts.net.", "HostName": "hawk-b", "OS": "linux", "Online": true,
                  "TailscaleIPs": ["100.64.0.2", "fd7a:115c:a1e0::2"], "Relay": "fra"},
    "nodekey:2": {"DNSName": "a-laptop.tail1234.ts.net.", "HostName": "a-laptop", "OS": "macOS", "Online": false,
                  "TailscaleIPs": ["100.64.0.3"]},
    "nodekey:3": {"DNSName": "hawk-a.tail1234.ts.net.", "HostName": "hawk-a", "OS": "linux", "Online": true},
    "nodekey:4": {"DNSName": "", "HostName": "unnamed", "Online": true},
    "nodekey:5": {"DNSName": "shared.tail1234.ts.net.other.ts.net.", "HostName": "shared", "OS": "linux", "Online": true,
                  "TailscaleIPs": []},
    "nodekey:6": {"DNSName": "xtail1234.ts.net.", "HostName": "x", "Online": false}
  }
}
)";

TEST_F(FakeTailscale, BuildsTheRecordFromBothRuns) {
  answer("status", kStatus);
  answer("prefs", R"({"ControlURL": "https://headscale.example.org//", "WantRunning": true})");
  const auto status = query();
  // The runs follow one another: the status first, then the preferences.
  EXPECT_EQ(calls(), (std::vector<std::string>{"status", "prefs"}));
  // Online peers come first and each group is sorted by name, so hawk-a moves ahead of hawk-b and
  // a-laptop follows shared. The unnamed peer is dropped, dots and slashes at the end are
  // stripped, and a peer without addresses gets an empty ip. Neither shared nor x counts as part
  // of the tailnet.
  EXPECT_EQ(to_json(status).dump(),
            R"({"installed":true,"running":true,"name":"desk.tail1234.ts.net","tailnet":"pilots@example.org",)"
            R"("magicDnsSuffix":"tail1234.ts.net","controlUrl":"https://headscale.example.org","selfHosted":true,"peers":[)"
            R"({"hostName":"hawk-a","dnsName":"hawk-a.tail1234.ts.net","os":"linux","online":true,"ip":"","sameTailnet":true},)"
            R"({"hostName":"hawk-b","dnsName":"hawk-b.tail1234.ts.net","os":"linux","online":true,"ip":"100.64.0.2","sameTailnet":true},)"
            R"({"hostName":"shared","dnsName":"shared.tail1234.ts.net.other.ts.net","os":"linux","online":true,"ip":"","sameTailnet":false},)"
            R"({"hostName":"a-laptop","dnsName":"a-laptop.tail1234.ts.net","os":"macOS","online":false,"ip":"100.64.0.3","sameTailnet":true},)"
            R"({"hostName":"x","dnsName":"xtail1234.ts.net","os":"","online":false,"ip":"","sameTailnet":false}]})");
}

TEST_F(FakeTailscale, EachProblemShowsAsAValueOfTheRecord) {
  // What is left when the status cannot be used: a client was found, and everything else keeps its
  // default.
  const LocalTailscale installed_only{.installed = true};
  struct Case {
    std::string name;
    std::optional<std::string> status;
    std::optional<std::string> prefs;
    LocalTailscale expected;
    std::vector<std::string> runs;
  };
  // A status that cannot be read ends the query, so the preferences are not asked for; unreadable
  // preferences cost only the control address. Of the repeated members, one the reader uses makes
  // the document invalid, an unknown one is ignored, and of two peers under the same key the later
  // one, b, is kept. The state is compared with its letter case, so "running" does not count as
  // running.
  const std::vector<Case> cases = {
      {"daemon stopped: nothing on stdout", std::nullopt, "{}", installed_only, {"status"}},
      {"an error text", "failed to connect to local tailscaled\n", "{}", installed_only, {"status"}},
      {"Peer null", R"({"BackendState":"Running","Peer":null})", "{}", installed_only, {"status"}},
      {"wrong type", R"({"BackendState":1})", "{}", installed_only, {"status"}},
      {"Online not a boolean", R"({"Peer":{"k":{"DNSName":"a.","Online":"yes"}}})", "{}", installed_only, {"status"}},
      {"listed member twice", R"({"BackendState":"Running","BackendState":"Stopped"})", "{}", installed_only, {"status"}},
      {"text after the object", R"({"BackendState":"Running"} x)", "{}", installed_only, {"status"}},
      {"an array", R"(["Running"])", "{}", installed_only, {"status"}},
      {"letter case of the state", R"({"BackendState":"running"})", R"({"ControlURL":""})",
       LocalTailscale{.installed = true}, {"status", "prefs"}},
      {"no Peer, Self null, unknown members twice",
       R"({"BackendState":"Running","Self":null,"CurrentTailnet":null,"X":1,"X":2})",
       R"({"ControlURL":"https://controlplane.tailscale.com/"})",
       LocalTailscale{.installed = true, .running = true, .control_url = "https://controlplane.tailscale.com"},
       {"status", "prefs"}},
      {"hosted domain inside the path",
       R"({"BackendState":"NeedsLogin"})", R"({"ControlURL":"https://hs.example.org/tailscale.com/"})",
       LocalTailscale{.installed = true, .control_url = "https://hs.example.org/tailscale.com"}, {"status", "prefs"}},
      {"preferences unreadable", R"({"BackendState":"Running","Peer":{"a":{"DNSName":"a."},"a":{"DNSName":"b."}}})",
       R"({"ControlURL":5})",
       LocalTailscale{.installed = true, .running = true, .peers = {TailnetPeer{.dns_name = "b"}}}, {"status", "prefs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one folder, so the previous answer has to go; otherwise a case without a
    // status would print the old one.
    fs::remove(dir_ / "status.out");
    if (c.status) answer("status", *c.status);
    if (c.prefs) answer("prefs", *c.prefs);
    // The script exits with 0 even when it only prints an error, so such a case has to be
    // recognised by its empty standard output. Writing an empty text clears the message of an
    // earlier case.
    ops_testing::write_file(dir_ / "status.err", c.status ? "" : "failed to connect to local tailscaled\n");
    EXPECT_EQ(query(), c.expected);
    EXPECT_EQ(calls(), c.runs);
  }
}

TEST_F(FakeTailscale, WithoutAnyClientItIsNotInstalled) {
  // Points the search path at a folder that does not exist, so the bare name used as the last
  // resort cannot find a client installed on the machine.
  ScopedEnv path("PATH", (dir_ / "empty").string());
  TailscaleClient client{.candidates = {dir_ / "missing"}};
  EXPECT_EQ(ops_testing::run_await(query_local_tailscale(std::move(client))), LocalTailscale{});
  EXPECT_EQ(to_json(LocalTailscale{}).dump(),
            R"({"installed":false,"running":false,"name":"","tailnet":"","magicDnsSuffix":"","controlUrl":"",)"
            R"("selfHosted":false,"peers":[]})");
  // A file that is there but cannot be run counts as no client.
  ops_testing::write_file(dir_ / "not-executable", "#!/bin/sh\necho '{}'\n");
  // The path exists and is therefore chosen, but starting it fails, and the result is the same as
  // with no client at all.
  EXPECT_EQ(ops_testing::run_await(query_local_tailscale(TailscaleClient{.candidates = {dir_ / "not-executable"}})),
            LocalTailscale{});
  // Found through the search path when none of the fixed paths has it.
  ScopedEnv with_fake("PATH", dir_.path().string() + ":/usr/bin:/bin");
  answer("status", R"({"BackendState":"Running"})");
  answer("prefs", "{}");
  // With no candidates the bare name is run, and the search path leads to the script. The system
  // folders are on that path as well because the script itself calls dirname and cat.
  EXPECT_TRUE(ops_testing::run_await(query_local_tailscale(TailscaleClient{.candidates = {}})).running);
}

// Expects the two ids a hanging run wrote, the background sleep's and then the shell's. Both must
// be gone, so killing just the process that was started would not be enough.
void expect_killed(const fs::path& pid_file) {
  std::ifstream in(pid_file);
  std::vector<pid_t> pids;
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  ASSERT_EQ(pids.size(), 2u);
  // A killed process may take a moment to disappear, so this looks again every 20 ms for up to one
  // second.
  for (int i = 0; i < 50 && (process_running(pids[0]) || process_running(pids[1])); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_running(pids[0])) << "the hung client's child survived";
  EXPECT_FALSE(process_running(pids[1])) << "the hung client survived";
}

TEST_F(FakeTailscale, AHungRunIsKilledReapedAndCountsAsLate) {
  limit_ = 300ms;
  // Taken before the first run, so that children the test process already has are not mistaken for
  // clients left behind.
  const auto before = children_of(::getpid());
  answer("status", R"({"BackendState":"Running","Self":{"DNSName":"desk.ts.net."}})");
  answer("prefs", R"({"ControlURL":"https://hs.example.org"})");
  // The answer for this kind exists too, but the script hangs before printing it, so nothing of
  // the preferences arrives.
  ops_testing::write_file(dir_ / "prefs.hang", "");
  const auto started = std::chrono::steady_clock::now();
  // The late preferences leave the control address empty, while all that the status gave is kept.
  EXPECT_EQ(query(), (LocalTailscale{.installed = true, .running = true, .name = "desk.ts.net"}));
  // Far below the 300 seconds of the script's sleep, so the query cannot have waited for the
  // client to end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  expect_killed(dir_ / "prefs.pids");
  EXPECT_EQ(children_of(::getpid()), before) << "a client was left unreaped";

  // Now the first run hangs. Without a status the preferences are not asked for, although their
  // hang marker is still in place, and only the fact that a client exists remains.
  ops_testing::write_file(dir_ / "status.hang", "");
  EXPECT_EQ(query(), LocalTailscale{.installed = true});
  EXPECT_EQ(calls(), (std::vector<std::string>{"status"}));
  expect_killed(dir_ / "status.pids");
  EXPECT_EQ(children_of(::getpid()), before);
}

}  // namespace
