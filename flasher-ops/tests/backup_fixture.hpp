// A private data directory for backup tests: XDG_DATA_HOME points into a fresh temporary
// directory, and VELMORA_API_URL is cleared, for the length of one test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace backup_test {

// Sets or clears one variable for its own lifetime and then puts the former state back. It keeps
// the name as a bare pointer, so the name must outlive it, as the string literals used here do.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, since setenv may invalidate what getenv returned.
    // An empty old_ means the variable was not set, which differs from set to "".
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class BackupStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/velmora-backups-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    data_.emplace("XDG_DATA_HOME", (root_ / "data").c_str());
    api_.emplace("VELMORA_API_URL", nullptr);
    dir_ = root_ / "data" / "one.velmora.flasher" / "backups";
  }
  void TearDown() override {
    data_.reset();
    api_.reset();
    std::filesystem::remove_all(root_);
  }

  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // card and extra go in as raw JSON. extra follows card directly, so it needs its own leading
  // comma, as in ,"sameDrone":true.
  static std::string document(const std::string& hostname, const std::string& created,
                              const std::string& card = "null", const std::string& extra = "") {
    return fmt::format(R"({{"format":1,"created":"{}","hostname":"{}","card":{}{}}})", created, hostname, card,
                       extra);
  }

  std::filesystem::path root_;
  std::filesystem::path dir_;
  std::optional<EnvVar> data_;
  std::optional<EnvVar> api_;
};

}  // namespace backup_test
