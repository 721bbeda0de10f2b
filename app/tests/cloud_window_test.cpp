// The cloud commands as a real WebKit page calls them, under a private X server: the page goes
// through the application's own command handler and host, the commands run on the window
// layer's run time, and a stand-in Velmora Cloud on 127.0.0.1 answers and checks each request.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cloud/cloud_state.hpp"
#include "platform_testing/scripted_server.hpp"
#include "platform_webview/webview.hpp"
#include "startup/startup.hpp"
#include "support/window_child.hpp"

namespace velmora_flasher {
namespace {
using namespace platform::webview;

// Each step's reply as the page received it (JSON.stringify keeps the order of the keys).
const std::string kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const ipc = window.__VELMORA_IPC__;
async function step(name, args) {
  try { return JSON.stringify(await ipc.invoke(name, args || {})); } catch (e) { return "error: " + String(e); }
}
(async () => {
  const out = [];
  out.push(await step("cloud_list_cards"));
  const start = await step("cloud_sign_in_start");
  out.push(start);
  let token = "";
  try { token = JSON.parse(start).token; } catch (e) {}
  out.push(await step("cloud_sign_in_poll", { token }));
  out.push(await step("cloud_sign_in_poll", { token }));
  out.push(await step("cloud_account"));
  out.push(await step("cloud_list_cards"));
  out.push(await step("cloud_create_keyset", { label: "hawk" }));
  out.push(await step("cloud_mark_lost", { id: "k 1" }));
  out.push(await step("cloud_provision_device", { deviceName: "hawk" }));
  out.push(await step("cloud_sign_out"));
  out.push(await step("cloud_account"));
  out.push(await step("cloud_provision_device", { deviceName: "hawk" }));
  await ipc.invoke("report", { steps: out });
})();
</script></body></html>)HTML";

// Runs in the child process that the test below starts. It opens a window on kPage, whose script
// calls the cloud commands one after another and ends with a `report` call that carries the
// replies. The parent then reads them as the child's results.
int run_window_session() {
  auto page = testing::single_page_context("Cloud Test", "test.velmora.cloud", kPage);
  Context& context = page.context;

  nlohmann::json report;
  Builder builder;
  // The state starts without a session, which is why the page's first cloud_list_cards is refused
  // as signed out.
  builder.manage(std::make_shared<cloud::CloudState>());
  builder.invoke_handler([&](const AppHandle& app, CommandCall& call) {
    // `report` belongs to the test and not to the application, so it is taken out first; other
    // calls fall through to the application's handler.
    if (testing::take_report(app, call, report)) return true;
    return startup::invoke_handler(app, call);
  });
  const int code = testing::build_and_run(std::move(builder), std::move(context), 60);
  testing::write_window_results("VELMORA_CLOUD", report);
  return code;
}

TEST(CloudWindow, EveryCloudCommandAnswersThePageFromARealExchange) {
  // This body runs in the child as well. There it has to end the process at this line, before it
  // sets up a second scripted server and starts a child of its own.
  if (testing::in_window_child("VELMORA_CLOUD")) std::exit(run_window_session());
  platform::testing::ScriptedServer cloud;
  // One reply for each request, in the order of the page's steps that reach the network: start,
  // poll, poll, list, create, mark lost, provision. Steps answered locally must have no entry
  // here, or the later replies would shift.
  cloud.reply(200, R"({"auth_url":"https://login.example/s-7","token":"s-7"})");
  cloud.reply(202, "");
  cloud.reply(200, R"({"user":{"email":"ops@example.com"},"session_token":"bearer-in-window"})");
  // lost_at and last_unlock_at are absent here, and the page must get them as null rather than
  // find them missing.
  cloud.reply(200, R"([{"label":"old","id":"k0","created_at":"2026-11-01","last_unlock_ip":"203.0.113.9"}])");
  cloud.reply(201, R"({"advertisement":{"signature":"s","payload":"p"},"url":"https://tang.example/v1/tang/k1","id":"k1"})");
  cloud.reply(204, "");
  cloud.reply(200, R"({"provision_token":"prov-9"})");

  // The address is passed with a trailing slash, while the expected issuer has none and the
  // request paths start with a single one, so the application has to drop it.
  const auto child = testing::run_window_child("VELMORA_CLOUD", "CloudWindow.*", std::chrono::seconds(90),
                                               {{"VELMORA_API_URL", cloud.url() + "/"}});
  const auto& r = child.results;
  ASSERT_TRUE(testing::child_finished(child));

  const std::string signed_out = "error: Signed out of Velmora Cloud — sign in again.";
  // One entry for each step in kPage, as text: a string reply keeps its quotes, a null reply is
  // the word null, and a failure starts with the "error: " that step() adds.
  const nlohmann::json expected = {
      signed_out,
      R"({"token":"s-7","authUrl":"https://login.example/s-7"})",
      R"({"status":"pending"})",
      R"({"status":"signedIn","email":"ops@example.com"})",
      R"("ops@example.com")",
      R"([{"id":"k0","label":"old","createdAt":"2026-11-01","lostAt":null,"lastUnlockAt":null,"lastUnlockIp":"203.0.113.9"}])",
      R"({"id":"k1","url":"https://tang.example/v1/tang/k1","advertisement":{"payload":"p","signature":"s"}})",
      "null",
      R"({"issuer":")" + cloud.url() + R"(","token":"prov-9"})",
      "null",
      "null",
      signed_out,
  };
  EXPECT_EQ(r["steps"], expected);
  EXPECT_EQ(r.dump().find("bearer-in-window"), std::string::npos) << "the bearer token never reaches the page";

  struct Seen {
    std::string line;
    std::optional<std::string> authorization;
    std::string body;
  };
  const std::string bearer = "Bearer bearer-in-window";
  // The three sign-in requests carry no Authorization; the token from the third reply is the
  // bearer of the four that follow. The id "k 1" has to be percent-encoded in the path, as k%201.
  const Seen wanted[] = {
      {"POST /v1/oauth2/user/sessions", std::nullopt, R"({"platform":"desktop"})"},
      {"GET /v1/oauth2/user/sessions/poll/s-7", std::nullopt, ""},
      {"GET /v1/oauth2/user/sessions/poll/s-7", std::nullopt, ""},
      {"GET /v1/me/tang/keysets", bearer, ""},
      {"POST /v1/me/tang/keysets", bearer, R"({"label":"hawk"})"},
      {"POST /v1/me/tang/keysets/k%201/lost", bearer, ""},
      {"POST /v1/oauth2/device/provision", bearer, R"({"device_name":"hawk"})"},
  };
  const auto seen = cloud.requests();
  // Has to stop on a wrong count, since the loop indexes `wanted` by position. Twelve steps give
  // seven requests: two refusals, two cloud_account calls and the sign-out stay local.
  ASSERT_EQ(seen.size(), std::size(wanted)) << "nothing is sent while signed out";
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method + " " + seen[i].target, wanted[i].line);
    EXPECT_EQ(seen[i].header("Authorization"), wanted[i].authorization) << wanted[i].line;
    EXPECT_EQ(seen[i].body, wanted[i].body) << wanted[i].line;
  }
}

}  // namespace
}  // namespace velmora_flasher
