// The updater against a loopback HTTPS server, with artifacts signed by the real minisign.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform_webview/minisign.hpp"
#include "platform_webview/plugins/updater.hpp"

using namespace platform::webview;
namespace fs = std::filesystem;

namespace {

// Runs the updater end to end: a test publishes a manifest and a signed artifact, the plugin
// checks and installs, and the test inspects the result on disk. Keys and certificate are made
// once for the suite, while server, port and install folder are new for each test. Test thread and
// server threads share the manifest and artifact strings under one mutex. publish() comes before
// check(), and the release that check() returns is what download_and_install() takes.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

int sh(const std::string& command) { return std::system(command.c_str()); }

std::string base64(const std::string& s) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Three bytes form a 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E,
  // giving 19, 22, 5 and 46, thus "TWFu". Writing i + 2 < size instead of size - 2 avoids unsigned
  // wrap-around for short input.
  for (; i + 2 < s.size(); i += 3) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += abc[(v >> k) & 63];
  }
  // One byte left over fills two characters and two signs of padding, so "M" gives "TQ=="; two
  // bytes fill three characters and one sign, so "Ma" gives "TWE=". Empty input takes neither
  // branch.
  if (i + 1 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Keys, certificate and a server, made once for the whole suite.
class Updater : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/velmora-updater-XXXXXX";
    dir_ = mkdtemp(pattern);
    auto d = dir_.string();
    // -W makes keys without a password, so neither this nor the later signing stops at a prompt.
    // The second pair provides a valid signature from the wrong key.
    ASSERT_EQ(sh("cd " + d + " && minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1"), 0);
    ASSERT_EQ(sh("cd " + d + " && minisign -G -W -p other.pub -s other.sec >/dev/null 2>&1"), 0);
    ASSERT_EQ(sh("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout tls.key -out tls.crt "
                 "-days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1"), 0);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    server_ = std::make_unique<httplib::SSLServer>((dir_ / "tls.crt").c_str(), (dir_ / "tls.key").c_str());
    server_->Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      // Handlers run on the server's threads while the test may be publishing the next release.
      std::lock_guard lock(mutex_);
      res.set_content(manifest_, "application/json");
    });
    server_->Get("/artifact", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.set_content(artifact_, "application/octet-stream");
    });
    // Bound before the thread starts, so the port is known, and connections can queue, by the time
    // a test builds its URLs.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // The suite shares dir_, so a counter gives each test its own folder and leftovers() sees
    // nothing from an earlier one.
    install_dir_ = dir_ / ("install-" + std::to_string(counter_++));
    fs::create_directories(install_dir_);
    spit(install_dir_ / "velmora-flasher", "old executable");
    fs::permissions(install_dir_ / "velmora-flasher", fs::perms(0755));
  }
  void TearDown() override {
    // stop() makes the listening call return; without it join() would wait forever.
    server_->stop();
    thread_.join();
  }

  // Signs `artifact` with the named key and trusted comment; serves both.
  void publish(const std::string& manifest_version, const std::string& artifact,
               const std::string& trusted, const std::string& key = "key", bool legacy = false,
               const std::optional<std::string>& served = std::nullopt) {
    auto file = dir_ / "artifact.bin";
    spit(file, artifact);
    // A signature from an earlier call must not be taken for this one's.
    fs::remove(dir_ / "artifact.bin.minisig");
    // The trusted comment is covered by the signature, which is why the tests put the version
    // there. -l asks minisign for its legacy format, which signs the file itself and not its hash.
    std::string cmd = "cd " + dir_.string() + " && minisign -S -W " + (legacy ? "-l " : "") + "-s " + key +
                      ".sec -m artifact.bin -t '" + trusted + "' >/dev/null 2>&1";
    ASSERT_EQ(sh(cmd), 0) << cmd;
    nlohmann::json m = {{"version", manifest_version}, {"date", "2026-12-01T10:00:00Z"},
                        {"notes", "Faster writes"}, {"url", base() + "/artifact"},
                        {"signature", slurp(dir_ / "artifact.bin.minisig")}};
    // Taken only once signing is done; manifest and artifact then change together under the lock.
    std::lock_guard lock(mutex_);
    manifest_ = m.dump();
    // With `served` given, the signature still belongs to `artifact` but other bytes are
    // delivered: that is the tampered download.
    artifact_ = served.value_or(artifact);
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

  UpdaterPlugin plugin(const std::string& pubkey_file = "key.pub", const std::string& current = "0.3.10") {
    UpdaterSettings s;
    s.endpoints = {base() + "/latest.json"};
    // The setting takes the whole key file in base64, comment line included, although its second
    // line is base64 already.
    s.pubkey = base64(slurp(dir_ / pubkey_file));
    s.current_version = current;
    s.target = install_dir_ / "velmora-flasher";
    s.ca_file = (dir_ / "tls.crt").string();
    return UpdaterPlugin(s);
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // Whatever else lies in the install folder counts, so a temporary download is noticed under
    // any name.
    for (const auto& e : fs::directory_iterator(install_dir_)) {
      if (e.path().filename() != "velmora-flasher") out.push_back(e.path().filename().string());
    }
    return out;
  }

  static inline fs::path dir_;
  static inline int counter_ = 0;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::string manifest_, artifact_;
  fs::path install_dir_;
};

}  // namespace

TEST_F(Updater, AcceptsASignedNewerReleaseAndReplacesTheExecutableAtomically) {
  for (bool legacy : {false, true}) {
    // 3145745 bytes before the suffix, enough for the progress reports to have something to add
    // up; the suffix makes the two rounds install different contents.
    std::string artifact(3 * 1024 * 1024 + 17, 'x');
    artifact += legacy ? "legacy" : "prehashed";
    publish("0.3.11", artifact, "version:0.3.11\tfile:velmora-flasher", "key", legacy);
    auto up = plugin();
    auto found = up.check();
    // The result has two layers: the outer one fails when the check itself failed, the inner one
    // is empty when there is nothing newer.
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "0.3.11");
    EXPECT_EQ((*found)->current_version, "0.3.10");
    EXPECT_EQ((*found)->body, "Faster writes");

    struct stat before {};
    ASSERT_EQ(stat(up.settings().target.c_str(), &before), 0);
    std::vector<nlohmann::json> events;
    auto status = up.download_and_install(**found, [&](const nlohmann::json& m) { events.push_back(m); });
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(slurp(up.settings().target), artifact);
    struct stat after {};
    ASSERT_EQ(stat(up.settings().target.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "replaced by a rename, not rewritten in place";
    // The served bytes carry no file mode, so 0755 has to be carried over from the old executable
    // or set by the updater.
    EXPECT_EQ(after.st_mode & 0777, 0755u);
    EXPECT_TRUE(leftovers().empty());

    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["event"], "Started");
    EXPECT_EQ(events.front()["data"]["contentLength"], artifact.size());
    EXPECT_EQ(events.back(), (nlohmann::json{{"event", "Finished"}}));
    std::uint64_t sum = 0;
    // The first and last events are Started and Finished; those between must be Progress, and
    // their chunk lengths must add up to the artifact.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      ASSERT_EQ(events[i]["event"], "Progress");
      sum += events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(sum, artifact.size());
    // The installed file passes minisign's own check too.
    spit(dir_ / "installed.minisig", nlohmann::json::parse(manifest_)["signature"].get<std::string>());
    EXPECT_EQ(sh("minisign -V -q -p " + (dir_ / "key.pub").string() + " -x " + (dir_ / "installed.minisig").string() +
                 " -m " + up.settings().target.string()), 0);
    // The second round needs the old executable back, with its mode, before it installs the
    // legacy-signed file.
    fs::remove(up.settings().target);
    spit(up.settings().target, "old executable");
    fs::permissions(up.settings().target, fs::perms(0755));
  }
}

TEST_F(Updater, RefusesEverythingThatIsNotASignedNewerRelease) {
  struct Case {
    const char* name;
    std::string manifest_version, trusted, key, pubkey;
    std::optional<std::string> served;
    std::string expected;
  };
  std::string genuine = "new executable";
  // A key file whose id is ours but whose key is someone else's: the id check passes, the
  // signature check must not.
  auto key_bytes = [](const std::string& file) {
    // The first line of a key file is a comment, the second the key in base64. The buffer starts
    // at the text's length, always enough for the shorter decoded bytes, and is then cut to the
    // real length.
    std::string line = file.substr(file.find('\n') + 1);
    line = line.substr(0, line.find('\n'));
    std::string out(line.size(), '\0');
    std::size_t len = 0;
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), line.data(),
                                line.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL), 0);
    out.resize(len);
    return out;
  };
  // A minisign public key is 2 bytes of algorithm, 8 of key id and 32 of key, 42 in all. The first
  // 10 come from our key and the remaining 32 from the other.
  std::string mixed = key_bytes(slurp(dir_ / "key.pub")).substr(0, 10) +
                      key_bytes(slurp(dir_ / "other.pub")).substr(10);
  ASSERT_EQ(mixed.size(), 42u);
  spit(dir_ / "mixed.pub", "untrusted comment: same id, other key\n" + base64(mixed) + "\n");
  // Each row departs from a good release in one respect, and the expected text shows which check
  // refused it. The version rows are signed with the right key, so only the version in the trusted
  // comment can stop them.
  std::vector<Case> cases = {
      {"tampered file", "0.3.11", "version:0.3.11", "key", "key.pub", std::string("evil executable"),
       "The signature does not match the file"},
      {"signed by another key", "0.3.11", "version:0.3.11", "other", "key.pub", std::nullopt,
       "signed with a different key"},
      {"verified with another key", "0.3.11", "version:0.3.11", "key", "other.pub", std::nullopt,
       "signed with a different key"},
      {"a key with our id but another key", "0.3.11", "version:0.3.11", "key", "mixed.pub", std::nullopt,
       "The signature does not match the file"},
      {"replayed equal version", "0.3.11", "version:0.3.10", "key", "key.pub", std::nullopt,
       "is not the offered 0.3.11"},
      {"older signed release offered as old", "0.3.11", "version:0.3.9", "key", "key.pub", std::nullopt,
       "is not the offered"},
      {"no version in the signature", "0.3.11", "timestamp:1\tfile:x", "key", "key.pub", std::nullopt,
       "does not name the version"},
  };
  for (const auto& c : cases) {
    publish(c.manifest_version, genuine, c.trusted, c.key, false, c.served);
    auto up = plugin(c.pubkey);
    auto found = up.check();
    // The manifest offers 0.3.11 over 0.3.10 in every row, so check() succeeds; the refusal has to
    // come from the install step.
    ASSERT_TRUE(found && *found) << c.name;
    auto status = up.download_and_install(**found, {});
    ASSERT_FALSE(status) << c.name;
    EXPECT_NE(status.error().find(c.expected), std::string::npos) << c.name << ": " << status.error();
    EXPECT_TRUE(status.error().starts_with("The update was not installed: ")) << status.error();
    // A refusal must leave the old executable as it was and no partial download beside it.
    EXPECT_EQ(slurp(up.settings().target), "old executable") << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(Updater, ASignatureForTheRunningVersionCannotBeReplayed) {
  // The manifest claims a newer version, the signature is for the running one: refused.
  publish("0.3.12", "replayed", "version:0.3.10");
  auto up = plugin();
  auto found = up.check();
  ASSERT_TRUE(found && *found);
  auto status = up.download_and_install(**found, {});
  ASSERT_FALSE(status);
  // Signed and offered alike, but not newer than what runs: check offers nothing at all.
  publish("0.3.10", "same", "version:0.3.10");
  auto none = up.check();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  publish("0.2.0", "older", "version:0.2.0");
  none = up.check();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A newer pre-release of the same patch is newer; a build-metadata change is not.
  auto pre = plugin("key.pub", "0.3.11-beta.1");
  publish("0.3.11", "final", "version:0.3.11");
  auto final_found = pre.check();
  ASSERT_TRUE(final_found && *final_found);
  publish("0.3.10+build.7", "rebuilt", "version:0.3.10+build.7");
  none = up.check();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(Updater, CheckFailsClearlyWithoutKeyHttpsOrAManifest) {
  // A good release is on offer, so each failure below comes from the one setting or answer that
  // was changed.
  publish("0.3.11", "x", "version:0.3.11");
  UpdaterSettings s;
  s.endpoints = {base() + "/latest.json"};
  s.current_version = "0.3.10";
  s.ca_file = (dir_ / "tls.crt").string();
  auto no_key = UpdaterPlugin(s).check();
  ASSERT_FALSE(no_key);
  EXPECT_NE(no_key.error().find("no update key"), std::string::npos);

  s.pubkey = base64(slurp(dir_ / "key.pub"));
  // The address leads to the same TLS port, but the expected message is about the scheme and not
  // about a failed connection.
  s.endpoints = {"http://127.0.0.1:" + std::to_string(port_) + "/latest.json"};
  auto plain = UpdaterPlugin(s).check();
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("is not https"), std::string::npos) << plain.error();

  // The server has no handler for this path and answers 404, which has to appear in the message.
  s.endpoints = {base() + "/missing.json"};
  auto missing = UpdaterPlugin(s).check();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("404"), std::string::npos) << missing.error();

  {
    std::lock_guard lock(mutex_);
    // The manifest itself arrives over https; its artifact link is plain http, and check() has to
    // refuse that before any download starts.
    manifest_ = R"({"version":"0.3.11","url":"http://127.0.0.1/artifact","signature":"x"})";
  }
  s.endpoints = {base() + "/latest.json"};
  auto insecure = UpdaterPlugin(s).check();
  ASSERT_FALSE(insecure);
  EXPECT_NE(insecure.error().find("not https"), std::string::npos) << insecure.error();

  // A manifest is a few hundred bytes: two megabytes are refused, not collected.
  {
    std::lock_guard lock(mutex_);
    // 2 << 20 is 2097152 bytes, twice the limit of 1048576 named in the message. Blanks alone are
    // no valid JSON either, so the message proves that the length stopped it and not the parser.
    manifest_ = std::string(2 << 20, ' ');
  }
  auto huge = UpdaterPlugin(s).check();
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().find("The answer is longer than 1048576 bytes"), std::string::npos) << huge.error();
}
