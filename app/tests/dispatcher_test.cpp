// The command dispatcher: the 44 names, where each runs, argument decoding by kind with the
// first failure in argument order, unknown names, and one answer per call.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "dispatcher/command_table.hpp"
#include "flasher_ops/flash/flasher_state.hpp"
#include "dispatcher/dispatch_command.hpp"
#include "support/fake_command_host.hpp"

namespace velmora_flasher::dispatcher {
namespace {
using testing::call_command;
using testing::FakeCommandHost;

// How an argument is read. The kind selects the valid sample, the wrong samples and whether the
// key may be left out, so a new kind needs an entry in each of the helpers below.
enum class Kind { text, optional_text, boolean, u64, any, object, text_list, optional_record, init_format };

struct Arg {
  const char* key;
  Kind kind;
};

struct Row {
  const char* name;
  // True when the command answers on the main thread before dispatch returns, false when it gets a
  // task of its own.
  bool main;
  // Kept in the order in which the command reads its arguments, because the first entry is the one
  // expected in the error when several are wrong.
  std::vector<Arg> args;
};

// The command table as the front end relies on it.
const std::vector<Row>& expected_table() {
  using enum Kind;
  // Built once on the first call and kept for the whole run, so references to rows stay valid.
  // Keys are spelled as in the JSON, for example deviceName, since they appear unchanged in the
  // error texts.
  static const std::vector<Row> rows = {
      {"allow_wifi_names", true, {}},
      {"backup_device", false, {{"url", text}}},
      {"cancel_flash", false, {}},
      {"cloud_account", true, {}},
      {"cloud_create_keyset", false, {{"label", text}}},
      {"cloud_list_cards", false, {}},
      {"cloud_mark_lost", false, {{"id", text}}},
      {"cloud_provision_device", false, {{"deviceName", text}}},
      {"cloud_sign_in_poll", false, {{"token", text}}},
      {"cloud_sign_in_start", false, {}},
      {"cloud_sign_out", true, {}},
      {"debug_reply", true, {{"id", u64}, {"result", any}}},
      {"delete_backup", true, {{"id", text}}},
      {"detect_ssh_keys", true, {}},
      {"download_image", false, {{"jobId", text}, {"downloadUrl", text}, {"checksumUrl", text}}},
      {"fetch_tang_adv", false, {{"url", text}}},
      {"flash_image",
       false,
       {{"jobId", text},
        {"imagePath", text},
        {"targetDisk", text},
        {"wifi", optional_record},
        {"hostname", optional_text},
        {"tailscale", optional_record},
        {"access", optional_record},
        {"encryption", optional_record},
        {"fightMode", boolean},
        {"restore", optional_record},
        {"cloudEnroll", optional_record},
        {"initFormat", init_format}}},
      {"headscale_users", false, {{"controlServer", text}, {"apiKey", text}}},
      {"identify_public_key", true, {{"key", text}}},
      {"join_wifi", false, {{"ssid", text}, {"password", text}}},
      {"list_backups", true, {}},
      {"list_block_devices", false, {}},
      {"list_boards", true, {}},
      {"list_releases", false, {{"channel", optional_text}, {"board", optional_text}}},
      {"list_running_boards", false, {}},
      {"list_wifi_networks", false, {}},
      {"local_tailscale", false, {}},
      {"mint_auth_key", false, {{"controlServer", text}, {"apiKey", text}, {"user", text}}},
      {"open_device_window", false, {{"url", text}, {"title", text}}},
      {"prepare_image", false, {{"imagePath", text}}},
      {"prepare_velmorad", false, {{"image", text}}},
      {"probe_device", false, {{"url", text}}},
      {"probe_devices", false, {{"urls", text_list}}},
      {"read_public_key", true, {{"path", text}}},
      {"read_settings", true, {}},
      {"reveal_event_log", true, {}},
      {"save_recovery_file", false, {{"defaultName", text}, {"contents", text}}},
      {"set_background_backups", true, {{"on", boolean}}},
      {"set_device_control_server", false, {{"url", text}, {"controlServer", text}}},
      {"tailscale_login", false, {{"url", text}}},
      {"tailscale_status", false, {{"url", text}}},
      {"test_wifi", false, {{"ssid", text}, {"password", text}}},
      {"track", true, {{"event", text}, {"props", any}}},
      {"update_settings", true, {{"patch", object}}},
  };
  return rows;
}

// Gives a value that the reader of this kind accepts. The tests spoil one argument at a time, so
// the others must decode without an error.
nlohmann::json valid_value(Kind kind) {
  switch (kind) {
    case Kind::text: return "x";
    case Kind::optional_text: return "x";
    case Kind::boolean: return false;
    case Kind::u64: return 7;
    // The double braces make an object with one key, {"a":1}. The single pair in the text_list
    // case makes an array of two strings instead.
    case Kind::any: return {{"a", 1}};
    case Kind::object: return nlohmann::json::object();
    case Kind::text_list: return {"a", "b"};
    // Null stands for a record that was not given, so flash_image can be called with its records
    // left unset.
    case Kind::optional_record: return nullptr;
    case Kind::init_format: return "first-run";
  }
  return nullptr;
}

// A wrong value with the start of the cause that must follow the argument prefix. Comparing the
// start leaves the rest of the wording free.
struct Bad {
  nlohmann::json value;
  const char* cause_prefix;
};

// Values of the wrong kind, each with the start of the reader's description.
std::vector<Bad> bad_values(Kind kind) {
  switch (kind) {
    case Kind::text: return {{5, "invalid type: integer `5`, expected a string"}, {nullptr, "invalid type: null"}};
    case Kind::optional_text: return {{5, "invalid type: integer `5`"}, {true, "invalid type: boolean"}};
    // The text "true" must not be turned into a boolean, and null does not count as false.
    case Kind::boolean: return {{"true", "invalid type: string \"true\""}, {nullptr, "invalid type: null"}};
    case Kind::u64:
      // A negative integer has the right type but lies out of range, hence "invalid value" here
      // and "invalid type" for the other samples.
      return {{-1, "invalid value: integer `-1`"},
              {1.5, "invalid type"},
              {nlohmann::json::parse("1e3"), "invalid type"},
              {"7", "invalid type: string"}};
    // Any JSON value fits this kind, so it can fail in one way, by being left out. The empty list
    // makes the callers skip the wrong-value cases.
    case Kind::any: return {};
    case Kind::object: return {{nlohmann::json::array(), "invalid type"}, {"{}", "invalid type: string"}};
    case Kind::text_list:
      // The second sample is the array ["a",1]: the list itself has the right type, and the cause
      // must name the integer item inside it.
      return {{"a", "invalid type: string"}, {{"a", 1}, "invalid type: integer"}, {{nullptr}, "invalid type: null"}};
    case Kind::optional_record: return {{"x", "invalid type: string \"x\""}, {5, "invalid type: integer"}};
    case Kind::init_format:
      // Near misses of "first-run": an underscore in place of the hyphen and a change of case are
      // refused, so variants are matched by exact spelling.
      return {{"cloud_init", "unknown variant `cloud_init`"}, {"First-Run", "unknown variant"}, {nullptr, "invalid type"}};
  }
  return {};
}

// A key of these kinds may be absent without an error. An init_format key is not among them and
// must be present.
bool may_be_missing(Kind kind) {
  return kind == Kind::optional_text || kind == Kind::optional_record;
}

nlohmann::json valid_args(const Row& row) {
  // Starts as an empty object, since a default json value is null. A command without arguments
  // therefore gets {} rather than null.
  nlohmann::json args = nlohmann::json::object();
  for (const Arg& arg : row.args) args[arg.key] = valid_value(arg.kind);
  return args;
}

// Builds the common start of decode errors. For the key url of probe_device it gives "invalid args
// `url` for command `probe_device`: ", and the cause follows directly.
std::string invalid_args_prefix(const char* key, const char* name) {
  return std::string("invalid args `") + key + "` for command `" + name + "`: ";
}

// Checks the table in both directions: each expected row is looked up with its place, then the
// sets of names are compared so that an extra command is noticed too.
TEST(CommandTable, HoldsExactlyTheFortyFourNamesWithWhereTheyRun) {
  std::set<std::string> expected;
  for (const Row& row : expected_table()) {
    expected.insert(row.name);
    const Command* command = find_command(command_table(), row.name);
    // Stops the test on an unknown name, because the next line dereferences the pointer.
    ASSERT_NE(command, nullptr) << row.name;
    EXPECT_EQ(command->runs, row.main ? Runs::main_thread : Runs::task) << row.name;
  }
  std::set<std::string> actual;
  for (const Command& command : command_table()) actual.insert(std::string(command.name));
  EXPECT_EQ(actual, expected);
  // The set above would merge a name listed twice, so the size of the table itself is checked as
  // well.
  EXPECT_EQ(command_table().size(), 44u);
  std::size_t main_thread = 0;
  for (const Command& command : command_table()) main_thread += command.runs == Runs::main_thread;
  // With 44 commands in the table, 15 here leaves 29 that run in a task. Moving a command between
  // the two changes this count along with its row.
  EXPECT_EQ(main_thread, 15u);
}

// Every failure of every argument of every command, through the real dispatcher: answered once,
// on the main thread or in the command's task, with the argument's key and the right cause.
TEST(CommandTable, DecodeFailuresPerKindAreAnsweredOnceWhereTheCommandRuns) {
  auto host = std::make_shared<FakeCommandHost>();
  for (const Row& row : expected_table()) {
    for (const Arg& arg : row.args) {
      // One entry per way the argument can fail. For debug_reply, id gives five calls, one with
      // the key left out and four wrong values, while result gives a single call, without the key.
      std::vector<std::pair<nlohmann::json, std::string>> calls;  // args, expected message prefix
      if (!may_be_missing(arg.kind)) {
        nlohmann::json args = valid_args(row);
        // The remaining arguments stay valid, so the error can come from this key alone.
        args.erase(arg.key);
        calls.emplace_back(args, invalid_args_prefix(arg.key, row.name) + "command " + row.name +
                                     " missing required key " + arg.key);
      }
      for (const Bad& bad : bad_values(arg.kind)) {
        nlohmann::json args = valid_args(row);
        args[arg.key] = bad.value;
        calls.emplace_back(args, invalid_args_prefix(arg.key, row.name) + bad.cause_prefix);
      }
      for (const auto& [args, prefix] : calls) {
        auto record = call_command(host, row.name, args);
        SCOPED_TRACE(std::string(row.name) + " " + args.dump());
        EXPECT_TRUE(record.handled);
        // A main-thread command has answered by the time dispatch returns. A task command has not,
        // and its answer arrives when the spawned task is run, even though the failure is a plain
        // decode error.
        EXPECT_EQ(record.answered_on_return, row.main);
        EXPECT_EQ(record.spawned, row.main ? 0u : 1u);
        // The count is asserted before the element is read. It also catches a command that answers
        // the failure and then goes on to answer a second time.
        ASSERT_EQ(record.answers.size(), 1u);
        ASSERT_FALSE(record.answers[0]);
        // A search that may match at position 0 alone is a starts-with test. On failure the full
        // message is printed.
        EXPECT_EQ(record.answers[0].error().rfind(prefix, 0), 0u) << record.answers[0].error();
      }
    }
  }
}

// Spoils the arguments of a command together and expects one answer, naming the first. For
// debug_reply, id is -1 and result is absent, and the error must be about id.
TEST(CommandTable, OnlyTheFirstFailingArgumentIsReported) {
  auto host = std::make_shared<FakeCommandHost>();
  for (const Row& row : expected_table()) {
    // With a single argument there is no order to check, and its failures are covered by the test
    // above.
    if (row.args.size() < 2) continue;
    nlohmann::json args = nlohmann::json::object();
    for (const Arg& arg : row.args) {
      auto bad = bad_values(arg.kind);
      if (!bad.empty()) args[arg.key] = bad.front().value;  // `any` arguments are left missing
    }
    auto record = call_command(host, row.name, args);
    ASSERT_EQ(record.answers.size(), 1u) << row.name;
    ASSERT_FALSE(record.answers[0]) << row.name;
    // The row's front entry must be the one named. Reordering the reads in a command, or the
    // entries in its row, breaks this even when both still hold the same keys.
    EXPECT_EQ(record.answers[0].error().rfind(invalid_args_prefix(row.args.front().key, row.name), 0), 0u)
        << record.answers[0].error();
  }
}

// Names are matched exactly: case, surrounding spaces, hyphens, a shortened name, an added letter,
// the empty name and a trailing newline each make a different name.
TEST(CommandTable, OtherSpellingsAreUnknownAndNothingRuns) {
  auto host = std::make_shared<FakeCommandHost>();
  for (const char* name : {"Flash_image", "FLASH_IMAGE", "flash_image ", " flash_image", "flash-image", "flash",
                           "read_settingss", "", "update_settings\n"}) {
    auto record = call_command(host, name, nlohmann::json::object());
    // An unknown name is reported through the return value, and the responder is left unused, so
    // the caller of the dispatcher still has the answer to give.
    EXPECT_FALSE(record.handled) << '"' << name << '"';
    EXPECT_EQ(record.spawned, 0u) << name;
    EXPECT_TRUE(record.answers.empty()) << name;
  }
}

// The dispatcher's own mechanics over a table of bodies whose effects the test sees.
int body_runs = 0;
// Counts itself before it reads n, so a call refused for a bad argument is counted too. The decode
// error is returned from the body, which shows that arguments are read inside the body and not
// ahead of it.
Reply quick_body(const CommandHost&, const CommandArgs& args) {
  ++body_runs;
  auto n = args.unsigned64("n");
  if (!n) return std::unexpected(n.error());
  return nlohmann::json{{"n", *n}};
}
// Returns an error of its own. Its text must reach the answer unchanged, with no prefix added by
// the dispatcher.
Reply failing_body(const CommandHost&, const CommandArgs&) {
  ++body_runs;
  return platform::fail("Couldn't reach drone.local — check the drone is powered on");
}
// Throws instead of returning, so the dispatcher has to turn the exception into the one answer of
// the call.
Reply throwing_body(const CommandHost&, const CommandArgs&) {
  ++body_runs;
  throw std::runtime_error("boom");
}
// Takes the host as a shared pointer and the arguments by value, because the coroutine is
// suspended and resumed after its caller has moved on. References to the caller's objects could be
// dangling by then.
asio::awaitable<Reply> waiting_body(std::shared_ptr<const CommandHost>, nlohmann::json args) {
  ++body_runs;
  // Gives the worker back once, as a body waiting for a process or the network does.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  // Thrown after the suspension, so the exception leaves a resumed coroutine and not the call that
  // started it.
  if (args.contains("boom")) throw std::runtime_error("boom");
  co_return CommandArgs("waits", args).text("word");
}
// Covers both places and both forms of body. The throwing body is listed twice to run it on the
// main thread and in a task; waits has no plain body and gives a coroutine in the next field.
constexpr Command fake_table[] = {
    {"quick", Runs::main_thread, quick_body},
    {"slow", Runs::task, failing_body},
    {"throws", Runs::task, throwing_body},
    {"throws_here", Runs::main_thread, throwing_body},
    {"waits", Runs::task, nullptr, waiting_body},
};

TEST(Dispatcher, RunsBodiesWhereTheTableSaysAndAnswersEachCallOnce) {
  auto host = std::make_shared<FakeCommandHost>();
  // The counter is global to this file, so it is reset before the calls are counted.
  body_runs = 0;

  // The key extra is not read by the body and must be ignored rather than refused.
  auto quick = call_command(host, "quick", {{"n", 3}, {"extra", "ignored"}}, fake_table);
  EXPECT_TRUE(quick.answered_on_return);
  EXPECT_EQ(quick.spawned, 0u);
  ASSERT_EQ(quick.answers.size(), 1u);
  EXPECT_EQ(*quick.answers[0], (nlohmann::json{{"n", 3}}));

  // -3 is an integer but not an unsigned one, so the body returns the reader's error, which
  // arrives with the key and the command name.
  auto refused = call_command(host, "quick", {{"n", -3}}, fake_table);
  ASSERT_EQ(refused.answers.size(), 1u);
  EXPECT_EQ(refused.answers[0].error().rfind("invalid args `n` for command `quick`: invalid value", 0), 0u);

  auto slow = call_command(host, "slow", nlohmann::json::object(), fake_table);
  EXPECT_FALSE(slow.answered_on_return);
  EXPECT_EQ(slow.spawned, 1u);
  ASSERT_EQ(slow.answers.size(), 1u);
  EXPECT_EQ(slow.answers[0].error(), "Couldn't reach drone.local — check the drone is powered on");

  // The same message is expected from both places: the command name and the exception's text, as
  // in "Command throws failed: boom".
  for (const char* name : {"throws", "throws_here"}) {
    auto thrown = call_command(host, name, nlohmann::json::object(), fake_table);
    ASSERT_EQ(thrown.answers.size(), 1u) << name;
    EXPECT_EQ(thrown.answers[0].error(), std::string("Command ") + name + " failed: boom");
  }
  // Two calls of quick, including the refused one, one of slow and one for each throwing row make
  // five. The waits calls come after this check.
  EXPECT_EQ(body_runs, 5);

  auto waited = call_command(host, "waits", {{"word", "done"}}, fake_table);
  EXPECT_FALSE(waited.answered_on_return);
  EXPECT_EQ(waited.spawned, 1u);
  ASSERT_EQ(waited.answers.size(), 1u);
  EXPECT_EQ(*waited.answers[0], "done");
  // The decode error is produced after the suspension and must still arrive as the single answer.
  auto waited_badly = call_command(host, "waits", {{"word", 1}}, fake_table);
  ASSERT_EQ(waited_badly.answers.size(), 1u);
  EXPECT_EQ(waited_badly.answers[0].error().rfind("invalid args `word` for command `waits`: invalid type", 0), 0u);
  // The word key is absent as well, but the body throws before it reads it, so the exception is
  // what gets reported.
  auto waited_and_threw = call_command(host, "waits", {{"boom", true}}, fake_table);
  ASSERT_EQ(waited_and_threw.answers.size(), 1u);
  EXPECT_EQ(waited_and_threw.answers[0].error(), "Command waits failed: boom");

  // Two calls in quick succession both get a task; nothing refuses the second.
  auto answers = std::make_shared<int>(0);
  // Dispatches directly instead of through call_command, so that both tasks can be seen waiting
  // before either has run.
  for (int i = 0; i < 2; ++i) {
    platform::webview::CommandCall call{.name = "slow", .args = nlohmann::json::object(), .window = "main",
                                        .responder = platform::webview::Responder(
                                            "slow", [answers](auto) { ++*answers; })};
    // True means that the name was found. It says nothing about the outcome, since this body fails
    // once it runs.
    EXPECT_TRUE(dispatch_command(host, call, fake_table));
  }
  EXPECT_EQ(host->queued(), 2u);
  // Nothing may be answered while the tasks are queued. Running them then brings the count to
  // exactly one answer per call.
  EXPECT_EQ(*answers, 0);
  host->run_tasks();
  EXPECT_EQ(*answers, 2);
}

TEST(ShellCommands, SettingsCommandsReadAndPatchTheStore) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal. Afterwards it holds the real path, which the clean-up at the end uses.
  char pattern[] = "/tmp/velmora-dispatch-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  // A subdirectory that is not created here, so the first patch starts with no stored settings.
  const std::filesystem::path dir = std::filesystem::path(pattern) / "one.velmora.flasher";
  auto host = std::make_shared<FakeCommandHost>(dir);

  // The unknown key patch2 beside the patch is ignored. The answer is the full settings record
  // with its 26 keys, not just the changed one.
  auto patched = call_command(host, "update_settings", {{"patch", {{"board", "rpi"}}}, {"patch2", 1}});
  ASSERT_EQ(patched.answers.size(), 1u);
  ASSERT_TRUE(patched.answers[0]) << patched.answers[0].error();
  EXPECT_EQ((*patched.answers[0])["board"], "rpi");
  EXPECT_EQ(patched.answers[0]->size(), 26u);

  // The extra pair of braces makes the patch an array holding one object. It must be refused while
  // decoding, before the store is touched, which the read below confirms by still giving "rpi".
  auto as_array = call_command(host, "update_settings", {{"patch", {{{"board", "rock-5b"}}}}});
  ASSERT_EQ(as_array.answers.size(), 1u);
  ASSERT_FALSE(as_array.answers[0]);
  EXPECT_EQ(as_array.answers[0].error().rfind("invalid args `patch` for command `update_settings`: invalid type", 0),
            0u);

  auto read = call_command(host, "read_settings", {{"ignored", true}});
  ASSERT_EQ(read.answers.size(), 1u);
  ASSERT_TRUE(read.answers[0]);
  EXPECT_EQ(*read.answers[0], *patched.answers[0]) << "the array patch must not have been applied";

  // The patch is an object, so decoding passes and the settings refuse the null value. That is why
  // the error has a different start from the one for the array.
  auto invalid = call_command(host, "update_settings", {{"patch", {{"wifiPassword", nullptr}}}});
  ASSERT_EQ(invalid.answers.size(), 1u);
  ASSERT_FALSE(invalid.answers[0]);
  EXPECT_EQ(invalid.answers[0].error().rfind("Invalid settings update: invalid type: null", 0), 0u);

  // The argument is valid, so this failure comes from the command itself: the fake host has no
  // window to offer.
  auto background = call_command(host, "set_background_backups", {{"on", true}});
  ASSERT_EQ(background.answers.size(), 1u);
  ASSERT_FALSE(background.answers[0]);
  EXPECT_EQ(background.answers[0].error(), "Background mode needs the application window");

  auto allow = call_command(host, "allow_wifi_names", nlohmann::json::object());
  ASSERT_EQ(allow.answers.size(), 1u);
  // A JSON null is a successful answer without content, not an error or a lack of answer.
  EXPECT_EQ(*allow.answers[0], nullptr);
  std::filesystem::remove_all(pattern);
}

// A private temporary directory named in an environment variable for one test.
class ScopedDirEnv {
 public:
  // Keeps the pointer to the variable's name and not a copy, so the name must outlive the object;
  // the tests pass string literals.
  explicit ScopedDirEnv(const char* variable) : variable_(variable) {
    char pattern[] = "/tmp/velmora-dispatch-env-XXXXXX";
    // A fatal gtest assertion returns from the function and cannot be used in a constructor, so
    // this one is an EXPECT.
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Copied into a string before setenv runs, since changing the environment may invalidate the
    // pointer from getenv.
    if (const char* previous = std::getenv(variable)) previous_ = previous;
    ::setenv(variable, dir_.c_str(), 1);
  }
  // Runs also when a fatal assertion leaves the test early, so later tests see the former
  // environment.
  ~ScopedDirEnv() {
    if (previous_) ::setenv(variable_, previous_->c_str(), 1);
    else ::unsetenv(variable_);
    std::filesystem::remove_all(dir_);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  const char* variable_;
  std::filesystem::path dir_;
  // Empty when the variable was not set before. It is then unset again, which differs from
  // restoring an empty value.
  std::optional<std::string> previous_;
};

TEST(WiredCommands, ListBoardsAnswersTheWholeTableInOrder) {
  auto host = std::make_shared<FakeCommandHost>();
  auto first = call_command(host, "list_boards", nlohmann::json::object());
  auto second = call_command(host, "list_boards", {{"extra", 1}});
  ASSERT_EQ(first.answers.size(), 1u);
  ASSERT_TRUE(first.answers[0]);
  const nlohmann::json& boards = *first.answers[0];
  // Asserted before the fixed positions 15 and 27 are read; 27 is the last of the 28 entries.
  ASSERT_EQ(boards.size(), 28u);
  // Compares content and ignores the order of keys, because nlohmann::json sorts them. Key order
  // has its own test further down.
  EXPECT_EQ(boards[0], (nlohmann::json{{"id", "rpi"}, {"name", "Raspberry Pi"}, {"maker", "Raspberry Pi"},
                                       {"detail", "Pi 3, 4, 5 and Zero 2 W"}, {"builtinWifi", true},
                                       {"beta", false}, {"tested", true}}));
  EXPECT_EQ(boards[27]["id"], "bananapim64");
  EXPECT_EQ(boards[15], (nlohmann::json{{"id", "radxa-zero3w"}, {"name", "Radxa ZERO 3W"}, {"maker", "Radxa"},
                                        {"detail", "Rockchip RK3566"}, {"builtinWifi", true}, {"beta", true},
                                        {"tested", true}}));
  ASSERT_TRUE(second.answers.at(0));
  EXPECT_EQ(*second.answers[0], boards);
}

// The answer exactly as the dispatcher hands it to the window layer, key order included.
platform::Result<nlohmann::ordered_json> ordered_answer(const std::shared_ptr<FakeCommandHost>& host,
                                                        const std::string& name, nlohmann::json args) {
  // The optional tells a call without an answer from one answered with an error. It is shared with
  // the responder's callback, which may run later, from the task.
  auto answer = std::make_shared<std::optional<platform::Result<nlohmann::ordered_json>>>();
  platform::webview::CommandCall call{
      .name = name,
      .args = std::move(args),
      .window = "main",
      .responder = platform::webview::Responder(
          name, [answer](platform::Result<nlohmann::ordered_json> outcome) { *answer = std::move(outcome); })};
  EXPECT_TRUE(dispatch_command(host, call, command_table())) << name;
  // Runs the task of a command that has one. A main-thread command has already answered by this
  // point.
  host->run_tasks();
  // Turned into an error so that the caller's assertion fails with a readable text instead of
  // reading an empty optional.
  if (!*answer) return platform::fail("no answer");
  return std::move(**answer);
}

// ordered_json iterates in insertion order, so the list shows the order in which the record was
// written.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(WiredCommands, RecordRepliesKeepTheKeyOrderOfTheirRecords) {
  auto host = std::make_shared<FakeCommandHost>();
  auto boards = ordered_answer(host, "list_boards", nlohmann::json::object());
  ASSERT_TRUE(boards) << boards.error();
  ASSERT_EQ(boards->size(), 28u);
  // Compares the dumped text, because comparing parsed objects of the sorting type would hide a
  // change of key order.
  EXPECT_EQ((*boards)[0].dump(), R"({"id":"rpi","name":"Raspberry Pi","maker":"Raspberry Pi",)"
                                 R"("detail":"Pi 3, 4, 5 and Zero 2 W","builtinWifi":true,"beta":false,"tested":true})");
  const std::vector<std::string> board_keys = {"id", "name", "maker", "detail", "builtinWifi", "beta", "tested"};
  for (const auto& board : *boards) EXPECT_EQ(keys_of(board), board_keys) << board.dump();

  char pattern[] = "/tmp/velmora-dispatch-order-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  auto configured = std::make_shared<FakeCommandHost>(std::filesystem::path(pattern) / "one.velmora.flasher");
  // The 26 keys in record order, which is not alphabetical. A new setting has to be added at its
  // place here, and the key count in the store test changes with it.
  const std::vector<std::string> settings_keys = {
      "ssid",          "hostname",       "wifiPassword",  "controlServer",    "authorizedKey", "noWifi",
      "telemetry",     "installId",      "flashedHostnames", "tangUrls",      "tangThreshold", "tangCloud",
      "cloudLink",     "authKey",        "authKeyWrittenTo", "remoteAccess",  "selfHosted",    "headscaleUser",
      "sshMode",       "devicePassword", "fightMode",     "encryption",       "useLocalImage", "localImagePath",
      "board",         "backgroundBackups"};
  // Nothing has been stored yet, so this shows that the defaults already form the complete record.
  auto defaults = ordered_answer(configured, "read_settings", nlohmann::json::object());
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(keys_of(*defaults), settings_keys);
  // The patch's own (sorted) key order must not leak into the record.
  auto patched = ordered_answer(
      configured, "update_settings",
      {{"patch", {{"authKeyWrittenTo", {{"at", "2026-01-02T03:04:05Z"}, {"hostname", "hawk"}}}, {"board", "rpi"}}}});
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_EQ(keys_of(*patched), settings_keys);
  // The nested record keeps its own order too: the patch held at before hostname after sorting,
  // and the answer has hostname first.
  EXPECT_EQ((*patched)["authKeyWrittenTo"].dump(), R"({"hostname":"hawk","at":"2026-01-02T03:04:05Z"})");
  auto read = ordered_answer(configured, "read_settings", nlohmann::json::object());
  ASSERT_TRUE(read) << read.error();
  // Equal text shows that the stored record reads back with the same values in the same order.
  EXPECT_EQ(read->dump(), patched->dump());
  std::filesystem::remove_all(pattern);
}

TEST(WiredCommands, CancelFlashSetsBothFlagsInItsTask) {
  auto host = std::make_shared<FakeCommandHost>();
  // No flasher state has been given to the host yet, so the command must answer with an error
  // instead of relying on one.
  auto unregistered = call_command(host, "cancel_flash", nlohmann::json::object());
  ASSERT_EQ(unregistered.answers.size(), 1u);
  EXPECT_FALSE(unregistered.answers[0]);

  flasher_ops::flash::FlasherState state;
  host->manage(state);
  auto cancelled = call_command(host, "cancel_flash", nlohmann::json::object());
  EXPECT_EQ(cancelled.spawned, 1u);
  ASSERT_EQ(cancelled.answers.size(), 1u);
  ASSERT_TRUE(cancelled.answers[0]) << cancelled.answers[0].error();
  EXPECT_EQ(*cancelled.answers[0], nullptr);
  // One cancel request has to raise both flags. They are read through the test's own state object,
  // so the command must have reached the flags that this state points to.
  EXPECT_TRUE(state.cancel_job->load());
  EXPECT_TRUE(state.cancel_worker->load());
}

TEST(WiredCommands, FlashImageToAUsbBoardAnswersThroughTheCommandHost) {
  // Points the cache at an empty private directory, so the command does not work in the real one.
  // The image named below is not created there.
  ScopedDirEnv cache("XDG_CACHE_HOME");
  auto host = std::make_shared<FakeCommandHost>();
  flasher_ops::flash::FlasherState state = flasher_ops::flash::new_flasher_state();
  host->manage(state);
  nlohmann::json args = {{"jobId", "job-usb"},      {"imagePath", (cache.dir() / "custom.img").string()},
                         {"targetDisk", "usb:rk3588"}, {"wifi", nullptr},
                         {"hostname", "drone-1"},     {"tailscale", nullptr},
                         {"access", nullptr},         {"encryption", nullptr},
                         {"fightMode", false},        {"restore", nullptr},
                         {"cloudEnroll", nullptr},    {"initFormat", "first-run"}};
  // The board branch used to end the whole process; no board is attached here, so the answer is
  // the board writer's failure.
  auto flashed = call_command(host, "flash_image", args);
  EXPECT_EQ(flashed.spawned, 1u);
  ASSERT_EQ(flashed.answers.size(), 1u);
  // Just the failure is checked, not its text. What matters is that one answer arrives and the
  // process is still running to receive it.
  EXPECT_FALSE(flashed.answers[0]);
}

TEST(WiredCommands, ListRunningBoardsAnswersTheMakersOfTheAttachedBoards) {
  // This machine's own USB devices (none in a container): an array of maker texts either way.
  auto host = std::make_shared<FakeCommandHost>();
  auto listed = call_command(host, "list_running_boards", nlohmann::json::object());
  EXPECT_EQ(listed.spawned, 1u);
  ASSERT_EQ(listed.answers.size(), 1u);
  ASSERT_TRUE(listed.answers[0]) << listed.answers[0].error();
  ASSERT_TRUE(listed.answers[0]->is_array());
  // With no board attached the loop has nothing to check and the test still passes on the empty
  // array.
  for (const auto& maker : *listed.answers[0]) EXPECT_TRUE(maker.is_string());
}

TEST(WiredCommands, BackupListAndDeleteWorkOnTheStore) {
  ScopedDirEnv data("XDG_DATA_HOME");
  auto host = std::make_shared<FakeCommandHost>();

  auto listed = call_command(host, "list_backups", nlohmann::json::object());
  ASSERT_EQ(listed.answers.size(), 1u);
  ASSERT_TRUE(listed.answers[0]) << listed.answers[0].error();
  // A data directory without backups gives an empty array and not an error.
  EXPECT_EQ(*listed.answers[0], nlohmann::json::array());

  // An id containing a parent path is answered like an unknown name, with the id quoted back, and
  // not with a file system error.
  auto deleted = call_command(host, "delete_backup", {{"id", "../settings"}});
  ASSERT_EQ(deleted.answers.size(), 1u);
  ASSERT_FALSE(deleted.answers[0]);
  EXPECT_EQ(deleted.answers[0].error(), "No backup named ../settings on this computer");
}

TEST(WiredCommands, ImageCommandsRunAsCoroutinesAndPassTheirAnswersOn) {
  ScopedDirEnv cache("XDG_CACHE_HOME");
  auto host = std::make_shared<FakeCommandHost>();

  // Lies in the private directory, which is empty, so the path is sure not to exist.
  const std::string missing = (cache.dir() / "no-such-image.img.xz").string();
  auto prepared = call_command(host, "prepare_image", {{"imagePath", missing}});
  EXPECT_FALSE(prepared.answered_on_return);
  ASSERT_EQ(prepared.answers.size(), 1u);
  ASSERT_FALSE(prepared.answers[0]);
  // The system's own error text follows the command's, so the answer of the coroutine is shown to
  // pass through whole.
  EXPECT_EQ(prepared.answers[0].error(), "Image path does not resolve: No such file or directory");

  // An image without a release version in its name takes no daemon package: nothing is fetched.
  auto velmorad = call_command(host, "prepare_velmorad", {{"image", "/home/op/custom.img"}});
  EXPECT_FALSE(velmorad.answered_on_return);
  ASSERT_EQ(velmorad.answers.size(), 1u);
  ASSERT_TRUE(velmorad.answers[0]) << velmorad.answers[0].error();
  EXPECT_EQ(*velmorad.answers[0], "builtIn");
}

TEST(WiredCommands, SshKeyCommandsReadTheOperatorsKeys) {
  // Replaces the home directory so that keys of the account running the tests cannot add to the
  // list; exactly one is expected.
  ScopedDirEnv home("HOME");
  std::filesystem::create_directories(home.dir() / ".ssh");
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl op@desk";
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // command reads it. The newline written here must not appear in the answers below, which are
  // compared with the bare key.
  std::ofstream(home.dir() / ".ssh" / "id_ed25519.pub") << key << "\n";
  auto host = std::make_shared<FakeCommandHost>();

  auto detected = call_command(host, "detect_ssh_keys", nlohmann::json::object());
  ASSERT_TRUE(detected.answered_on_return);
  ASSERT_TRUE(detected.answers.at(0)) << detected.answers[0].error();
  ASSERT_EQ(detected.answers[0]->size(), 1u);
  EXPECT_EQ((*detected.answers[0])[0]["contents"], key);

  auto read = call_command(host, "read_public_key", {{"path", (home.dir() / ".ssh" / "id_ed25519.pub").string()}});
  ASSERT_TRUE(read.answers.at(0)) << read.answers[0].error();
  EXPECT_EQ(*read.answers[0], key);
  auto unreadable = call_command(host, "read_public_key", {{"path", (home.dir() / "none.pub").string()}});
  ASSERT_FALSE(unreadable.answers.at(0));
  // The rest of the message is left open; just the command's own start is fixed.
  EXPECT_EQ(unreadable.answers[0].error().rfind("Cannot read key file: ", 0), 0u) << unreadable.answers[0].error();

  auto identified = call_command(host, "identify_public_key", {{"key", key}});
  ASSERT_TRUE(identified.answers.at(0)) << identified.answers[0].error();
  EXPECT_EQ((*identified.answers[0])["algorithm"], "ssh-ed25519");
  // The comment is the third field of the key line, after the algorithm and the encoded key.
  EXPECT_EQ((*identified.answers[0])["comment"], "op@desk");
  // Text that is no key gives a successful null, so the caller can tell it from a failed command.
  auto not_a_key = call_command(host, "identify_public_key", {{"key", "hello"}});
  ASSERT_TRUE(not_a_key.answers.at(0));
  EXPECT_EQ(*not_a_key.answers[0], nullptr);
}

TEST(ShellCommands, TrackLogsTheEventAndRevealShowsTheLog) {
  char pattern[] = "/tmp/velmora-dispatch-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  // Separate directories for configuration and data. The log is expected under the data one, in
  // logs/events.jsonl.
  auto host = std::make_shared<FakeCommandHost>(root / "config", root / "data");
  const std::filesystem::path log = root / "data" / "logs" / "events.jsonl";

  // Asked for before an event has been tracked, so the command has to create the log, with its
  // directory, before the host is told to show it.
  auto reveal = call_command(host, "reveal_event_log", nlohmann::json::object());
  ASSERT_EQ(reveal.answers.size(), 1u);
  ASSERT_TRUE(reveal.answers[0]) << reveal.answers[0].error();
  EXPECT_EQ(host->revealed, std::vector<std::filesystem::path>{log});
  EXPECT_EQ(std::filesystem::file_size(log), 0u) << "a missing log is created empty before it is shown";

  // The props argument accepts any value, so null must be logged as an event without extra fields
  // and not refused.
  for (const nlohmann::json& props : {nlohmann::json{{"screen", "flash"}}, nlohmann::json(nullptr)}) {
    auto tracked = call_command(host, "track", {{"event", "screen_view"}, {"props", props}});
    ASSERT_EQ(tracked.answers.size(), 1u);
    ASSERT_TRUE(tracked.answers[0]) << tracked.answers[0].error();
    EXPECT_EQ(*tracked.answers[0], nullptr);
  }
  std::ifstream in(log);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  // The fields of props stand at the top level of the logged line, next to event, and not under a
  // props key.
  EXPECT_EQ(nlohmann::json::parse(first)["screen"], "flash");
  EXPECT_EQ(nlohmann::json::parse(first)["event"], "screen_view");
  EXPECT_EQ(nlohmann::json::parse(second)["event"], "screen_view");
  // One sender run for each of the two tracked events; revealing the log adds none.
  EXPECT_EQ(host->sender_runs, 2);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace velmora_flasher::dispatcher
