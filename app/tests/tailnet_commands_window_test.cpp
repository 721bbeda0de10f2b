// The connectivity commands through the real command host of a running application (its run
// time, its blocking pool, its dispatcher), under a private X server: fake nmcli and tailscale
// first on PATH, a fake Headscale server and the real Tang server on 127.0.0.1.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "context/app_context.hpp"
#include "platform_testing/loopback_server.hpp"
#include "platform_testing/script_file.hpp"
#include "platform_testing/tang_server.hpp"
#include "platform_testing/temp_dir.hpp"
#include "platform_webview/builder.hpp"
#include "support/private_display.hpp"
#include "platform_webview/plugins/process.hpp"
#include "startup/startup.hpp"

namespace fs = std::filesystem;
namespace wv = platform::webview;
using namespace velmora_flasher;

namespace {

// Seven connectivity commands are started together in one running application, and their answers
// are compared with values that the fake tools and loopback servers fix in advance. The test first
// puts the scripts on PATH and starts the servers, then hands the calls to call_in_app, which
// blocks in the application's event loop. The responders fill one map under one mutex, and the
// last answer ends the loop. Names in a batch must differ, because the map is keyed by name.
struct Call {
  std::string name;
  nlohmann::json args;
};

// Runs the calls through the application's own command handler, all at once, and gives each
// call's answer by name once every one has answered.
std::map<std::string, platform::Result<nlohmann::ordered_json>> call_in_app(const std::vector<Call>& calls) {
  // Map and mutex are shared with the responders rather than held on the stack: after the watchdog
  // ends the loop, a command may still be running and answer once this function has returned.
  auto answers = std::make_shared<std::map<std::string, platform::Result<nlohmann::ordered_json>>>();
  auto lock = std::make_shared<std::mutex>();
  startup::use_runtime_blocking_pool();
  wv::Builder builder;
  builder.invoke_handler(startup::invoke_handler);
  builder.setup([&](wv::App& app) -> platform::Status {
    const auto handle = app.handle();
    // Without this timer one lost answer would keep run() going forever. GLib takes a plain
    // function pointer, so the lambda captures nothing and gets the application's own handle as
    // its argument; the local copy is gone once setup returns.
    g_timeout_add_seconds(40, [](gpointer h) -> gboolean {
      ADD_FAILURE() << "the commands did not all answer in time";
      static_cast<wv::AppHandle*>(h)->exit(99);
      return G_SOURCE_REMOVE;
    }, const_cast<wv::AppHandle*>(&app.handle()));
    handle.run_on_main([handle, calls, answers, lock] {
      for (const auto& call : calls) {
        wv::CommandCall command{
            .name = call.name,
            .args = call.args,
            .window = "main",
            .responder = wv::Responder(call.name, [handle, name = call.name, answers, lock, total = calls.size()](
                                                      platform::Result<nlohmann::ordered_json> answer) {
              std::lock_guard guard(*lock);
              // Answers can arrive on different threads, hence the lock. emplace keeps the first
              // answer for a name, so with seven calls the seventh distinct name ends the
              // application; a repeated name would leave the size at six and only the watchdog
              // would stop the run.
              answers->emplace(name, std::move(answer));
              if (answers->size() == total) handle.exit(0);
            }),
        };
        // The mutex is not held here, so a command that answers before the handler returns can
        // still take it in its responder.
        EXPECT_TRUE(startup::invoke_handler(handle, command)) << call.name;
      }
    });
    return {};
  });
  auto context = context::generate_context(wv::AssetSet{});
  auto app = std::move(builder).build(std::move(context));
  EXPECT_TRUE(app) << app.error();
  // The empty map makes the caller's size check fail, which stops the test there.
  if (!app) return {};
  // Blocks until exit() is called: 0 comes from the last responder, 99 from the watchdog.
  EXPECT_EQ(app->run(), 0);
  std::lock_guard guard(*lock);
  return *answers;
}

TEST(TailnetCommandsInTheApp, AnswerFromTheirToolsAndServers) {
  velmora_flasher::testing::ensure_display();
  platform::testing::TempDir dir("tailnet-app");
  fs::create_directory(dir / "bin");
  // The script matches the whole argument line, and an unforeseen one exits with 99, so a changed
  // nmcli call shows up as a failed command. The UUID printed by "connection add" must come back
  // in "connection up", with or without "--wait 30", and the password must arrive on standard
  // input, not among the arguments.
  platform::testing::write_script(dir / "bin" / "nmcli", R"SH(
case "$*" in
  "-t -f ACTIVE,SIGNAL,SSID device wifi") printf 'yes:70:Home\n' ; printf 'no:80:velmora-hawk\n' ;;
  "-t -f NAME,TYPE connection show") printf 'Home:802-11-wireless\n' ;;
  "-t -f NAME,TYPE connection show --active") printf 'Home:802-11-wireless\n' ;;
  "connection add type wifi con-name "*" ssid velmora-hawk wifi-sec.key-mgmt wpa-psk connection.autoconnect no")
    echo "Connection 'x' (7d1e4c55-0b7e-4d1c-9f3a-3c1f7a2b9e10) successfully added." ;;
  "--wait 30 connection up uuid 7d1e4c55-0b7e-4d1c-9f3a-3c1f7a2b9e10 passwd-file /dev/stdin" | \
  "connection up uuid 7d1e4c55-0b7e-4d1c-9f3a-3c1f7a2b9e10 passwd-file /dev/stdin")
    [ "$(cat /dev/stdin)" = "802-11-wireless-security.psk:hawk-pass" ] || { echo "Error: Secrets were required" >&2; exit 4; } ;;
  "connection delete velmora-flasher-test") ;;
  "connection up Home") ;;
  *) echo "unexpected: $*" >&2; exit 99 ;;
esac
)SH");
  // Exits with 98 unless TAILSCALE_BE_CLI is 1, so a good answer also shows that the command sets
  // that variable.
  platform::testing::write_script(dir / "bin" / "tailscale", R"SH(
[ "$TAILSCALE_BE_CLI" = 1 ] || exit 98
case "$*" in
  "status --json") echo '{"BackendState":"Running","Self":{"DNSName":"desk.ts.net."},"CurrentTailnet":{"Name":"t","MagicDNSSuffix":"ts.net"},"Peer":{"k":{"DNSName":"hawk.ts.net.","HostName":"hawk","OS":"linux","Online":true,"TailscaleIPs":["100.64.0.9"]}}}' ;;
  "debug prefs") echo '{"ControlURL":"https://hs.example.org/"}' ;;
esac
)SH");
  // The old PATH stays behind the fakes because the scripts themselves need tools such as cat. The
  // environment is changed before the application starts its threads, since setenv must not race
  // with readers.
  setenv("PATH", ((dir / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  setenv("LANG", "en_GB.UTF-8", 1);

  platform::testing::LoopbackServer headscale;
  headscale->Get("/api/v1/user", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer hskey-api-app") res.status = 401;
    res.set_content(R"({"users":[{"id":"5","name":"alice"}]})", "application/json");
  });
  // Accepts only the user id "5", while the command is given the name "alice": the id has to be
  // looked up through /api/v1/user first. The key is passed with blanks around it, so the header
  // matches only after trimming.
  headscale->Post("/api/v1/preauthkey", [](const httplib::Request& req, httplib::Response& res) {
    const bool right = req.get_header_value("Authorization") == "Bearer hskey-api-app" &&
                       req.body.find(R"("user":"5")") != std::string::npos;
    res.status = right ? 200 : 400;
    res.set_content(R"({"preAuthKey":{"key":"hs-preauth-app"}})", "application/json");
  });
  headscale.start();

  // The real Tang server where it is installed, else a stand-in with the same shape.
  std::unique_ptr<platform::testing::TangServer> tang;
  // Declared outside the branch, like the pointer above, so that whichever server is used lives
  // until the calls have finished.
  platform::testing::LoopbackServer tang_stand_in;
  std::string tang_url;
  if (!platform::testing::TangServer::unavailable()) {
    tang = std::make_unique<platform::testing::TangServer>();
    tang_url = tang->url();
  } else {
    tang_stand_in->Get("/adv", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"payload":"e30","signature":"c2ln"})", "application/jose+json");
    });
    tang_stand_in.start();
    tang_url = tang_stand_in.url("");
  }

  // With a real installation in one of these places the content of local_tailscale is not
  // compared, though the call is still made and counted.
  const bool real_tailscale_present =
      fs::exists("/usr/bin/tailscale") || fs::exists("/usr/local/bin/tailscale") || fs::exists("/snap/bin/tailscale");
  auto answers = call_in_app({
      {"list_wifi_networks", nlohmann::json::object()},
      {"test_wifi", {{"ssid", "velmora-hawk"}, {"password", "hawk-pass"}}},
      {"join_wifi", {{"ssid", "velmora-hawk"}, {"password", "hawk-pass"}}},
      {"local_tailscale", nlohmann::json::object()},
      {"mint_auth_key", {{"controlServer", headscale.url("/")}, {"apiKey", " hskey-api-app "}, {"user", "alice"}}},
      {"headscale_users", {{"controlServer", headscale.url("")}, {"apiKey", "hskey-api-app"}}},
      {"fetch_tang_adv", {{"url", tang_url}}},
  });
  // Must come before the lookups below, because at() throws for a missing name.
  ASSERT_EQ(answers.size(), 7u);
  // A failed answer is reported with its error and read as null, so the comparison that follows
  // fails instead of touching an absent value.
  auto value = [&](const std::string& name) -> nlohmann::ordered_json {
    const auto& answer = answers.at(name);
    EXPECT_TRUE(answer) << name << ": " << answer.error();
    return answer ? *answer : nlohmann::ordered_json();
  };
  // Comparing the dumped text checks key order too. The nearby networks come strongest first:
  // velmora-hawk at 80, then Home at 70. The country is taken from LANG.
  EXPECT_EQ(value("list_wifi_networks").dump(),
            R"({"current":"Home","nearby":["velmora-hawk","Home"],"known":["Home"],"country":"GB"})");
  EXPECT_EQ(value("test_wifi"), "Joined velmora-hawk, then switched back to Home.");
  EXPECT_EQ(value("join_wifi"), nullptr);
  if (!real_tailscale_present) {
    // The final dot of the DNS names and the final slash of the control URL are gone from the
    // answer.
    EXPECT_EQ(value("local_tailscale").dump(),
              R"({"installed":true,"running":true,"name":"desk.ts.net","tailnet":"t","magicDnsSuffix":"ts.net",)"
              R"("controlUrl":"https://hs.example.org","selfHosted":true,"peers":[{"hostName":"hawk",)"
              R"("dnsName":"hawk.ts.net","os":"linux","online":true,"ip":"100.64.0.9","sameTailnet":true}]})");
  }
  EXPECT_EQ(value("mint_auth_key"), "hs-preauth-app");
  EXPECT_EQ(value("headscale_users"), nlohmann::ordered_json::array({"alice"}));
  const auto adv = value("fetch_tang_adv");
  ASSERT_TRUE(adv.is_string());
  EXPECT_TRUE(nlohmann::json::parse(adv.get<std::string>()).contains("payload")) << adv;
}

}  // namespace
