// The image cache: which files are copies, when a copy is still good, the sweep, and
// prepare_image with the process-wide gate.
#include "flasher_ops/flash/image_cache.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "flasher_ops/flash/preparation_gate.hpp"
#include "flasher_ops/blocking_pool/run_blocking.hpp"
#include "support/ops_testing.hpp"

namespace {

using namespace std::chrono_literals;
using namespace flasher_ops::flash;
using ops_testing::ScopedEnv;
using ops_testing::TempDir;
using ops_testing::tool;

// A cache directory of the test's own, and a count of the decompressions that ran.
class ImageCache : public ::testing::Test {
 protected:
  // Installs a dispatcher that counts each job handed to it and then runs the job on the fixture's
  // own pool, so decompressions_ tells how often a test really decompressed. The directory is made
  // first because put_xz writes into it and decompressed_cache_path answers nullopt while the
  // cache folder does not exist.
  void SetUp() override {
    std::filesystem::create_directories(images_);
    flasher_ops::blocking_pool::set_blocking_dispatcher([this](std::function<void()> work) {
      // Counted at the moment of handing over, before the job runs. The counter is atomic because
      // jobs may be handed over from more than one thread, as when two threads run the same
      // io_context.
      ++decompressions_;
      asio::post(pool_, std::move(work));
    });
  }
  // The dispatcher captures this fixture, so an empty function has to replace it before the
  // fixture is destroyed. Otherwise later blocking work would reach into a dead object.
  void TearDown() override { flasher_ops::blocking_pool::set_blocking_dispatcher({}); }

  // Compresses the data with the real xz tool, at its quickest preset, and stores the result
  // directly in the images folder, the one place whose compressed images get a cached copy.
  std::filesystem::path put_xz(const std::string& name, const std::string& data) {
    auto path = images_ / name;
    ops_testing::write_file(path, tool({"xz", "-c", "-0"}, data));
    return path;
  }
  platform::Status prepare(const std::filesystem::path& path) {
    return ops_testing::run_await(prepare_image(path.string()));
  }

  // The order of these members matters. The environment override and images_ are both built from
  // cache_.path(), so cache_ comes first. The pool comes last and is therefore destroyed first,
  // which joins its threads while the counter they may follow is still alive.
  TempDir cache_{"image-cache"};
  ScopedEnv env_{"XDG_CACHE_HOME", cache_.path().string()};
  std::filesystem::path images_ = cache_.path() / "one.velmora.flasher" / "images";
  std::atomic<int> decompressions_{0};
  asio::thread_pool pool_{2};
};

TEST_F(ImageCache, CopyNamesAndPlaces) {
  // The endings .img and .img.partial are matched without regard to letter case.
  for (std::string_view name : {"a.img", "A.IMG", "x.img.partial", "X.Img.Partial"}) {
    EXPECT_TRUE(is_cached_image_name(name)) << name;
  }
  // The whole ending has to match: a compressed download is no copy, "img" lacks the dot, and
  // .img.part and .img.cache are merely similar.
  for (std::string_view name : {"a.img.xz", "a.img.gz", "a.iso", "img", "a.img.part", "a.img.cache"}) {
    EXPECT_FALSE(is_cached_image_name(name)) << name;
  }
  // The expected paths start from the resolved folder, so a symbolic link somewhere in the
  // temporary path cannot make two names of the same place compare as different.
  const auto canonical = std::filesystem::canonical(images_);
  // Just the compression ending is dropped, in either letter case, and the rest of the name keeps
  // its spelling: X.IMG.XZ gives X.IMG.
  EXPECT_EQ(decompressed_cache_path(canonical / "X.IMG.XZ"), canonical / "X.IMG");
  EXPECT_EQ(decompressed_cache_path(canonical / "b.img.gz"), canonical / "b.img");
  // No copy is named for an image that is already uncompressed, nor for a compressed one that lies
  // above or below the images folder instead of directly in it.
  EXPECT_EQ(decompressed_cache_path(canonical / "b.img"), std::nullopt);
  EXPECT_EQ(decompressed_cache_path(cache_.path() / "b.img.xz"), std::nullopt);
  EXPECT_EQ(decompressed_cache_path(canonical / "sub" / "b.img.xz"), std::nullopt);
  // The extension is replaced, not added to, so /c/x.img and /c/x share one partial name.
  EXPECT_EQ(partial_path("/c/x.img"), "/c/x.img.partial");
  EXPECT_EQ(partial_path("/c/x"), "/c/x.img.partial");
  // Overrides the fixture's own setting until the end of the scope, pointing the lookup at a
  // folder that was never created.
  ScopedEnv no_cache("XDG_CACHE_HOME", (cache_.path() / "absent").string());
  EXPECT_EQ(decompressed_cache_path(canonical / "b.img.xz"), std::nullopt) << "no cache folder yet";
}

TEST_F(ImageCache, NothingToPrepareAnswersAtOnceWithoutTheGate) {
  ops_testing::write_file(images_ / "raw.img", "raw");
  TempDir elsewhere("elsewhere");
  ops_testing::write_file(elsewhere / "far.img.xz", tool({"xz", "-c"}, "far"));
  // Held to the end of the test, so a preparation that asked for the gate could not finish.
  auto held = PreparationGate::process().try_acquire();
  ASSERT_TRUE(held);
  // One image is not compressed and the other is compressed but lies outside the cache, so neither
  // needs a decompression.
  for (const auto& path : {images_ / "raw.img", elsewhere / "far.img.xz"}) {
    asio::io_context context;
    auto answer = asio::co_spawn(context, prepare_image(path.string()), asio::use_future);
    context.run();  // a coroutine queued at the gate is no work: run() returns without it
    // Checked before get(), which would block forever on a coroutine still queued behind the gate
    // held above.
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << path << " waited for the gate";
    EXPECT_TRUE(answer.get()) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "far.img"));
  EXPECT_EQ(decompressions_, 0);

  // The gate is still held here, so a path that does not resolve is also reported without waiting
  // for it.
  auto missing = ops_testing::run_await(prepare_image((images_ / "absent.img.xz").string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Image path does not resolve: No such file or directory");
}

TEST_F(ImageCache, PreparesOnceAndRebuildsWhenTheDownloadIsNewer) {
  const std::string data = ops_testing::image_bytes(2 << 20, 1 << 20);
  const auto source = put_xz("X.IMG.XZ", data);
  const auto copy = images_ / "X.IMG";
  // Dates the download well in the past, so that the copy made now is newer than its source.
  tool({"touch", "-d", "2024-01-01 10:00:00", source.string()});

  ASSERT_TRUE(prepare(source));
  EXPECT_EQ(decompressions_, 1);
  EXPECT_TRUE(ops_testing::read_file(copy) == data);
  // Both spellings of the partial name are checked, since the extension is replaced and the source
  // name is in capitals.
  EXPECT_FALSE(std::filesystem::exists(images_ / "X.IMG.partial"));
  EXPECT_FALSE(std::filesystem::exists(images_ / "X.img.partial"));

  ASSERT_TRUE(prepare(source));
  EXPECT_EQ(decompressions_, 1) << "an up-to-date copy is reused";

  // Downloaded again: the compressed image is newer than its copy.
  tool({"touch", "-d", "2031-01-01 10:00:00", source.string()});
  // Writing sets the modification time to now, so the copy's date has to be set after its content.
  // With the source in 2031 and the copy in 2030, the copy is the older one and must be rebuilt.
  ops_testing::write_file(copy, "stale bytes");
  tool({"touch", "-d", "2030-01-01 10:00:00", copy.string()});
  ASSERT_TRUE(prepare(source));
  EXPECT_EQ(decompressions_, 2);
  EXPECT_TRUE(ops_testing::read_file(copy) == data);
}

TEST_F(ImageCache, EqualTimesCountAsUpToDate) {
  const auto source = put_xz("same.img.xz", "data");
  const auto copy = images_ / "same.img";
  ASSERT_TRUE(prepare(source));
  // A single touch gives both files the same time down to the nanosecond.
  tool({"touch", "-d", "2024-03-01 12:00:00.123456789", source.string(), copy.string()});
  EXPECT_TRUE(is_up_to_date(copy, source));
  // The value inside the result tells whether a copy was made: false here because the existing one
  // was kept, which the unchanged count confirms.
  auto kept = ops_testing::run_await(keep_decompressed_copy(source, copy, ProgressSink::discarding(),
                                                            never_cancelled()));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_EQ(decompressions_, 1);
  EXPECT_EQ(ops_testing::read_file(copy), "data");
  // Moves the source ahead by a single nanosecond, from ...789 to ...790, which is enough to make
  // the copy count as old.
  tool({"touch", "-d", "2024-03-01 12:00:00.123456790", source.string()});
  EXPECT_FALSE(is_up_to_date(copy, source)) << "nanoseconds count";
  EXPECT_FALSE(is_up_to_date(images_ / "absent.img", source));
}

TEST_F(ImageCache, PreparingOneImageSweepsTheOtherCopies) {
  const auto old_download = put_xz("a.img.xz", "old");
  ops_testing::write_file(images_ / "a.img", "old copy");
  ops_testing::write_file(images_ / "a.img.partial", "old partial");
  // An uncompressed download that ends in .img cannot be told from a copy by its name, so the
  // sweep takes it as well.
  ops_testing::write_file(images_ / "plain-download.IMG", "uncompressed download");
  ops_testing::write_file(images_ / "b.img.partial", "left by a crash");
  // Left by writers whose lease has long run out.
  tool({"touch", "-d", "2024-01-01 10:00:00", (images_ / "a.img.partial").string(),
        (images_ / "b.img.partial").string()});
  ops_testing::write_file(images_ / "notes.txt", "kept");
  const auto source = put_xz("b.img.xz", "new");
  ASSERT_TRUE(prepare(source));
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(images_)) {
    left.insert(entry.path().filename().string());
  }
  // Compressed downloads and unrelated names stay. Of the copies, just the one prepared now is
  // left, together with its .complete record; both old partial files are gone.
  EXPECT_EQ(left, (std::set<std::string>{"a.img.xz", "b.img.xz", "b.img", "b.img.complete", "notes.txt"}));
}

TEST_F(ImageCache, ACopyCutShortOrWithoutItsRecordIsRebuilt) {
  const std::string data = ops_testing::image_bytes(2 << 20, 1 << 20);
  const auto source = put_xz("cut.img.xz", data);
  const auto copy = images_ / "cut.img";
  ASSERT_TRUE(prepare(source));
  // The record holds two sizes, the decompressed copy's and the compressed source's. A copy is
  // accepted as complete only with a record that fits it, which is how a shortened file is noticed
  // even when its date looks right.
  EXPECT_EQ(ops_testing::read_file(images_ / "cut.img.complete"),
            fmt::format("{} {}\n", data.size(), std::filesystem::file_size(source)));
  // What a crash after the rename of an unsynced copy, or an older build, leaves: a newer but
  // short copy.
  struct Case {
    const char* what;
    bool keep_record;
  };
  // The second case builds on the first: the rebuild in the first round writes a valid record
  // again, which the second round then removes.
  for (const Case& c : {Case{"short copy, old record", true}, Case{"short copy, no record", false}}) {
    SCOPED_TRACE(c.what);
    ops_testing::write_file(copy, data.substr(0, data.size() / 2));
    if (!c.keep_record) std::filesystem::remove(images_ / "cut.img.complete");
    // The date makes the half-length copy newer than its source, so the time check alone would
    // accept it. The two expectations below show that completeness is judged separately and is
    // what forces the rebuild.
    tool({"touch", "-d", "2031-01-01 10:00:00", copy.string()});
    EXPECT_TRUE(is_up_to_date(copy, source)) << "newer than its source";
    EXPECT_FALSE(is_complete_copy(copy, source));
    // The count runs on through the rounds, so each one compares with its own starting value.
    const int before = decompressions_;
    ASSERT_TRUE(prepare(source));
    EXPECT_EQ(decompressions_, before + 1);
    EXPECT_TRUE(ops_testing::read_file(copy) == data);
    EXPECT_TRUE(is_complete_copy(copy, source));
  }
}

TEST_F(ImageCache, AFailedDecompressionLeavesThePartialFileUntilTheNextSweep) {
  // Half of a valid gzip stream still begins with a proper header, so the decompression gets under
  // way and fails when the input ends too early.
  std::string gz = tool({"gzip", "-c"}, ops_testing::image_bytes(3 << 20, 0));
  gz.resize(gz.size() / 2);
  const auto broken = images_ / "broken.img.gz";
  ops_testing::write_file(broken, gz);
  auto failed = prepare(broken);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Decompression error: ")) << failed.error();
  // The output goes to the partial name and gets its final name only on success, so a failure
  // never leaves something that looks like a finished copy.
  EXPECT_TRUE(std::filesystem::exists(images_ / "broken.img.partial"));
  EXPECT_FALSE(std::filesystem::exists(images_ / "broken.img"));

  // Once its writer's lease has run out.
  tool({"touch", "-d", "2024-01-01 10:00:00", (images_ / "broken.img.partial").string()});
  // Preparing a different image triggers the sweep. The partial file was dated back first because
  // a recent one is spared, as its writer might still be at work.
  ASSERT_TRUE(prepare(put_xz("next.img.xz", "next")));
  EXPECT_FALSE(std::filesystem::exists(images_ / "broken.img.partial"));
}

TEST_F(ImageCache, ConcurrentPreparationsOfOneImageDecompressOnce) {
  const std::string data = ops_testing::image_bytes(4 << 20, 4 << 20);
  const auto source = put_xz("shared.img.xz", data);
  asio::io_context context;
  // Both coroutines are queued before any thread runs the context, so two preparations of the same
  // source are pending when the two threads start on it.
  auto first = asio::co_spawn(context, prepare_image(source.string()), asio::use_future);
  auto second = asio::co_spawn(context, prepare_image(source.string()), asio::use_future);
  // A second thread lets the two preparations really run side by side; on one thread they would
  // merely take turns.
  std::thread helper([&] { context.run(); });
  context.run();
  helper.join();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(decompressions_, 1) << "the second call found the first one's copy up to date";
  EXPECT_TRUE(ops_testing::read_file(images_ / "shared.img") == data);
}

TEST_F(ImageCache, DecompressInBackgroundChoosesTheFormatByItsText) {
  // The same gzip bytes are decompressed twice, and only the third argument changes. That path
  // need not exist: its ending .gz selects gzip, while a name without it leads to the xz reader,
  // which rejects the bytes.
  ops_testing::write_file(images_ / "g.bin", tool({"gzip", "-c"}, "gzip data"));
  auto as_gzip = ops_testing::run_await(decompress_in_background(
      images_ / "g.bin", images_ / "g.out", "/any/name.gz", never_cancelled(), nullptr));
  ASSERT_TRUE(as_gzip) << as_gzip.error();
  // The result is the number of bytes written: "gzip data" has nine.
  EXPECT_EQ(*as_gzip, 9u);
  auto as_xz = ops_testing::run_await(decompress_in_background(
      images_ / "g.bin", images_ / "g.out", "/any/name.img", never_cancelled(), nullptr));
  ASSERT_FALSE(as_xz);
  EXPECT_EQ(as_xz.error(), "Decompression error: File format not recognized");
}

// Another instance of the application, as far as the cache sees it: a process of its own
// holding a cache file locked with a POSIX record lock (Python's lockf), shared as an instance
// writing the copy to a card does, or exclusively as one decompressing it.
class OtherInstanceLock {
 public:
  // Starts the process and returns only once its lock is in place, so a test can rely on the lock
  // from the next line on. The sleep in the script bounds how long the lock lasts if nobody
  // releases it.
  OtherInstanceLock(const std::filesystem::path& path, bool exclusive) {
    std::vector<std::string> args = {
        "python3", "-c",
        "import fcntl, sys, time\n"
        "f = open(sys.argv[1], 'r+b')\n"
        "fcntl.lockf(f, fcntl.LOCK_EX if sys.argv[2] == 'x' else fcntl.LOCK_SH)\n"
        "time.sleep(60)\n",
        path.string(), exclusive ? "x" : "s"};
    // The spawn call wants a null-terminated array of mutable pointers. They point into the
    // strings of args, which therefore has to stay unchanged until the call is done.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ), 0);
    // Held once this process can no longer lock it exclusively itself.
    for (int i = 0; i < 1000; ++i) {
      // Opened for writing because an exclusive lock needs a writable descriptor.
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      // Zeroed, so start and length cover the whole file and the process id is zero, as the
      // open-file-description lock command requires.
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      // An exclusive request conflicts with shared and exclusive locks alike, so a refusal shows
      // that the other process has its lock. If the request succeeds, closing the descriptor gives
      // the lock up again, and the script's blocking lockf can proceed.
      const bool free = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
      if (fd >= 0) ::close(fd);
      // A file that could not be opened proves nothing about the lock, so that case goes on
      // trying, for up to 1000 rounds of 10 ms.
      if (!free && fd >= 0) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the other instance never locked " << path;
  }
  ~OtherInstanceLock() { release(); }
  void release() {
    // Makes a second call harmless, such as the destructor's after an explicit release. It also
    // keeps -1 away from kill, where it would address every process this one may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // By now the process has been waited for, so the kernel has dropped its locks and the next
    // sweep finds the files free.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Returns a set because directory order is not defined; comparing whole sets also catches files
// that should not be there.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST_F(ImageCache, AnotherInstancesCopiesInUseAreNeverSwept) {
  const char* long_ago = "2024-01-01 10:00:00";
  // Being written to a card by the other instance: locked shared.
  ops_testing::write_file(images_ / "a.img", "a copy on its way to a card");
  // The first number is the copy's length, 27 characters for the text above.
  ops_testing::write_file(images_ / "a.img.complete", "27 10\n");
  // Being decompressed by it: locked exclusively.
  ops_testing::write_file(images_ / "x.img.partial", "half written");
  // Just created by a writer that has not locked it yet, or by a build that takes no lock.
  ops_testing::write_file(images_ / "y.img.partial", "fresh");
  // Left behind: nobody holds them and the writer's lease ran out.
  ops_testing::write_file(images_ / "z.img", "old copy");
  ops_testing::write_file(images_ / "z.img.complete", "8 3\n");
  ops_testing::write_file(images_ / "w.img.partial", "crashed writer");
  // All are dated back except y.img.partial, so its recent date is the one thing that protects it,
  // while a.img and x.img.partial depend on their locks alone.
  for (const char* name : {"a.img", "a.img.complete", "x.img.partial", "z.img", "z.img.complete", "w.img.partial"}) {
    tool({"touch", "-d", long_ago, (images_ / name).string()});
  }
  OtherInstanceLock card_write(images_ / "a.img", /*exclusive=*/false);
  OtherInstanceLock decompression(images_ / "x.img.partial", /*exclusive=*/true);

  ASSERT_TRUE(prepare(put_xz("b.img.xz", "b data")));
  // Gone are z.img with its record and w.img.partial. The record of a.img is not locked itself but
  // stays because its copy is in use.
  EXPECT_EQ(names_in(images_), (std::set<std::string>{"a.img", "a.img.complete", "b.img", "b.img.complete",
                                                      "b.img.xz", "x.img.partial", "y.img.partial"}));
  EXPECT_EQ(ops_testing::read_file(images_ / "a.img"), "a copy on its way to a card");
  EXPECT_EQ(ops_testing::read_file(images_ / "x.img.partial"), "half written");

  // Once the other instance is done with them, the next sweep takes them.
  card_write.release();
  decompression.release();
  // With its date moved back, y.img.partial loses its protection too.
  tool({"touch", "-d", long_ago, (images_ / "y.img.partial").string()});
  ASSERT_TRUE(prepare(put_xz("c.img.xz", "c data")));
  // The copy of b made by the previous preparation goes with its record, while its compressed
  // download stays.
  EXPECT_EQ(names_in(images_), (std::set<std::string>{"b.img.xz", "c.img", "c.img.complete", "c.img.xz"}));
}

TEST_F(ImageCache, ACopyBeingMadeOrHeldSurvivesAnotherInstancesSweep) {
  const std::string data = ops_testing::image_bytes(2 << 20, 1 << 20);
  const auto source = put_xz("mine.img.xz", data);
  const auto copy = images_ / "mine.img";
  // The decompression starts only when the test says so, with the copy in progress already
  // created and locked by its writer.
  std::promise<void> go;
  // Shared, because the dispatcher is kept in a std::function and has to be copyable, which a
  // plain future is not.
  std::shared_future<void> started = go.get_future().share();
  std::promise<void> dispatched;
  flasher_ops::blocking_pool::set_blocking_dispatcher([&, started](std::function<void()> work) {
    ++decompressions_;
    // Tells the test that the writer has reached its decompression. A promise can be set once, so
    // this dispatcher serves a single job.
    dispatched.set_value();
    asio::post(pool_, [started, work = std::move(work)] {
      started.wait();
      work();
    });
  });
  CacheCopyHold hold;
  std::promise<platform::Result<bool>> kept;
  std::thread writer([&] {
    kept.set_value(ops_testing::run_await(
        keep_decompressed_copy(source, copy, ProgressSink::discarding(), never_cancelled(), &hold)));
  });
  // At this point the writer has created and locked its partial file, and its job is parked on the
  // pool until go is set.
  dispatched.get_future().wait();
  ASSERT_TRUE(std::filesystem::exists(partial_path(copy)));
  // However old it looks, a copy whose writer holds it stays.
  tool({"touch", "-d", "2024-01-01 10:00:00", partial_path(copy).string()});
  // Names a different copy as the one to keep, so mine.img.partial gets no exemption and only its
  // writer's lock can save it.
  prune_image_cache(images_, images_ / "theirs.img");
  EXPECT_TRUE(std::filesystem::exists(partial_path(copy))) << "swept while being written";
  go.set_value();
  writer.join();
  auto made = kept.get_future().get();
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(*made);
  EXPECT_TRUE(ops_testing::read_file(copy) == data);
  // The lock outlives the decompression: it passes to the caller through the hold and now covers
  // the finished copy.
  ASSERT_TRUE(hold.held());

  // Held while this instance's helper writes it to a card.
  tool({"touch", "-d", "2024-01-01 10:00:00", copy.string()});
  prune_image_cache(images_, images_ / "theirs.img");
  EXPECT_TRUE(std::filesystem::exists(copy));
  EXPECT_TRUE(is_complete_copy(copy, source)) << "its record stays with it";

  // Assigning an empty hold gives up the lock. The same sweep that spared the copy a moment ago
  // now removes it together with its record.
  hold = CacheCopyHold();
  prune_image_cache(images_, images_ / "theirs.img");
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_FALSE(std::filesystem::exists(images_ / "mine.img.complete"));
}

TEST_F(ImageCache, AWriterWaitsForAnotherInstanceWritingTheSameCopy) {
  const std::string data = ops_testing::image_bytes(1 << 20, 1 << 20);
  const auto source = put_xz("same.img.xz", data);
  ops_testing::write_file(images_ / "same.img.partial", "theirs, half written");
  OtherInstanceLock theirs(images_ / "same.img.partial", /*exclusive=*/true);
  // Preparing blocks until the other process lets go, so it needs a thread of its own while this
  // one watches.
  auto preparing = std::async(std::launch::async, [&] { return prepare(source); });
  EXPECT_EQ(preparing.wait_for(500ms), std::future_status::timeout) << "did not wait";
  EXPECT_EQ(ops_testing::read_file(images_ / "same.img.partial"), "theirs, half written") << "overwritten";
  // The other instance gave up (or crashed) without a copy: this one makes it.
  theirs.release();
  // The limit is generous because it covers noticing the released lock as well as the
  // decompression itself.
  ASSERT_EQ(preparing.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(preparing.get());
  EXPECT_TRUE(ops_testing::read_file(images_ / "same.img") == data);
}

class SmallCacheDisk : public ImageCache {
 protected:
  void SetUp() override {
    // Skipping in SetUp leaves out the test body, but TearDown still runs, which is why the mount
    // is remembered in mounted_.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    // Comes before the mount because it creates the folder that serves as the mount point.
    ImageCache::SetUp();
    if (::mount("tmpfs", images_.c_str(), "tmpfs", 0, "size=8m") != 0) GTEST_SKIP() << "no tmpfs";
    mounted_ = true;
  }
  void TearDown() override {
    // Unmounted before the temporary folder is deleted. Detaching works even while something still
    // has a file open there.
    if (mounted_) ::umount2(images_.c_str(), MNT_DETACH);
    ImageCache::TearDown();
  }
  bool mounted_ = false;
};

TEST_F(SmallCacheDisk, TooLittleSpaceIsRefusedBeforeDecompressing) {
  // Written after the mount, so the source lies on the 8 MiB disk whose free space is examined.
  const auto source = put_xz("big.img.xz", "pretend this is large");
  auto refused = prepare(source);
  ASSERT_FALSE(refused);
  // Less than 8 MiB is free, which rounds to 0.0 GB. The count and the absent partial file show
  // that the refusal comes before any work is handed over.
  EXPECT_EQ(refused.error(), "Insufficient disk space: 0.0 GB available, 4.5 GB required");
  EXPECT_EQ(decompressions_, 0);
  EXPECT_FALSE(std::filesystem::exists(images_ / "big.img.partial"));
}

}  // namespace
