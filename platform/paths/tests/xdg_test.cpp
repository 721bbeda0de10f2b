// The XDG lookups against a controlled environment.
#include "platform_paths/xdg.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets (or unsets, with nullopt) one variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1); else unsetenv(name);
  }
  ~ScopedEnv() {
    // A variable that was unset before is unset again rather than left empty, since the two are
    // different states.
    if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
  }
 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Works out the expected home independently of the library; an empty result means there is none to
// compare with.
std::string password_home() {
  passwd* entry = getpwuid(geteuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST(Xdg, DirectoriesFollowTheVariablesOnlyWhenAbsolute) {
  struct Case {
    std::optional<std::string> xdg;
    std::string expected_cache;
  };
  // One absolute value is taken as it stands, while the relative, empty and unset ones all lead to
  // the folder under HOME.
  const Case cases[] = {
      {"/var/tmp/c", "/var/tmp/c"},
      {"relative/cache", "/home/op/.cache"},
      {"", "/home/op/.cache"},
      {std::nullopt, "/home/op/.cache"},
  };
  // Fixes the home directory so that the fallback paths do not depend on who runs the test.
  ScopedEnv home("HOME", "/home/op");
  for (const auto& c : cases) {
    // These three are restored at the end of each pass, so no case sees the values of the one
    // before.
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
    ScopedEnv data("XDG_DATA_HOME", c.xdg);
    ScopedEnv config("XDG_CONFIG_HOME", c.xdg);
    SCOPED_TRACE(c.xdg.value_or("<unset>"));
    EXPECT_EQ(platform::paths::cache_dir().value(), c.expected_cache);
    const bool absolute = c.xdg && !c.xdg->empty() && c.xdg->front() == '/';
    EXPECT_EQ(platform::paths::data_dir().value(),
              absolute ? *c.xdg : std::string("/home/op/.local/share"));
    EXPECT_EQ(platform::paths::config_dir().value(),
              absolute ? *c.xdg : std::string("/home/op/.config"));
  }
}

TEST(Xdg, EmptyHomeFallsBackToThePasswordDatabase) {
  const std::string expected = password_home();
  // Without a password entry there is no fallback to observe, so the test is skipped instead of
  // failing.
  if (expected.empty()) GTEST_SKIP() << "the current user has no password entry";
  ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
  // Empty and unset must behave alike, so both are tried.
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(platform::paths::home_dir().value(), expected);
    // With XDG_CACHE_HOME unset, the cache path must build on the same fallback home.
    EXPECT_EQ(platform::paths::cache_dir().value(), std::filesystem::path(expected) / ".cache");
  }
}

TEST(Xdg, AppDirectoriesAreNamedAfterTheIdentifierAndNotCreated) {
  ScopedEnv home("HOME", "/nonexistent-home-for-test");
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  auto dir = platform::paths::app_data_dir("one.velmora.flasher");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, "/nonexistent-home-for-test/.local/share/one.velmora.flasher");
  // The home path is one that should not exist, so finding the folder would mean that the lookup
  // had created it.
  EXPECT_FALSE(std::filesystem::exists(*dir));
}

TEST(Xdg, TempDirIsTmpdirOrTmp) {
  {
    // The inner block ends this setting before the loop below applies its own.
    ScopedEnv tmp("TMPDIR", "/var/scratch");
    EXPECT_EQ(platform::paths::temp_dir(), "/var/scratch");
  }
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv tmp("TMPDIR", value);
    EXPECT_EQ(platform::paths::temp_dir(), "/tmp");
  }
}

}  // namespace
