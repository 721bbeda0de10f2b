// The provision text against base64 made by the system's own tools (coreutils `base64` and
// `basenc`), so that our decoder is checked against an independent encoder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "flasher_core/provision/provision_text.hpp"
#include "platform_base64/base64.hpp"

extern char** environ;

namespace flasher_core::provision {
namespace {

namespace fs = std::filesystem;

class ProvisionText : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/provision-text-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `argv` with `input` on its standard input and returns its standard output.
  std::string run_tool(std::vector<std::string> argv, const std::string& input) {
    const fs::path in = dir_ / "in", out = dir_ / "out";
    std::ofstream(in, std::ios::binary) << input;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << " failed";
    std::ifstream f(out, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::string base64_w0(const std::string& json) { return run_tool({"base64", "-w0"}, json); }

  fs::path dir_;
};

// "???" encodes to "Pz8/", so this record's base64 holds "/" (and "+" via ">>>"  -> "Pj4+").
const std::string sample_json =
    R"({"hostname":"???>>>","wifi":{"ssid":"caf\u00e9","password":"p","country":"FR"},"init_format":"cloud-init"})";

TEST_F(ProvisionText, DecodesTextMadeByTheSystemEncoder) {
  const std::string text = base64_w0(sample_json);
  ASSERT_NE(text.find('/'), std::string::npos);
  auto c = decode_provision_text(text);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->hostname, R"(???>>>)");
  EXPECT_EQ(c->wifi->ssid, "caf\xc3\xa9");
  EXPECT_EQ(c->init_format, InitFormat::CloudInit);

  // Our own encoder produces exactly what the system's does, for our writer's output.
  ProvisionConfig record = *c;
  record.restore = R"({"k":"\"quoted\""})";
  const std::string json = serialize_provision_config(record);
  EXPECT_EQ(encode_provision_base64(json), base64_w0(json));
  EXPECT_EQ(*decode_provision_text(encode_provision_base64(json)), record);

  // The caller trims the file's content; a trailing newline is then harmless.
  std::string with_newline = text + "\n";
  EXPECT_FALSE(decode_provision_text(with_newline).has_value());
  with_newline.pop_back();
  EXPECT_TRUE(decode_provision_text(with_newline).has_value());
}

TEST_F(ProvisionText, RefusesTextThatIsNotStrictStandardBase64) {
  // Pad the record until its encoding needs padding, so that stripping it is a fault.
  std::string json = sample_json;
  std::string text = base64_w0(json);
  while (text.back() != '=' || text[text.size() - 2] == '=') {
    json.insert(json.size() - 1, " ");
    text = base64_w0(json);
  }
  const std::string wrapped = run_tool({"base64", "-w", "40"}, json);
  const std::string url_safe = run_tool({"basenc", "--base64url", "-w0"}, json);
  ASSERT_NE(url_safe, text);
  std::string unpadded = text;
  unpadded.pop_back();
  // One '=' means the last data character carries 2 spare bits; set one of them.
  std::string dirty = text;
  const std::size_t last = dirty.size() - 2;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  dirty[last] = alphabet[alphabet.find(dirty[last]) | 1];

  struct Case {
    std::string name, text, reason;
  };
  const std::size_t first_url = url_safe.find_first_of("-_");
  ASSERT_NE(first_url, std::string::npos);
  const Case cases[] = {
      {"line breaks", wrapped, "invalid character 0x0a at offset 40"},
      {"URL-safe alphabet", url_safe,
       "invalid character '" + std::string(1, url_safe[first_url]) + "' at offset " + std::to_string(first_url)},
      {"missing padding", unpadded, "invalid padding"},
      {"non-zero padding bits", dirty,
       "invalid last character '" + std::string(1, dirty[last]) + "' at offset " + std::to_string(last)},
      {"leading space", " " + text, "invalid character 0x20 at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_provision_text(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Failed to decode provision config: " + c.reason);
  }
}

TEST_F(ProvisionText, RefusesDecodedBytesThatAreNotOneRecord) {
  struct Case {
    std::string json, reason;
  };
  const Case cases[] = {
      {R"({"init_format":"first-run"} {"init_format":"first-run"})", "trailing characters at line 1 column 29"},
      {R"({"init_format":"first-run"};)", "trailing characters at line 1 column 28"},
      {"{\"hostname\":\"a\"\n}", "missing field `init_format` at line 2 column 1"},
      {R"({"init_format":"first-run","init_format":"first-run"})", "duplicate field `init_format` at line 1 column 28"},
      {"", "EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = decode_provision_text(base64_w0(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error(), "Failed to parse provision config: " + c.reason);
  }
  // White space around the decoded value is fine.
  EXPECT_TRUE(decode_provision_text(base64_w0("\n {\"init_format\":\"first-run\"}\r\n\t")).has_value());
}

}  // namespace
}  // namespace flasher_core::provision
