// The debug API over real HTTP (libcurl against the server on a free loopback port): guard,
// Host check, routing answers, /health, /action, /events, /disks with a fake lsblk, the bridge
// with a scripted window, and the choice of port.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "debugapi/debug_api.hpp"
#include "debugapi/debug_http_server.hpp"
#include "debugapi/debug_port.hpp"
#include "debugapi/disks.hpp"
#include "debugapi/peer_user.hpp"
#include "debugapi/pending.hpp"
#include "platform_process/run.hpp"
#include "support/debug_request.hpp"

namespace velmora_flasher::debugapi {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Reply = testing::DebugReply;

// Also turns off curl's "Expect: 100-continue" so that the server sees the request as sent.
Reply request(int port, const std::string& method, const std::string& target,
              std::vector<std::string> headers = {"X-Velmora-Flasher-Debug: 1"},
              std::optional<std::string> body = std::nullopt) {
  // The list is taken by value, so the caller's own stays as it was. A caller that passes headers
  // replaces the default and has to name the debug header itself.
  headers.push_back("Expect:");
  Reply reply = testing::debug_request(port, method, target, headers, body);
  // Only the transport is checked here. An HTTP refusal such as 403 is still CURLE_OK and is left
  // to the caller.
  EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  return reply;
}

// nlohmann::json sorts its keys and dump() adds no spaces, so the result can be compared byte for
// byte: reason x gives {"ok":false,"reason":"x"}.
std::string error_body(const std::string& reason) {
  return nlohmann::json{{"ok", false}, {"reason", reason}}.dump();
}

// A raw TCP connection to 127.0.0.1:port, from an IPv4 socket or an IPv6 one (v4-mapped).
int connect_to(int port, int family = AF_INET) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // This gives read_to_end its time limit on a socket: a read that gets nothing for 5 s returns -1
  // instead of blocking for ever.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int connected = -1;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // The caller owns the descriptor it gets. A failed one is closed here, so -1 leaves nothing to
  // clean up.
  if (connected != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes (or 5 s of silence).
std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Zero means the other end closed, a negative value an error or the time limit. Both return
    // what has arrived so far, so the caller has to judge by the text.
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string raw_request(int port, int family = AF_INET) {
  const int fd = connect_to(port, family);
  if (fd < 0) return "connect failed";
  // Host names the port as well, because the server refuses a bare 127.0.0.1. Without "Connection:
  // close" the reading ends when the server closes or at the 5 s limit.
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nX-Velmora-Flasher-Debug: 1\r\n\r\n";
  // MSG_NOSIGNAL turns a send on a closed connection into an error, where SIGPIPE would end the
  // test program. The result is ignored because a server that refuses early may already have sent
  // its answer.
  static_cast<void>(::send(fd, request.data(), request.size(), MSG_NOSIGNAL));
  std::string answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

// Runs `work` in a child process as the user nobody and hands back what it wrote.
std::string as_nobody(const std::function<std::string()>& work) {
  int channel[2];
  if (::pipe(channel) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    // The group has to change first: once setuid has given up root, setgid would be refused.
    std::string out = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? work() : "could not become nobody";
    // The child leaves by _exit right after this, so it runs no exit handlers or destructors on
    // its copy of the test program, whose server threads fork did not copy.
    static_cast<void>(::write(channel[1], out.data(), out.size()));
    ::_exit(0);
  }
  ::close(channel[1]);
  // The parent closed its write end above; otherwise this read would never see the end of the
  // pipe. Reading comes before waitpid, since a child with more output than the pipe holds would
  // block in write and never exit.
  std::string out = read_to_end(channel[0]);
  ::close(channel[0]);
  ::waitpid(child, nullptr, 0);
  return out;
}

// A scripted window: records every event and answers when the test says so.
struct FakeWindow {
  // Held by emit while it records an event, because requests are served on the server's own
  // threads.
  std::mutex mutex;
  std::vector<nlohmann::json> events;
  // Called on the thread that serves the request. While it is empty nobody answers, and a
  // forwarded request runs into reply_limit.
  std::function<void(const nlohmann::json&)> on_event;
  // Makes emit return an error before it records anything.
  bool fail = false;
};

// Gives each test a real server on a free loopback port, a temporary directory for the log and a
// FakeWindow in place of the page. A forwarded request goes from the server through emit to
// on_event; debug_reply then hands the answer to pending_, which releases the waiting HTTP
// request. The callbacks use the fixture's members, so the server has to be stopped before those
// go away.
class DebugApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmora-debugapi-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in the string itself, so the pattern has to
    // be a modifiable buffer.
    dir_ = mkdtemp(pattern.data());
    fs::create_directories(dir_ / "logs");
    // A value inherited from the shell would allow writes and change the expected answers.
    unsetenv("VELMORA_FLASHER_DEBUG_ALLOW_WRITE");
    context_ = std::make_shared<DebugApiContext>();
    context_->app_version = "0.9.1-beta.2";
    // Only the directory exists at this point. Until a test calls write_log, /events finds no file
    // and answers 404.
    context_->log_path = [this]() -> platform::Result<fs::path> { return dir_ / "logs/events.jsonl"; };
    context_->pending = &pending_;
    context_->emit = [this](std::string_view event, nlohmann::json payload) -> platform::Status {
      EXPECT_EQ(event, "debug://request");
      std::function<void(const nlohmann::json&)> handler;
      {
        std::lock_guard lock(window_.mutex);
        if (window_.fail) return platform::fail("the window is gone");
        window_.events.push_back(payload);
        handler = window_.on_event;
      }
      // Called after the lock is released: a handler may lock the same mutex, as the one in
      // BridgeMatchesAnswersById does, and would otherwise deadlock.
      if (handler) handler(payload);
      return {};
    };
    context_->list_disks = list_disks_for_debug;
    // A window that never answers costs a test 400 ms. A test that holds its answers back longer
    // has to raise this first.
    context_->reply_limit = 400ms;
    start();
  }

  // The order matters. The server is configured before the bind, but the port is known only after
  // it, so the server gets a shared cell that is filled in before the listening thread starts. The
  // method returns once the server is running. It can be called again with other limits, but only
  // after stop().
  void start(DebugServerLimits limits = {}) {
    server_ = std::make_unique<DebugHttpServer>(limits);
    bound_ = std::make_shared<std::uint16_t>(0);
    configure_debug_server(*server_, context_, bound_);
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    *bound_ = static_cast<std::uint16_t>(port_);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }

  // The thread runs inside the server object, so it has to be joined before server_ is replaced or
  // destroyed. Assigning over a thread that is still joinable would end the program.
  void stop() {
    server_->stop();
    thread_.join();
  }

  void TearDown() override {
    // Stopping comes first, so that no request is still using the directory or the environment
    // while they are cleared.
    stop();
    fs::remove_all(dir_);
    unsetenv("VELMORA_FLASHER_DEBUG_ALLOW_WRITE");
  }

  void write_log(const std::string& text) { std::ofstream(dir_ / "logs/events.jsonl", std::ios::binary) << text; }

  // A fake lsblk first on PATH for the rest of the test.
  void fake_lsblk(const std::string& script) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    // The stream is a temporary and closes at the end of this statement, so the script is complete
    // on disk before anything can run it.
    std::ofstream(bin / "lsblk") << "#!/bin/sh\n" << script;
    fs::permissions(bin / "lsblk", fs::perms::owner_all);
    // Call restore_path() before faking a second time, or this would save the already changed PATH
    // as the original.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The environment belongs to the whole process, so the server's threads see the change too.
    // The old PATH stays behind the new directory because the fake scripts need programs such as
    // cat.
    setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
    restore_path_ = true;
  }

  void restore_path() {
    // Acts only while a fake is in place, so a second call changes nothing.
    if (restore_path_) setenv("PATH", saved_path_.c_str(), 1);
    restore_path_ = false;
  }

  fs::path dir_;
  // The context holds a plain pointer to this. It is declared before context_ and server_ and so
  // is destroyed after them.
  Pending pending_;
  FakeWindow window_;
  std::shared_ptr<DebugApiContext> context_;
  std::unique_ptr<DebugHttpServer> server_;
  std::shared_ptr<std::uint16_t> bound_;
  std::thread thread_;
  int port_ = 0;
  std::string saved_path_;
  bool restore_path_ = false;
};

// The header must have the value 1 exactly, and it is checked before routing: without it
// /no-such-path answers 403 and not 404, so a caller learns nothing about which paths exist.
TEST_F(DebugApiTest, TheGuardRunsBeforeEveryRoute) {
  const std::string refused = error_body("Send the header X-Velmora-Flasher-Debug: 1 with every request.");
  const struct {
    std::vector<std::string> headers;
    std::string target;
  } refusals[] = {
      {{}, "/health"},
      {{"X-Velmora-Flasher-Debug: 0"}, "/health"},
      {{"X-Velmora-Flasher-Debug: true"}, "/health"},
      {{"X-Velmora-Flasher-Debug: 01"}, "/health"},
      {{"X-Velmora-Flasher-Debug: 1,1"}, "/health"},
      {{"X-Velmora-Flasher-Debug: 0", "X-Velmora-Flasher-Debug: 1"}, "/health"},
      {{}, "/no-such-path"},
      {{"X-Velmora-Flasher-Debug: yes"}, "/events"},
  };
  for (const auto& r : refusals) {
    const auto reply = request(port_, "GET", r.target, r.headers);
    EXPECT_EQ(reply.status, 403) << r.target;
    EXPECT_EQ(reply.body, refused);
    EXPECT_EQ(reply.content_type, "application/json");
  }
  // HTTP header names ignore case, so these must pass; the value gets no such leeway, as 01 and
  // true showed above.
  for (const std::string name : {"x-velmora-flasher-debug", "X-VELMORA-FLASHER-DEBUG", "x-Velmora-FLASHER-debug"}) {
    EXPECT_EQ(request(port_, "GET", "/health", {name + ": 1"}).status, 200) << name;
  }
  // The first occurrence counts.
  EXPECT_EQ(request(port_, "GET", "/health", {"X-Velmora-Flasher-Debug: 1", "X-Velmora-Flasher-Debug: 0"}).status,
            200);
}

TEST_F(DebugApiTest, OnlyLoopbackHostNamesAreServed) {
  const std::string port = std::to_string(port_);
  for (const std::string host : {"127.0.0.1:" + port, "localhost:" + port}) {
    EXPECT_EQ(request(port_, "GET", "/health", {"X-Velmora-Flasher-Debug: 1", "Host: " + host}).status, 200);
  }
  for (const std::string host : std::vector<std::string>{"attacker.example:" + port, "127.0.0.1", "localhost:1", "127.0.0.1:" + port + ".evil"}) {
    const auto reply = request(port_, "GET", "/health", {"X-Velmora-Flasher-Debug: 1", "Host: " + host});
    EXPECT_EQ(reply.status, 403) << host;
    EXPECT_EQ(nlohmann::json::parse(reply.body)["ok"], false);
  }
}

// An unknown path gives 404 with an empty body; a known path with the wrong method gives 405.
TEST_F(DebugApiTest, RoutingAnswers) {
  EXPECT_EQ(request(port_, "GET", "/missing").status, 404);
  EXPECT_EQ(request(port_, "GET", "/missing").body, "");
  EXPECT_EQ(request(port_, "POST", "/health", {"X-Velmora-Flasher-Debug: 1"}, "{}").status, 405);
  EXPECT_EQ(request(port_, "GET", "/action").status, 405);
  EXPECT_EQ(request(port_, "DELETE", "/events").status, 405);

  // Two brackets and 2097152 spaces make 2097154 bytes, two more than 2 MiB. The text is valid
  // JSON, so only its size can cause the 413, and the window never hears of it.
  const auto big = request(port_, "POST", "/action", {"X-Velmora-Flasher-Debug: 1"},
                           "[" + std::string(2097152, ' ') + "]");
  EXPECT_EQ(big.status, 413);
  EXPECT_TRUE(window_.events.empty());
}

TEST_F(DebugApiTest, HealthReportsTheWritePermission) {
  const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"0", false}, {"true", false},
                                                {" 1", false},    {"01", false}, {"1", true}};
  for (const auto& [value, allowed] : cases) {
    // The server is already running, so each case works only because the variable is read again
    // for the request.
    if (value) setenv("VELMORA_FLASHER_DEBUG_ALLOW_WRITE", value, 1);
    else unsetenv("VELMORA_FLASHER_DEBUG_ALLOW_WRITE");
    const auto reply = request(port_, "GET", "/health");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, std::string("{\"allowWrite\":") + (allowed ? "true" : "false") +
                              ",\"app\":\"velmora-flasher\",\"version\":\"0.9.1-beta.2\"}")
        << (value ? value : "unset");
  }
}

// A body passes three stages: it must parse (else 400), it must not ask for a write without
// permission (else 403), and then it goes to the window. The echo in the handler makes each answer
// show exactly what was forwarded.
TEST_F(DebugApiTest, ActionsAreCheckedThenForwarded) {
  window_.on_event = [this](const nlohmann::json& event) {
    // The reply comes while emit is still running, so a request has to be registered in pending_
    // before its event goes out. Otherwise the reply would find nobody waiting.
    debug_reply(pending_, event["id"], nlohmann::json{{"ok", true}, {"echo", event["request"]}});
  };
  const std::string body_message = "The body must be a JSON object such as {\"action\":\"state\"}.";
  // Besides broken syntax there are texts with something after a complete value, a leading byte
  // order mark and a byte that is not UTF-8. nlohmann's parser skips such a mark by itself, so the
  // server has to refuse it separately.
  for (const std::string bad : {"", "   ", "{\"action\":\"state\"} x", "{\"action\":", "{} {}",
                                "\xEF\xBB\xBF{}", "{\"a\":\"\xff\"}", "{'action':'state'}"}) {
    const auto reply = request(port_, "POST", "/action", {"X-Velmora-Flasher-Debug: 1"}, bad);
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_EQ(reply.body, error_body(body_message));
  }
  const std::string write_message =
      "Writing a card over the debug API needs VELMORA_FLASHER_DEBUG_ALLOW_WRITE=1 in the app's environment.";
  // SetUp removed the variable, so writing is not allowed. The empty event list below shows that
  // the check comes before the window is asked.
  const auto refused = request(port_, "POST", "/action", {"X-Velmora-Flasher-Debug: 1"}, R"({"action":"flash"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, error_body(write_message));
  EXPECT_TRUE(window_.events.empty());

  // Forwarded unchanged (objects come out with sorted keys); last duplicate wins.
  const std::pair<std::string, std::string> forwarded[] = {
      {R"({"action":"Flash"})", R"({"action":"Flash"})"},
      {R"({"action":["flash"]})", R"({"action":["flash"]})"},
      {R"( ["a", 1] )", R"(["a",1])"},
      {R"("state")", R"("state")"},
      {R"({"z":1,"action":"goto","a":{"y":2,"b":3},"z":4})", R"({"a":{"b":3,"y":2},"action":"goto","z":4})"},
  };
  // The write check looks for the exact string flash under action, so "Flash" and a list holding
  // "flash" pass without permission. The array and the plain string show that a body which is not
  // an object is forwarded too.
  for (const auto& [body, request_json] : forwarded) {
    const auto reply = request(port_, "POST", "/action", {"X-Velmora-Flasher-Debug: 1"}, body);
    EXPECT_EQ(reply.status, 200) << body;
    EXPECT_EQ(reply.body, R"({"echo":)" + request_json + R"(,"ok":true})");
  }
  setenv("VELMORA_FLASHER_DEBUG_ALLOW_WRITE", "1", 1);
  // The same body that was refused above now passes, with the variable set while the server runs.
  EXPECT_EQ(request(port_, "POST", "/action", {"X-Velmora-Flasher-Debug: 1"}, R"({"action":"flash"})").status, 200);
}

// The limit is 128 levels: nested(128) comes back unchanged and nested(129) gets 400. nlohmann's
// dump() calls itself for each level, so a million levels could use up a server thread's stack.
TEST_F(DebugApiTest, DeeplyNestedBodiesAreRefused) {
  window_.on_event = [this](const nlohmann::json& event) { debug_reply(pending_, event["id"], event["request"]); };
  // For example, nested(3) is [[[]]], which is 6 bytes; nested(1000000) is 2000000 bytes and stays
  // below the size at which 413 was seen.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string body_message = "The body must be a JSON object such as {\"action\":\"state\"}.";
  // Two megabytes of brackets, under the size limit: refused, and the server is still there.
  const auto deep = request(port_, "POST", "/action", {"X-Velmora-Flasher-Debug: 1"}, nested(1000000));
  EXPECT_EQ(deep.status, 400);
  EXPECT_EQ(deep.body, error_body(body_message));
  EXPECT_TRUE(window_.events.empty());
  EXPECT_EQ(request(port_, "POST", "/action", {"X-Velmora-Flasher-Debug: 1"}, nested(129)).status, 400);
  const auto deepest = request(port_, "POST", "/action", {"X-Velmora-Flasher-Debug: 1"}, nested(128));
  EXPECT_EQ(deepest.status, 200);
  EXPECT_EQ(deepest.body, nested(128));
}

TEST_F(DebugApiTest, OtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // Linux lists IPv4 and IPv6 sockets in separate tables, and a v4-mapped connection has its
  // client end in the IPv6 one, so the owner has to be found for both kinds.
  for (const int family : {AF_INET, AF_INET6}) {
    // The request itself is complete and correct, so the refusal can only come from the user who
    // owns the connection.
    const std::string answer = as_nobody([&] { return raw_request(port_, family); });
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
    EXPECT_NE(answer.find(error_body(std::string(peer_message))), std::string::npos) << answer;
    // This user (root) gets in over both kinds of socket.
    EXPECT_TRUE(raw_request(port_, family).starts_with("HTTP/1.1 200")) << family;
  }
  EXPECT_TRUE(window_.events.empty());
}

// Another user's silent connections are turned away as they arrive, so they take none of the
// places that the owner's requests need.
TEST_F(DebugApiTest, AnotherUsersIdleConnectionsCostTheOwnerNoRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr int kIdle = 20;  // more than the workers and waiting places together
  // Two pipes keep the processes in step. The child writes r to `ready` once its connections are
  // made, the parent then sends its own requests, a d on `done` lets the child read its answers,
  // and a last byte on `ready` carries its count.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    // If this fails the child ends without writing r. That closes the last write end of `ready`,
    // so the parent's read returns 0 and the test stops instead of hanging.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) idle.push_back(connect_to(port_));
    static_cast<void>(::write(ready[1], "r", 1));
    char go = 0;
    static_cast<void>(::read(done[0], &go, 1));
    // Each was answered and closed by the server, without sending a byte.
    int refused = 0;
    for (const int fd : idle) {
      if (fd >= 0 && read_to_end(fd).starts_with("HTTP/1.1 403")) ++refused;
    }
    // The count travels as one char, which is enough for 20; above 127 it would need a wider type.
    const char count = static_cast<char>(refused);
    static_cast<void>(::write(ready[1], &count, 1));
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char signal = 0;
  ASSERT_EQ(::read(ready[0], &signal, 1), 1) << "the other user's client did not start";

  int answered = 0;
  // Sent while the child still holds its 20 sockets, so any place they kept occupied could show up
  // here as a failed request.
  for (int i = 0; i < kIdle; ++i) answered += request(port_, "GET", "/health").status == 200 ? 1 : 0;
  EXPECT_EQ(answered, kIdle);

  static_cast<void>(::write(done[1], "d", 1));
  char refused = 0;
  EXPECT_EQ(::read(ready[0], &refused, 1), 1);
  EXPECT_EQ(refused, kIdle) << "every connection of the other user is refused and closed";
  ::close(ready[0]);
  ::close(done[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit code 0 means that the child got to its end; 2 would mean that it could not change its
  // user.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(DebugApiTest, SlowAndSurplusConnectionsCannotHoldTheServer) {
  // The server from SetUp has to go first, since start() assigns over server_ and thread_. The new
  // one has its own port, which start() puts in port_.
  stop();
  start({.workers = 2, .waiting = 1, .read_limit = 600ms, .write_limit = 600ms});
  // Three clients that trickle their headers take every place.
  std::vector<int> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(connect_to(port_));
    ASSERT_GE(slow.back(), 0);
    // 22 is the length of the request line with its line break. No blank line follows, so the
    // server has to go on waiting for headers.
    ASSERT_GT(::send(slow.back(), "GET /health HTTP/1.1\r\n", 22, MSG_NOSIGNAL), 0);
  }
  // Time for the server to take all three in, two with the workers and one waiting. It must stay
  // well under the 600 ms read limit, or a slow client would be cut off and free a place too
  // early.
  std::this_thread::sleep_for(200ms);
  // One more is answered at once, without waiting for a place.
  const std::string busy = raw_request(port_);
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503")) << busy;
  EXPECT_NE(busy.find(error_body(std::string(busy_message))), std::string::npos) << busy;
  // However steadily they trickle, each is cut off once its time is up.
  std::vector<bool> closed(slow.size(), false);
  // Ends the loop if the server never cuts them off. Even if the third client's time starts only
  // when a worker is free, two rounds of 600 ms fit easily into 8 s.
  const auto give_up = std::chrono::steady_clock::now() + 8s;
  while (std::ranges::count(closed, false) > 0 && std::chrono::steady_clock::now() < give_up) {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (closed[i]) continue;
      char buffer[4096];
      // MSG_DONTWAIT lets one loop watch all three sockets. Zero is an orderly close, EAGAIN means
      // open with nothing to read, and another error, such as a reset, also counts as closed.
      const ssize_t n = ::recv(slow[i], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        closed[i] = true;
      } else if (n < 0) {
        // One more byte about every 100 ms. A 600 ms limit on the gap between bytes would never
        // run out, so the cut has to come from a limit on the whole request.
        static_cast<void>(::send(slow[i], "X", 1, MSG_NOSIGNAL));
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  for (const int fd : slow) ::close(fd);
  EXPECT_EQ(std::ranges::count(closed, true), 3);
  // The places taken by the slow clients have to be free again.
  EXPECT_EQ(request(port_, "GET", "/health").status, 200);
}

// Uses a listener of its own, without the HTTP server, so that connection_peer_uid can be asked
// about both ends of a connection whose owner is known.
TEST(PeerUser, TheOwnerOfTheFarEndIsFound) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a free port, which getsockname reads back below.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  // The two ends of an accepted connection, as the server sees them.
  const auto ends = [](int fd) {
    // The listener is an IPv4 socket, so the accepted one is too, even when the client used an
    // IPv6 socket. That is why sockaddr_in fits in both rounds.
    sockaddr_in peer{}, local{};
    socklen_t size = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size);
    size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    char text[INET_ADDRSTRLEN];
    TcpEndpoint p{::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text), ntohs(peer.sin_port)};
    TcpEndpoint l{::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text), ntohs(local.sin_port)};
    return std::make_pair(p, l);
  };
  for (const int family : {AF_INET, AF_INET6}) {
    const int client = connect_to(port, family);
    ASSERT_GE(client, 0);
    const int accepted = ::accept(listener, nullptr, nullptr);
    const auto [peer, local] = ends(accepted);
    EXPECT_EQ(connection_peer_uid(peer, local), ::geteuid()) << family;
    // The server's own end is not the peer.
    EXPECT_NE(connection_peer_uid(local, peer), std::optional<uid_t>(::geteuid() + 1));
    ::close(client);
    ::close(accepted);

    if (::geteuid() == 0) {
      // A client of another user: it connects, then waits until the server has looked.
      int hold[2];
      // The child waits on this pipe with its connection open until the parent closes the write
      // end, which ends the read. Its socket therefore still belongs to user 65534 while the
      // lookup runs. The child closes its own copy of the write end, or it would wait for itself.
      ASSERT_EQ(::pipe(hold), 0);
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(hold[1]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        const int fd = connect_to(port, family);
        char byte;
        static_cast<void>(::read(hold[0], &byte, 1));
        ::close(fd);
        ::_exit(0);
      }
      ::close(hold[0]);
      const int other = ::accept(listener, nullptr, nullptr);
      const auto [other_peer, other_local] = ends(other);
      const auto uid = connection_peer_uid(other_peer, other_local);
      EXPECT_EQ(uid, std::optional<uid_t>(65534)) << family;
      EXPECT_FALSE(peer_user_allowed(uid));
      ::close(hold[1]);
      ::waitpid(child, nullptr, 0);
      ::close(other);
    }
  }
  ::close(listener);
  // Nothing is found for a connection that does not exist, nor for a name in place of a numeric
  // address.
  EXPECT_EQ(connection_peer_uid({"127.0.0.1", 1}, {"127.0.0.1", 2}), std::nullopt);
  EXPECT_EQ(connection_peer_uid({"localhost", port}, {"127.0.0.1", port}), std::nullopt);
  EXPECT_TRUE(peer_user_allowed(0));
  EXPECT_TRUE(peer_user_allowed(::geteuid()));
  // Root and the server's own user are let in. An owner that could not be found counts as a
  // stranger, so a failed lookup refuses the connection.
  EXPECT_FALSE(peer_user_allowed(std::nullopt));
}

// Two requests wait at the same time and are answered in reverse order. A bridge that paired
// answers by arrival would give each caller the other's body.
TEST_F(DebugApiTest, BridgeMatchesAnswersById) {
  // Answer each request only once the second has arrived, the second first.
  std::vector<nlohmann::json> held;
  window_.on_event = [&](const nlohmann::json& event) {
    // The two requests are served on different threads, so the shared list needs the lock; emit
    // has already released it.
    std::lock_guard lock(window_.mutex);
    held.push_back(event);
    if (held.size() == 2) {
      debug_reply(pending_, held[1]["id"], nlohmann::json{{"who", "second"}});
      debug_reply(pending_, held[0]["id"], nlohmann::json{{"who", "first"}});
    }
  };
  // The first request stays open until the second arrives, which on a slow machine may take longer
  // than the 400 ms from SetUp.
  context_->reply_limit = 5000ms;
  Reply first, second;
  std::thread a([&] { first = request(port_, "GET", "/state"); });
  while (pending_.waiting() == 0) std::this_thread::sleep_for(1ms);
  // Starts only once the first request is waiting, which fixes the ids: /state gets 0 and /action
  // gets 1.
  std::thread b([&] { second = request(port_, "POST", "/action", {"X-Velmora-Flasher-Debug: 1"}, R"({"action":"goto"})"); });
  a.join();
  b.join();
  EXPECT_EQ(first.body, R"({"who":"first"})");
  EXPECT_EQ(second.body, R"({"who":"second"})");
  ASSERT_EQ(held.size(), 2u);
  // GET /state travels to the window as the action "state", in the same form as a posted body.
  EXPECT_EQ(held[0], (nlohmann::json{{"id", 0}, {"request", {{"action", "state"}}}}));
  EXPECT_EQ(held[1]["id"], 1);
  EXPECT_EQ(pending_.waiting(), 0u);

  // Results of any kind pass through as the body.
  for (const auto& result : {nlohmann::json(nullptr), nlohmann::json(5), nlohmann::json("text"),
                             nlohmann::json::array({1, "b"}), nlohmann::json{{"ok", false}, {"reason", "no"}}}) {
    window_.on_event = [&](const nlohmann::json& event) { debug_reply(pending_, event["id"], result); };
    const auto reply = request(port_, "GET", "/state");
    // The bridge does not look into the result: even {"ok":false} from the window is sent with
    // status 200.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, result.dump());
  }
}

TEST_F(DebugApiTest, BridgeTimesOutAndReportsEmitFailures) {
  std::vector<std::uint64_t> ids;
  // Notes the id and never replies, so the request can end only by its time limit.
  window_.on_event = [&](const nlohmann::json& event) { ids.push_back(event["id"]); };
  const auto start = std::chrono::steady_clock::now();
  const auto late = request(port_, "GET", "/state");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(late.body, error_body("The Flasher window did not answer in time."));
  // The time-out has to remove the entry itself, or each unanswered request would leave one
  // behind.
  EXPECT_EQ(pending_.waiting(), 0u);
  // A reply after the time-out, a second reply and an unknown id change nothing.
  debug_reply(pending_, ids.at(0), nlohmann::json("late"));
  debug_reply(pending_, 12345, nlohmann::json("unknown"));

  // An error from emit becomes a 500 with its text as the reason, and nothing may stay behind in
  // pending_ then either.
  window_.fail = true;
  const auto failed = request(port_, "GET", "/state");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, error_body("the window is gone"));
  EXPECT_EQ(pending_.waiting(), 0u);
}

TEST_F(DebugApiTest, EventsReturnTheTailOfTheLog) {
  const auto missing = request(port_, "GET", "/events");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, error_body("No such file or directory"));

  std::string log;
  for (int i = 0; i < 25; ++i) log += nlohmann::json{{"n", i}}.dump() + "\n";
  // The blank lines are left out and the last line has no line break, yet it counts. With the 25
  // numbered lines that makes 27 entries.
  log += "   \n\n\t\r\nnot json {\r\n{\"z\":1,\"a\":2}";
  write_log(log);
  const auto all = nlohmann::json::parse(request(port_, "GET", "/events").body);
  // Without a tail the last 20 of the 27 are returned: the first 7 fall away, so the list starts
  // at n = 7, the unreadable line is at index 18 and the final object at 19.
  ASSERT_EQ(all.size(), 20u);
  EXPECT_EQ(all[0]["n"], 7);
  EXPECT_EQ(all[18], (nlohmann::json{{"raw", "not json {"}}));
  EXPECT_EQ(request(port_, "GET", "/events?tail=2").body, R"([{"raw":"not json {"},{"a":2,"z":1}])");
  EXPECT_EQ(request(port_, "GET", "/events?tail=0").body, "[]");
  // %2B1 decodes to +1, which is accepted as 1, and a parameter that is not known is ignored.
  EXPECT_EQ(request(port_, "GET", "/events?tail=%2B1&other=x").body, R"([{"a":2,"z":1}])");
  // The largest 64-bit number is a valid tail and returns all there is. One more, in the list
  // below, no longer fits and gets 400.
  EXPECT_EQ(nlohmann::json::parse(request(port_, "GET", "/events?tail=18446744073709551615").body).size(), 27u);
  for (const std::string bad : {"abc", "-1", "1.5", "", "18446744073709551616"}) {
    const auto reply = request(port_, "GET", "/events?tail=" + bad);
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_NE(reply.content_type, "application/json");
  }

  // One byte that is not UTF-8 makes the whole file unreadable: the good first line is not
  // returned, and the status is 404 as for a missing file.
  write_log("{\"a\":1}\n{\"b\":\xff}\n");
  EXPECT_EQ(request(port_, "GET", "/events").status, 404);
  // Replacing the function takes effect in the running server because the path is asked for on
  // each request.
  context_->log_path = []() -> platform::Result<fs::path> { return platform::fail("No log directory: nowhere"); };
  EXPECT_EQ(request(port_, "GET", "/events").body, error_body("No log directory: nowhere"));
}

TEST_F(DebugApiTest, DisksFollowLsblk) {
  // Three of the nine rows may come through. sdd is one byte over 2000000000000 while sdc, exactly
  // at it, passes; sde has size 0, sdf a string for rm, sda is fixed, sr0 is no disk and the size
  // of sdg is no number.
  fake_lsblk(R"(cat <<'EOF'
{"blockdevices": [
  {"name":"sdb","size":31914983424,"rm":true,"type":"disk","mountpoint":null,"model":"SD Card Reader  "},
  {"name":"sdc","size":"2000000000000","rm":true,"type":"disk","mountpoint":"/media/op/boot"},
  {"name":"sdd","size":2000000000001,"rm":true,"type":"disk","mountpoint":null,"model":"big"},
  {"name":"sde","size":0,"rm":true,"type":"disk","mountpoint":null,"model":"empty"},
  {"name":"sdf","size":1000,"rm":"1","type":"disk","mountpoint":null,"model":"string rm"},
  {"name":"sda","size":1000,"rm":false,"type":"disk","mountpoint":null,"model":"fixed"},
  {"name":"sr0","size":1000,"rm":true,"type":"rom","mountpoint":null,"model":"dvd"},
  {"name":"sdg","size":"12a","rm":true,"type":"disk","mountpoint":null,"model":"bad size"},
  {"name":"sdh","size":1000,"rm":true,"type":"disk","mountpoint":"","model":""}
]}
EOF
)");
  const auto reply = request(port_, "GET", "/disks");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Trailing spaces of a model are cut, a missing model becomes Unknown Device and an empty one
  // stays empty. A size given as a string of digits comes out as a number, an empty mount point
  // counts as none, and size_human uses steps of 1000.
  EXPECT_EQ(reply.body,
            R"([{"mount_points":[],"mounted":false,"name":"SD Card Reader","path":"/dev/sdb","removable":true,)"
            R"("size":31914983424,"size_human":"31.9 GB"},)"
            R"({"mount_points":["/media/op/boot"],"mounted":true,"name":"Unknown Device","path":"/dev/sdc",)"
            R"("removable":true,"size":2000000000000,"size_human":"2.0 TB"},)"
            R"({"mount_points":[],"mounted":false,"name":"","path":"/dev/sdh","removable":true,"size":1000,)"
            R"("size_human":"1.0 KB"}])");
  restore_path();

  fake_lsblk("echo 'lsblk: cannot read' >&2; exit 1\n");
  const auto failed = request(port_, "GET", "/disks");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, error_body("lsblk failed: lsblk: cannot read\n"));
  restore_path();

  fake_lsblk("echo '[1,2]'\n");
  // This is valid JSON but not an object with a device list, so the message differs from that of a
  // parse failure.
  EXPECT_EQ(request(port_, "GET", "/disks").body, error_body("Unexpected lsblk output format"));
  restore_path();

  fake_lsblk("echo '{\"blockdevices\": ['\n");
  EXPECT_TRUE(nlohmann::json::parse(request(port_, "GET", "/disks").body)["reason"].get<std::string>().starts_with(
      "Failed to parse lsblk output: "));
  restore_path();

  const std::string saved = std::getenv("PATH");
  // The directory is never created, so no lsblk can be found at all. PATH is put back before the
  // checks, so a failed one cannot leave it changed.
  setenv("PATH", (dir_ / "empty-bin").c_str(), 1);
  const auto missing = request(port_, "GET", "/disks");
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(missing.status, 500);
  EXPECT_TRUE(nlohmann::json::parse(missing.body)["reason"].get<std::string>().starts_with("Failed to run lsblk: "))
      << missing.body;

  // The system's own lsblk: whatever it lists, the answer is an array of well-formed rows.
  const auto direct = platform::process::run(
      {.program = "lsblk", .args = {"--json", "--output", "NAME,SIZE,RM,TYPE,MOUNTPOINT,MODEL", "--bytes"}});
  // If lsblk fails when run directly, /disks would fail too for reasons that lie in the system, so
  // the rest is skipped.
  if (!direct || !direct->succeeded()) GTEST_SKIP() << "lsblk itself cannot list this system's disks";
  const auto real = request(port_, "GET", "/disks");
  ASSERT_EQ(real.status, 200) << real.body;
  for (const auto& row : nlohmann::json::parse(real.body)) {
    EXPECT_TRUE(row["path"].get<std::string>().starts_with("/dev/") || row["path"].get<std::string>().starts_with("usb:"));
    EXPECT_EQ(row["removable"], true);
  }
}

TEST(DebugPort, CommandLineThenEnvironment) {
  using Args = std::vector<std::string>;
  // A usable command-line value wins, and an unusable one falls back to the environment. Only the
  // first --debug-port counts: x followed by 8765 gives nothing. A plus sign and leading zeros are
  // accepted, a leading space and the form with = are not, and 0 is a valid answer distinct from
  // none.
  const struct {
    Args args;
    std::optional<std::string> env;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {{"velmora-flasher", "--debug-port", "8765"}, "9000", 8765},
      {{"velmora-flasher", "--debug-port", "abc"}, "9000", 9000},
      {{"velmora-flasher", "--debug-port", "abc"}, std::nullopt, std::nullopt},
      {{"velmora-flasher", "--debug-port", "+8765"}, std::nullopt, 8765},
      {{"velmora-flasher", "--debug-port", "08765"}, std::nullopt, 8765},
      {{"velmora-flasher", "--debug-port", "0"}, std::nullopt, 0},
      {{"velmora-flasher", "--debug-port", "70000"}, std::nullopt, std::nullopt},
      {{"velmora-flasher", "--debug-port", "-1"}, std::nullopt, std::nullopt},
      {{"velmora-flasher", "--debug-port", ""}, std::nullopt, std::nullopt},
      {{"velmora-flasher", "--debug-port", " 8765"}, std::nullopt, std::nullopt},
      {{"velmora-flasher", "--debug-port"}, "9000", 9000},
      {{"velmora-flasher", "--debug-port=8765"}, std::nullopt, std::nullopt},
      {{"velmora-flasher", "--debug-port", "x", "--debug-port", "8765"}, std::nullopt, std::nullopt},
      {{"velmora-flasher", "--DEBUG-PORT", "8765"}, std::nullopt, std::nullopt},
      {{"velmora-flasher", "--debug-port", "\xff"}, "9000", 9000},
      {{"velmora-flasher"}, "+", std::nullopt},
      {{"velmora-flasher"}, "65535", 65535},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(choose_debug_port(c.args, c.env), c.port) << shown << "env=" << c.env.value_or("unset");
  }
  EXPECT_FALSE(process_arguments().empty());
}

TEST(DebugServe, APortInUseIsReportedAndTheTaskEnds) {
  // Also when the listener that holds it allows sharing the port.
  for (const bool share : {false, true}) {
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  // On Linux a second socket of the same user with SO_REUSEPORT could bind this port as well, and
  // the two would split the connections. The error expected in this round too shows that the
  // server does not share.
  if (share) {
    ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(blocker, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
  const unsigned port = ntohs(address.sin_port);

  auto context = std::make_shared<const DebugApiContext>();
  ::testing::internal::CaptureStderr();
  // Runs on the test's own thread and returns only because listening fails; a server that started
  // would block here. An empty context is enough, as no request is served.
  serve_debug_api(context, static_cast<std::uint16_t>(port));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::close(blocker);
  EXPECT_EQ(err, "debug api cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use\n")
      << share;
  }
}

TEST(DebugPort, AskingForAnUnusablePortSaysWhy) {
  using Args = std::vector<std::string>;
  const std::string range = "a port number from 0 to 65535";
  // The line names the option or variable at fault and quotes the value. An empty value is
  // described in words, and so is one with a control character: the escape sequence in the fifth
  // case would otherwise act on the terminal that shows the message.
  const struct {
    Args args;
    std::optional<std::string> env;
    std::optional<std::string> line;
  } cases[] = {
      {{"velmora-flasher", "--debug-port"}, std::nullopt, "debug api is off: --debug-port needs " + range + " after it"},
      {{"velmora-flasher", "--debug-port", "abc"}, std::nullopt,
       "debug api is off: --debug-port needs " + range + ", not \"abc\""},
      {{"velmora-flasher", "--debug-port", "99999"}, std::nullopt,
       "debug api is off: --debug-port needs " + range + ", not \"99999\""},
      {{"velmora-flasher", "--debug-port", ""}, std::nullopt,
       "debug api is off: --debug-port needs " + range + ", not an empty value"},
      {{"velmora-flasher", "--debug-port", "\x1b[2J"}, std::nullopt,
       "debug api is off: --debug-port needs " + range + ", not that value"},
      {{"velmora-flasher"}, "x", "debug api is off: VELMORA_FLASHER_DEBUG_PORT needs " + range + ", not \"x\""},
      // The API starts, or nobody asked for it: nothing to say.
      {{"velmora-flasher", "--debug-port", "abc"}, "9000", std::nullopt},
      {{"velmora-flasher", "--debug-port", "0"}, std::nullopt, std::nullopt},
      {{"velmora-flasher", "--debug-port", "8765"}, std::nullopt, std::nullopt},
      {{"velmora-flasher"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(debug_port_refusal(c.args, c.env), c.line) << shown << "env=" << c.env.value_or("unset");
  }
}

}  // namespace
}  // namespace velmora_flasher::debugapi
