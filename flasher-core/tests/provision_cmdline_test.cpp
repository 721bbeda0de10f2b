// cmdline.txt on a real FAT image made by mkfs.fat, filled with mcopy and read back with mtype.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "flasher_core/provision/cmdline.hpp"
#include "flasher_core/provision/first_boot.hpp"
#include "platform_fat/file_system.hpp"
#include "platform_process/run.hpp"

namespace fp = flasher_core::provision;
namespace fs = std::filesystem;

namespace {

// Lets FileSystem::mount work on an image file through pread and pwrite. Both take an explicit
// offset and leave the descriptor's own alone, so pos_ is the one position and seek only has to
// set it. size_ is read once at opening.
class FileStream final : public platform::fat::Stream {
 public:
  explicit FileStream(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR)), size_(fs::file_size(path)) {}
  ~FileStream() override { ::close(fd_); }
  platform::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    // Fewer bytes than asked for is still a success. The position moves by the count really read,
    // and at the end of the file that count is 0.
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(pos_));
    if (n < 0) return platform::fail("read failed");
    pos_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
  platform::Result<std::size_t> write(std::span<const std::uint8_t> data) override {
    const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(pos_));
    if (n < 0) return platform::fail("write failed");
    pos_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
  platform::Result<std::uint64_t> seek(std::uint64_t position) override { return pos_ = position; }
  platform::Status flush() override { return {}; }
  std::uint64_t size() const override { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

platform::process::Outcome run(std::string program, std::vector<std::string> args) {
  const auto outcome = platform::process::run({.program = std::move(program), .args = std::move(args)});
  // A failure is recorded without stopping the test. The message is the tool's stderr if it ran,
  // or the launch error if it did not, and in the latter case the caller gets an empty Outcome.
  EXPECT_TRUE(outcome && outcome->succeeded()) << (outcome ? outcome->err : outcome.error());
  return outcome.value_or(platform::process::Outcome{});
}

class CmdlineOnFat : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string and not a
    // temporary path.
    std::string pattern = (fs::temp_directory_path() / "velmora-cmdline-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    image_ = dir_ / "boot.img";
    fresh_image();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void fresh_image() {
    // mkfs.fat -C creates the image itself and refuses an existing file, so the old one goes
    // first. The size is in blocks of 1024 bytes: 32768 of them make 32 MiB.
    fs::remove(image_);
    run("mkfs.fat", {"-C", "-F", "16", image_.string(), "32768"});
  }

  void put(const std::string& contents) {
    const fs::path file = dir_ / "cmdline.txt";
    // The unnamed stream is closed at the end of this statement, so mcopy sees the whole file.
    // Binary mode keeps "\r\n" as written.
    std::ofstream(file, std::ios::binary) << contents;
    run("mcopy", {"-o", "-i", image_.string(), file.string(), "::cmdline.txt"});
  }

  platform::Status append(std::string_view suffix) {
    // Declared before the mount so that it outlives the file system using it. The close below runs
    // even when the append failed, and before mtype or fsck.fat opens the image.
    FileStream stream(image_);
    auto fs = platform::fat::FileSystem::mount(stream);
    EXPECT_TRUE(fs) << fs.error();
    if (!fs) return platform::fail("mount");
    auto root = (*fs)->root();
    auto status = fp::append_firstrun_to_cmdline(root, suffix);
    EXPECT_TRUE((*fs)->close());
    return status;
  }

  std::string mtype() { return run("mtype", {"-i", image_.string(), "::cmdline.txt"}).out; }

  bool fsck_clean() {
    const auto outcome = platform::process::run({.program = "fsck.fat", .args = {"-n", image_.string()}});
    return outcome && outcome->succeeded();
  }

  fs::path dir_;
  fs::path image_;
};

TEST_F(CmdlineOnFat, AppendsOnceAfterTheLastParameter) {
  const std::string suffix(fp::firstrun_cmdline_suffix);
  const struct {
    // With nullopt no cmdline.txt is put on the fresh image, so the append has to create it.
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {"console=serial0,115200 root=PARTUUID=abcd-02 rootfstype=ext4 rootwait\n",
       "console=serial0,115200 root=PARTUUID=abcd-02 rootfstype=ext4 rootwait" + suffix},
      {"quiet splash\r\n", "quiet splash" + suffix},
      {std::nullopt, suffix},
      {"quiet" + suffix, "quiet" + suffix},
      {"a b c " + std::string(5000, 'x') + "\n", "a b c " + std::string(5000, 'x') + suffix},
  };
  for (const auto& c : cases) {
    fresh_image();
    if (c.before) put(*c.before);
    ASSERT_TRUE(append(suffix));
    EXPECT_EQ(mtype(), c.after);
    // A second run finds the parameters and changes nothing.
    ASSERT_TRUE(append(suffix));
    EXPECT_EQ(mtype(), c.after);
    EXPECT_TRUE(fsck_clean());
  }
}

TEST_F(CmdlineOnFat, RefusesTextThatIsNotUtf8) {
  put("root=/dev/mmcblk0p2 \xff\xfe\n");
  const auto status = append(fp::firstrun_cmdline_suffix);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with("read cmdline.txt: ")) << status.error();
  // The refusal must come before any write: the bytes 0xff and 0xfe, which UTF-8 does not use, are
  // still there.
  EXPECT_EQ(mtype(), "root=/dev/mmcblk0p2 \xff\xfe\n");
}

}  // namespace
