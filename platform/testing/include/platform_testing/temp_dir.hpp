// A directory under the system temp dir for one test, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>

namespace platform::testing {

class TempDir {
 public:
  // The directory is named "velmora-<tag>-XXXXXX".
  explicit TempDir(const std::string& tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace platform::testing
