// The first-run script and the cloud-init files: golden texts, the nothing-to-write rule, the
// derived values, and checks by independent tools (bash -n, shellcheck, PyYAML).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "flasher_core/provision/first_boot.hpp"
#include "flasher_core/provision/records.hpp"
#include "platform_process/run.hpp"

namespace fp = flasher_core::provision;
namespace fs = std::filesystem;

namespace {

// The blanks and the apostrophe in the key's last part make quoting matter in both the shell
// script and the YAML.
const std::string kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOp op's laptop";

// Reads in binary so that golden texts are compared byte for byte. A missing file is recorded as a
// failure and gives an empty string, so the comparison that follows fails as well.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path golden(const std::string& relative) {
  return fs::path(VELMORA_SOURCE_DIR) / "flasher-core/tests/golden" / relative;
}

// Owns one temporary directory for the length of a scope. Copying is ruled out because the first
// copy destroyed would delete the directory under the other.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmora-firstboot-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& contents) const {
    std::ofstream(path_ / name, std::ios::binary) << contents;
    return path_ / name;
  }

 private:
  fs::path path_;
};

// Only a program that cannot be run counts as a failure here. The exit status is left to the
// callers, which can then print the output that explains it. The optional input is what the
// program reads on stdin.
platform::process::Outcome run(std::string program, std::vector<std::string> args,
                               std::optional<std::string> input = std::nullopt) {
  platform::process::Command command{.program = std::move(program), .args = std::move(args)};
  command.input = std::move(input);
  auto outcome = platform::process::run(command);
  EXPECT_TRUE(outcome.has_value()) << outcome.error();
  return outcome.value_or(platform::process::Outcome{});
}

void expect_shell_clean(const std::string& script, const std::string& dialect) {
  TempDir dir;
  const fs::path file = dir.write("script", script);
  // With -n the shell parses the script without executing it, so the commands that would change a
  // system do not run on the test machine.
  const auto syntax = run(dialect == "sh" ? "sh" : "bash", {"-n", file.string()});
  EXPECT_TRUE(syntax.succeeded()) << syntax.err;
  // Style findings (such as the "useless cat" the fixed text carries) are not faults.
  const auto lint = run("shellcheck", {"-s", dialect, "-S", "warning", file.string()});
  EXPECT_TRUE(lint.succeeded()) << lint.out << lint.err;
}

// PyYAML's safe_load of a document, handed back as JSON so the structure can be asserted.
nlohmann::json yaml_load(const std::string& document) {
  // The document travels over stdin and not as an argument, so its quotes, line feeds and
  // separators reach PyYAML unchanged.
  const auto outcome =
      run("python3", {"-c", "import json,sys,yaml; print(json.dumps(yaml.safe_load(sys.stdin.read())))"},
          document);
  EXPECT_TRUE(outcome.succeeded()) << outcome.err;
  // The last argument turns exceptions off: output that is not JSON becomes a discarded value, for
  // which is_object() is false.
  return nlohmann::json::parse(outcome.out, nullptr, false);
}

fp::ProvisionConfig base(fp::InitFormat format) {
  fp::ProvisionConfig config;
  config.init_format = format;
  return config;
}

// Fills in each part that produces output, for both formats. The blanks around the key and the
// password "ignored" are deliberate input: the key has to come out trimmed, and key-only mode must
// not use the password.
fp::ProvisionConfig full_key(fp::InitFormat format) {
  auto config = base(format);
  config.hostname = "drone-01";
  config.wifi = fp::WifiConfig{"Field Net", "correct horse", "GB"};
  config.tailscale = fp::TailscaleConfig{"https://hs.example.com", "tskey-auth-k1"};
  config.access = fp::AccessConfig{fp::SshMode::KeyOnly, "  " + kKey + "\n", "ignored"};
  return config;
}

fp::ProvisionConfig ssh_off(fp::InitFormat format) {
  auto config = base(format);
  config.access = fp::AccessConfig{fp::SshMode::Disabled, std::nullopt, std::nullopt};
  return config;
}

// Returns a reference into the argument, so the caller has to keep the rendered files in a
// variable for as long as it uses the result. On the wrong format a static empty record is
// returned, which keeps the reference valid while the failure is reported.
const fp::FirstRunFiles& as_first_run(const fp::FirstBootFiles& files) {
  static const fp::FirstRunFiles none;
  if (!files || !std::holds_alternative<fp::FirstRunFiles>(*files)) {
    ADD_FAILURE() << "expected the first-run format";
    return none;
  }
  return std::get<fp::FirstRunFiles>(*files);
}

// The same lifetime rule holds as for as_first_run. Callers that pass a temporary must copy the
// vector with plain auto, as the tests below do; binding it to a reference would leave it dangling
// after the statement.
const std::vector<fp::BootFile>& as_cloud_init(const fp::FirstBootFiles& files) {
  static const std::vector<fp::BootFile> none;
  if (!files || !std::holds_alternative<fp::CloudInitFiles>(*files)) {
    ADD_FAILURE() << "expected the cloud-init format";
    return none;
  }
  return std::get<fp::CloudInitFiles>(*files).files;
}

TEST(FirstRunScript, MatchesGoldenTextsAndPassesShellChecks) {
  auto open_wifi = base(fp::InitFormat::FirstRun);
  open_wifi.hostname = "Not-A-Label";  // fails the host-label rule: no hostname block
  // An empty password means an open network. The tab and the line feed put control characters into
  // the SSID and the country, so the golden text pins what becomes of them.
  open_wifi.wifi = fp::WifiConfig{"Caf\té", "", "D\nE"};
  open_wifi.tailscale = fp::TailscaleConfig{"", "tskey-2\r\n"};
  // Both kinds of quotation mark and the outer white space have to get through shell quoting in
  // the way the golden text shows.
  open_wifi.access = fp::AccessConfig{fp::SshMode::Password, std::nullopt, "  it's \"secret\" \t"};

  const struct {
    std::string golden;
    fp::ProvisionConfig config;
  } cases[] = {
      {"first_run/full-key.sh", full_key(fp::InitFormat::FirstRun)},
      {"first_run/open-wifi-password.sh", open_wifi},
      {"first_run/ssh-off.sh", ssh_off(fp::InitFormat::FirstRun)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    const auto files = fp::render_first_boot_files(c.config);
    const auto& first_run = as_first_run(files);
    EXPECT_EQ(first_run.script.name, "firstrun.sh");
    EXPECT_EQ(first_run.script.contents, read_file(golden(c.golden)));
    // The suffix starts with a blank because it is joined directly to the last parameter on the
    // line. Its three parameters take 30, 34 and 40 characters with their leading blanks, which
    // gives the 104 checked below.
    EXPECT_EQ(first_run.cmdline_suffix,
              " systemd.run=/boot/firstrun.sh systemd.run_success_action=reboot "
              "systemd.unit=kernel-command-line.target");
    EXPECT_EQ(first_run.cmdline_suffix.size(), 104u);
    expect_shell_clean(first_run.script.contents, "bash");
  }
}

TEST(FirstRunScript, KeyInstallScriptIsCleanPosixShell) {
  // key_install_script() comes without an interpreter line, so one is put in front, just as in the
  // cloud-init write_files entry. The check uses the sh dialect because runcmd starts the script
  // with sh, where bash extensions could fail.
  expect_shell_clean("#!/bin/sh\n" + std::string(fp::key_install_script()), "sh");
  EXPECT_EQ(std::count(fp::key_install_script().begin(), fp::key_install_script().end(), '\n'), 27);
}

TEST(FirstRunScript, DerivedValuesDecideTheBlocks) {
  struct Case {
    std::string what;
    fp::ProvisionConfig config;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Starts from disabled SSH because that alone is something to write. Without it a config whose
  // only value is the bad hostname "-ab" would render no files, and as_first_run would fail before
  // the script could be searched.
  auto with = [](auto change) {
    auto config = base(fp::InitFormat::FirstRun);
    config.access = fp::AccessConfig{fp::SshMode::Disabled, std::nullopt, std::nullopt};
    change(config);
    return config;
  };
  // The start of the line that writes /etc/hostname. Its absence from the script shows that the
  // hostname block was left out.
  const std::string hostname_line = "   echo ";
  // A host label has at most 63 characters and no hyphen at either end, so "a-1-b" is used while
  // 64 letters are not. A WiFi password of 64 hex digits is taken as a ready key: it is written
  // without quotes and in lower case. Control characters are dropped from the SSID, so "a\nb"
  // becomes "ab".
  const Case cases[] = {
      {"valid hostname", with([](auto& c) { c.hostname = "a-1-b"; }),
       {"   echo a-1-b >/etc/hostname\n", "127.0.1.1\\ta-1-b/g"}, {}},
      {"leading hyphen", with([](auto& c) { c.hostname = "-ab"; }), {}, {hostname_line}},
      {"trailing hyphen", with([](auto& c) { c.hostname = "ab-"; }), {}, {hostname_line}},
      {"64 characters", with([](auto& c) { c.hostname = std::string(64, 'a'); }), {}, {hostname_line}},
      {"upper case hex key", with([](auto& c) { c.wifi = fp::WifiConfig{"n", std::string(64, 'F'), "US"}; }),
       {"   psk=" + std::string(64, 'f') + "\n"}, {}},
      {"ssid with line feed", with([](auto& c) { c.wifi = fp::WifiConfig{"a\nb", "", "US"}; }),
       {"   ssid=\"ab\"\n", "   key_mgmt=NONE\n"}, {}},
      {"control server quoting", with([](auto& c) { c.tailscale = fp::TailscaleConfig{"a\"b\\c", "k"}; }),
       {"{\"loginServer\":\"a\\\"b\\\\c\"}\n"}, {}},
      {"auth key of control characters", with([](auto& c) { c.tailscale = fp::TailscaleConfig{"x", "\t\r"}; }),
       {}, {"tailscale"}},
      {"key-only without a usable key", with([](auto& c) {
         c.hostname = "ok";
         // The two control characters are not blank, yet nothing remains once they are removed.
         // Neither the key file nor a service command may then appear, since enabling key-only
         // access without a key would lock the operator out.
         c.access = fp::AccessConfig{fp::SshMode::KeyOnly, "\x01\x02", std::nullopt};
       }),
       {}, {"authorized-key", "systemctl"}},
      {"password mode without password", with([](auto& c) {
         // Password mode without a password does not count as something to write, so the valid
         // hostname is what gets a script rendered here.
         c.hostname = "ok";
         c.access = fp::AccessConfig{fp::SshMode::Password, std::nullopt, std::nullopt};
       }),
       {}, {"chpasswd", "systemctl"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto files = fp::render_first_boot_files(c.config);
    const std::string& script = as_first_run(files).script.contents;
    for (const auto& text : c.present) EXPECT_NE(script.find(text), std::string::npos) << text;
    for (const auto& text : c.absent) EXPECT_EQ(script.find(text), std::string::npos) << text;
  }
}

TEST(FirstBootFiles, NothingToWriteRule) {
  struct Case {
    std::string what;
    std::optional<fp::AccessConfig> access;
    // True when rendering must return no value at all, as opposed to a script or a file list with
    // little in it.
    bool absent;
  };
  // Blank is meant in the Unicode sense: a no-break space and a tab around nothing else are no
  // key. Only the credential of the chosen mode counts, so kKey does not rescue password mode with
  // a blank password.
  const Case cases[] = {
      {"no access", std::nullopt, true},
      {"key-only without key", fp::AccessConfig{fp::SshMode::KeyOnly, std::nullopt, std::nullopt}, true},
      {"key-only with blank key", fp::AccessConfig{fp::SshMode::KeyOnly, " \u00a0\t", std::nullopt}, true},
      {"password mode, blank password", fp::AccessConfig{fp::SshMode::Password, kKey, "  "}, true},
      {"ssh disabled", fp::AccessConfig{fp::SshMode::Disabled, std::nullopt, std::nullopt}, false},
      // Judged on the raw text: a key of control characters is not blank.
      {"key of control characters", fp::AccessConfig{fp::SshMode::KeyOnly, "\x01", std::nullopt}, false},
  };
  for (const auto format : {fp::InitFormat::FirstRun, fp::InitFormat::CloudInit}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto config = base(format);
      config.hostname = "Upper";  // not a host label, so it does not count
      config.access = c.access;
      // Set for each case to show that this flag alone does not make files worth writing: the
      // cases marked absent still have to give nothing.
      config.fight_mode = true;
      EXPECT_EQ(!fp::render_first_boot_files(config).has_value(), c.absent);
    }
  }
  // Any of hostname, WiFi or a Tailscale entry (even an unusable one) is something to write.
  auto tailscale_only = base(fp::InitFormat::FirstRun);
  tailscale_only.tailscale = fp::TailscaleConfig{"", ""};
  const auto files = fp::render_first_boot_files(tailscale_only);
  // With no usable value only the frame remains. It deletes the script and cuts the boot
  // parameters again, so the script runs once and not at each boot. The sed pattern removes
  // everything from " systemd.run=" to the end of the line, which is why the suffix has to come
  // last: "quiet" plus the suffix becomes "quiet" again.
  EXPECT_EQ(as_first_run(files).script.contents, "#!/bin/bash\n\nset +e\n\n"
                                                  "rm -f /boot/firstrun.sh\n"
                                                  "sed -i 's| systemd.run=.*||g' /boot/cmdline.txt 2>/dev/null || true\n"
                                                  "exit 0\n");
}

TEST(CloudInitFiles, MatchGoldenTexts) {
  auto password_open = base(fp::InitFormat::CloudInit);
  // Quotation marks and a backslash before a digit both need escaping inside a double-quoted YAML
  // string.
  password_open.wifi = fp::WifiConfig{"Ops \"Base\"\\1", "", "DE"};
  password_open.access = fp::AccessConfig{fp::SshMode::Password, kKey, " it's \"secret\" "};

  const struct {
    std::string dir;
    fp::ProvisionConfig config;
    // The expected files in order. network-config is there only when WiFi is set, so the case with
    // SSH off has two names.
    std::vector<std::string> names;
  } cases[] = {
      {"full-key", full_key(fp::InitFormat::CloudInit), {"user-data", "network-config", "meta-data"}},
      {"password-open", password_open, {"user-data", "network-config", "meta-data"}},
      {"ssh-off", ssh_off(fp::InitFormat::CloudInit), {"user-data", "meta-data"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const auto rendered = fp::render_first_boot_files(c.config);
    const auto& files = as_cloud_init(rendered);
    // Has to stop the test on a mismatch, because the loop uses the same index for both lists.
    ASSERT_EQ(files.size(), c.names.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(files[i].name, c.names[i]);
      EXPECT_EQ(files[i].contents, read_file(golden("cloud_init/" + c.dir + "/" + c.names[i])))
          << files[i].name;
    }
  }
}

TEST(CloudInitFiles, ParseAsTheIntendedYaml) {
  const auto rendered = fp::render_first_boot_files(full_key(fp::InitFormat::CloudInit));
  const auto& files = as_cloud_init(rendered);
  ASSERT_EQ(files.size(), 3u);

  const auto user = yaml_load(files[0].contents);
  ASSERT_TRUE(user.is_object());
  std::set<std::string> keys;
  for (const auto& item : user.items()) keys.insert(item.key());
  // Comparing the whole set also catches keys that should not be there, such as chpasswd in
  // key-only mode.
  EXPECT_EQ(keys, (std::set<std::string>{"hostname", "preserve_hostname", "manage_etc_hosts",
                                         "ssh_pwauth", "write_files", "runcmd"}));
  EXPECT_EQ(user["hostname"], "drone-01");
  EXPECT_EQ(user["ssh_pwauth"], false);
  const auto& entries = user["write_files"];
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0]["path"], "/root/.velmora-authorized-key");
  // Compared with a string on purpose. Without quotes PyYAML would read 0600 as an octal number
  // and return 384.
  EXPECT_EQ(entries[0]["permissions"], "0600");
  // The blanks and the line feed around the configured key are gone, and exactly one line feed
  // ends the file.
  EXPECT_EQ(entries[0]["content"], kKey + "\n");
  EXPECT_EQ(entries[1]["content"], "#!/bin/sh\n" + std::string(fp::key_install_script()));
  EXPECT_EQ(entries[2]["content"], "{\"loginServer\":\"https://hs.example.com\"}\n");
  EXPECT_EQ(entries[3]["path"], "/var/lib/velmorad/tailscale.authkey");
  EXPECT_EQ(entries[3]["content"], "tskey-auth-k1\n");
  ASSERT_EQ(user["runcmd"].size(), 2u);
  // The key installation has to stay ahead of the clean-up, which is the second command. That one
  // has the form sh, -c, text, so index 2 below picks out the text.
  EXPECT_EQ(user["runcmd"][0], nlohmann::json::parse(R"(["sh","/root/velmora-install-key.sh"])"));
  const std::string cleanup = user["runcmd"][1][2];
  EXPECT_NE(cleanup.find("printf '#cloud-config\\n' > /boot/firmware/user-data"), std::string::npos);

  const auto network = yaml_load(files[1].contents);
  EXPECT_EQ(network["version"], 2);
  const auto& wlan = network["wifis"]["wlan0"];
  EXPECT_EQ(wlan["regulatory-domain"], "GB");
  // The passphrase "correct horse" is not stored as typed. The entry holds 64 lower-case hex
  // digits, the same form in which a ready key is written.
  EXPECT_EQ(wlan["access-points"]["Field Net"]["password"],
            "9b6d3f9915a56985b02f84cf9651eade9cb70a00a33cee756827dc83f311bcb0");

  // Quotes and backslashes in the SSID and the password survive as the operator typed them.
  auto tricky = base(fp::InitFormat::CloudInit);
  // A colon followed by a blank starts a mapping value in YAML, and a blank followed by # starts a
  // comment. Unquoted, this SSID and the password below would be cut or split.
  tricky.wifi = fp::WifiConfig{"a\"b\\c: d", "", "US"};
  tricky.access = fp::AccessConfig{fp::SshMode::Password, std::nullopt, "p\"w\\d: #x"};
  const auto tricky_files = as_cloud_init(fp::render_first_boot_files(tricky));
  ASSERT_EQ(tricky_files.size(), 3u);
  EXPECT_EQ(yaml_load(tricky_files[0].contents)["chpasswd"]["users"][0]["password"], "p\"w\\d: #x");
  EXPECT_TRUE(yaml_load(tricky_files[1].contents)["wifis"]["wlan0"]["access-points"].contains("a\"b\\c: d"));
}

TEST(CloudInitFiles, LineSeparatorsCannotInjectKeys) {
  // PyYAML treats U+2028 and U+2029 as line breaks. Written out raw, the text after the first one
  // would start a new line and could be read as a top-level bootcmd key, which cloud-init would
  // execute.
  const std::string inject = "\u2028bootcmd: [ [ sh, -c, 'touch /pwned' ] ]\u2029x: 1";
  auto config = base(fp::InitFormat::CloudInit);
  config.wifi = fp::WifiConfig{"net" + inject, "secret-pass", "US" + inject};
  config.tailscale = fp::TailscaleConfig{"https://hs" + inject, "tskey" + inject};
  config.access = fp::AccessConfig{fp::SshMode::Password, std::nullopt, "pw" + inject};
  const auto files = as_cloud_init(fp::render_first_boot_files(config));
  ASSERT_EQ(files.size(), 3u);

  const auto user = yaml_load(files[0].contents);
  std::set<std::string> keys;
  for (const auto& item : user.items()) keys.insert(item.key());
  // No hostname is set, so these four keys are the complete set. An injected bootcmd or x would
  // show up as a further one.
  EXPECT_EQ(keys, (std::set<std::string>{"ssh_pwauth", "chpasswd", "write_files", "runcmd"}));
  const auto network = yaml_load(files[1].contents);
  std::set<std::string> network_keys;
  for (const auto& item : network.items()) network_keys.insert(item.key());
  EXPECT_EQ(network_keys, (std::set<std::string>{"version", "wifis"}));
  EXPECT_EQ(network["wifis"]["wlan0"]["access-points"].size(), 1u);

  // Key-only: the key sits in a literal block, where a separator would end the block.
  auto key_config = base(fp::InitFormat::CloudInit);
  key_config.access = fp::AccessConfig{fp::SshMode::KeyOnly, "ssh-ed25519 AAAA" + inject, std::nullopt};
  const auto key_files = as_cloud_init(fp::render_first_boot_files(key_config));
  const auto key_user = yaml_load(key_files[0].contents);
  EXPECT_FALSE(key_user.contains("bootcmd"));
  // The separators are removed and nothing takes their place, so "AAAA" and "bootcmd:" run
  // together on a single line that is plain file content.
  EXPECT_EQ(key_user["write_files"][0]["content"],
            "ssh-ed25519 AAAAbootcmd: [ [ sh, -c, 'touch /pwned' ] ]x: 1\n");
}

TEST(CloudInitFiles, EdgeCasesOfTheThreeFiles) {
  // Only an open network: the clean-up command alone, network-config ending in ": {}".
  auto open = base(fp::InitFormat::CloudInit);
  open.wifi = fp::WifiConfig{"cafe", "", "FR"};
  const auto open_files = as_cloud_init(fp::render_first_boot_files(open));
  ASSERT_EQ(open_files.size(), 3u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // proves that no other section stands between the header and runcmd.
  EXPECT_EQ(open_files[0].contents.rfind("#cloud-config\nruncmd:\n  - [ sh, -c, \"rm -f ", 0), 0u);
  EXPECT_TRUE(open_files[1].contents.ends_with("      \"cafe\": {}\n"));
  // meta-data is part of the result even though it has no contents.
  EXPECT_EQ(open_files[2], (fp::BootFile{"meta-data", ""}));

  // Key-only access alone: no clean-up command.
  auto key_only = base(fp::InitFormat::CloudInit);
  key_only.access = fp::AccessConfig{fp::SshMode::KeyOnly, kKey, std::nullopt};
  const auto key_files = as_cloud_init(fp::render_first_boot_files(key_only));
  // Without WiFi there is no network-config, which leaves user-data and meta-data.
  ASSERT_EQ(key_files.size(), 2u);
  EXPECT_TRUE(key_files[0].contents.ends_with("runcmd:\n  - [ sh, /root/velmora-install-key.sh ]\n"));

  // A key that cleans away entirely still passes the rule, but leaves only meta-data.
  auto empty_key = base(fp::InitFormat::CloudInit);
  empty_key.access = fp::AccessConfig{fp::SshMode::KeyOnly, "\x01\x7f", std::nullopt};
  const auto empty_files = as_cloud_init(fp::render_first_boot_files(empty_key));
  ASSERT_EQ(empty_files.size(), 1u);
  EXPECT_EQ(empty_files[0].name, "meta-data");

  // A 64-digit upper-case key goes in lower case.
  auto raw_key = base(fp::InitFormat::CloudInit);
  raw_key.wifi = fp::WifiConfig{"n", std::string(64, 'C'), "US"};
  const auto raw_files = as_cloud_init(fp::render_first_boot_files(raw_key));
  // The search text includes the quotation marks and the line end, so a longer value or an
  // unquoted one would not match.
  EXPECT_NE(raw_files[1].contents.find("password: \"" + std::string(64, 'c') + "\"\n"), std::string::npos);
}

TEST(Cmdline, AddsTheSuffixOnce) {
  const std::string suffix(fp::firstrun_cmdline_suffix);
  const struct {
    std::string current;
    // nullopt means that the file needs no write. Otherwise line ends are stripped from the end,
    // however many there are, but blanks are kept: " quiet \n" gives " quiet " and then the suffix
    // with its own blank. Parameters that are already there count wherever they stand, even with
    // "b" after them.
    std::optional<std::string> expected;
  } cases[] = {
      {"console=serial0,115200 root=PARTUUID=1-02 rootwait\n",
       "console=serial0,115200 root=PARTUUID=1-02 rootwait" + suffix},
      {"quiet\r\n\r\n", "quiet" + suffix},
      {"", suffix},
      {" quiet \n", " quiet " + suffix},
      {"quiet" + suffix + "\n", std::nullopt},
      {"a systemd.run=/boot/firstrun.sh systemd.run_success_action=reboot "
       "systemd.unit=kernel-command-line.target b",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fp::cmdline_with_suffix(c.current, suffix), c.expected) << c.current;
  // A suffix of white space adds nothing, so the line is left alone, including its line feed.
  EXPECT_EQ(fp::cmdline_with_suffix("quiet\n", " \t "), std::nullopt);
}

}  // namespace
