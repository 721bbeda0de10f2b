// Capped reads of regular files on real files, a FIFO and a directory; and the owned
// descriptor's moves and closes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform_files/read_regular_file.hpp"
#include "platform_files/unique_fd.hpp"
#include "platform_testing/temp_dir.hpp"

namespace {

using platform::files::read_regular_file;
using platform::files::UniqueFd;

// Writes small and large files into a temporary directory to check the capped reader's content,
// flag and error texts, then follows descriptor numbers through UniqueFd. Whether a descriptor is
// closed is asked of the kernel by number, so the checks rely on nothing else reusing that number
// in between.
void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(ReadRegularFile, ReadsTheWholeFileUpToTheLimitAndRefusesOneByteMore) {
  platform::testing::TempDir dir("files");
  const std::string big(200000, 'x');  // more than one read's buffer
  struct Case {
    std::string content;
    std::size_t limit;
    bool too_large;
  };
  // The cases sit at a limit and one byte past it. With 200000 bytes and limit 65536 the first
  // read can fill the buffer exactly, and the excess shows in a later one-byte read. The explicit
  // length 3 keeps the zero byte inside the last string.
  const Case cases[] = {
      {"", 0, false},           {"a", 0, true},           {"abc", 3, false},
      {"abcd", 3, true},        {big, big.size(), false}, {big, big.size() - 1, true},
      {big, 65536, true},       {big, SIZE_MAX, false},   {std::string("a\0b", 3), 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.content.size() << " bytes, limit " << c.limit);
    write(dir / "f", c.content);
    auto read = read_regular_file(dir / "f", c.limit);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->too_large, c.too_large);
    EXPECT_EQ(read->bytes, c.too_large ? std::string() : c.content);
  }
}

TEST(ReadRegularFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  platform::testing::TempDir dir("files");
  // No process has the FIFO open for writing, so an open without O_NONBLOCK would hang here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = read_regular_file(dir / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "not a regular file");

  auto directory = read_regular_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "not a regular file");

  auto missing = read_regular_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(UniqueFd, ClosesOnceWhateverWayItEnds) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
    UniqueFd third;
    third = std::move(second);
    // Two moves have passed the descriptor on without closing it; third closes it at the end of
    // the block.
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  UniqueFd closing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int fd = closing.get();
  EXPECT_EQ(closing.close_now(), 0);
  EXPECT_FALSE(closing);
  EXPECT_FALSE(is_open(fd));

  // A number expected not to be open, so that close fails and its errno comes back.
  UniqueFd bad(1000000);
  EXPECT_EQ(bad.close_now(), EBADF);

  UniqueFd replaced(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int old = replaced.get();
  const int taken = replaced.release();
  EXPECT_EQ(taken, old);
  EXPECT_FALSE(replaced);
  // After release() nothing is held, so this takes the number back without closing it.
  replaced.reset(taken);
  EXPECT_EQ(replaced.get(), taken);
  replaced.reset();
  EXPECT_FALSE(is_open(taken));
}

}  // namespace
