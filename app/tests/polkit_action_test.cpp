// The polkit action shipped with the application: a valid policy file that names the card
// write and the installed helper, and that pkexec matches to the helper's command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "platform_testing/tool_run.hpp"

namespace {

const std::filesystem::path kPolicy =
    std::filesystem::path(VELMORA_BINARY_DIR) / "packaging" / "polkit" / "one.velmora.flasher.policy";

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string annotation(const std::string& policy, const std::string& key) {
  std::smatch found;
  std::regex pattern("<annotate key=\"" + key + "\">([^<]*)</annotate>");
  return std::regex_search(policy, found, pattern) ? found[1].str() : std::string();
}

TEST(PolkitAction, NamesTheCardWriteAndTheInstalledHelper) {
  ASSERT_TRUE(std::filesystem::exists(kPolicy)) << kPolicy << " is made when the build is configured";
  const std::string policy = read(kPolicy);
  const std::string helper = annotation(policy, "org.freedesktop.policykit.exec.path");
  ASSERT_FALSE(helper.empty());
  EXPECT_TRUE(std::filesystem::path(helper).is_absolute()) << helper;
  EXPECT_EQ(std::filesystem::path(helper).filename(), "velmora-flasher");
  EXPECT_EQ(annotation(policy, "org.freedesktop.policykit.exec.argv1"), "--flash-helper");
  std::smatch message;
  ASSERT_TRUE(std::regex_search(policy, message, std::regex("<message>([^<]*)</message>")));
  EXPECT_NE(message[1].str().find("SD card"), std::string::npos) << message[1];
  EXPECT_NE(message[1].str().find(helper), std::string::npos) << message[1];
  EXPECT_EQ(policy.find('@'), std::string::npos) << "every placeholder is filled in";

  // Valid against polkit's own document type, when polkit is installed here.
  const std::filesystem::path dtd = "/usr/share/polkit-1/policyconfig-1.dtd";
  if (!std::filesystem::exists(dtd)) GTEST_SKIP() << "polkit's DTD is not installed";
  auto checked = platform::testing::run_tool({"xmllint", "--noout", "--dtdvalid", dtd.string(), kPolicy.string()});
  EXPECT_EQ(checked.exit_code, 0) << checked.output;
}

}  // namespace
