// Decompression against fixtures made by xz and gzip themselves, checked with sha256sum and
// cmp: several streams, blocks and members, integrity checks, holes, damaged input, empty
// streams and cancel, on both xz paths (blocks in parallel, and streaming).
#include "flasher_ops/flash/decompress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "flash/decompress_options.hpp"
#include "flash/xz_file_index.hpp"
#include "flash/xz_parallel_blocks.hpp"
#include "flasher_ops/blocking_pool/run_blocking.hpp"
#include "platform_files/unique_fd.hpp"
#include "platform_testing/tool_run.hpp"
#include "support/ops_testing.hpp"

namespace {

using flasher_ops::flash::CancelFlag;
using flasher_ops::flash::DecompressOptions;
using flasher_ops::flash::FlashProgressPayload;
using flasher_ops::flash::ProgressSink;
using ops_testing::TempDir;
using ops_testing::tool;

struct Recorder {
  std::mutex lock;
  std::vector<nlohmann::ordered_json> events;
  std::shared_ptr<ProgressSink> sink() {
    return std::make_shared<ProgressSink>(
        [this](std::string_view name, const nlohmann::ordered_json& payload) {
          std::lock_guard guard(lock);
          EXPECT_EQ(name, "flasher:flash-progress");
          events.push_back(payload);
        },
        nullptr);
  }
};

CancelFlag flag() { return std::make_shared<std::atomic<bool>>(false); }

std::string compress(const std::vector<std::string>& argv, const std::string& data) {
  return tool(argv, data);
}

// Both xz paths: blocks decoded in parallel where the index allows it, and the streaming
// decoder, which must give the same bytes.
const std::vector<DecompressOptions> both_paths = {
    {.xz_blocks_in_parallel = true},
    {.xz_blocks_in_parallel = false},
};

std::string path_name(const DecompressOptions& options) {
  return options.xz_blocks_in_parallel ? "parallel" : "streaming";
}

// How many blocks the file's index lists; the parallel path takes a file of more than one.
std::uint64_t xz_blocks(const std::filesystem::path& file) {
  platform::files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  auto index = flasher_ops::flash::read_xz_index(fd.get(), std::filesystem::file_size(file));
  if (!index) return 0;
  return lzma_index_block_count(index->get());
}

TEST(Decompress, EveryStreamAndMemberIsDecoded) {
  TempDir dir("decompress");
  const std::string first = ops_testing::image_bytes(3 << 20, 2 << 20, 1);
  const std::string second = ops_testing::image_bytes(1 << 20, 300000, 2);
  const std::string padding(8, '\0');  // stream padding: a multiple of four zero bytes
  struct Case {
    std::string name;
    std::string compressed;
    std::string expected;
    bool gzip;
    bool several_blocks = false;
  };
  const std::vector<Case> cases = {
      {"plain.img.xz", compress({"xz", "-c", "-0"}, first), first, false},
      {"sha256.img.xz", compress({"xz", "-c", "-0", "--check=sha256"}, first), first, false},
      {"two-streams.img.xz",
       compress({"xz", "-c", "-0"}, first) + compress({"xz", "-c", "-0", "--check=crc32"}, second),
       first + second, false, true},
      // Blocks with their sizes in the headers, as threaded xz writes them.
      {"multi-block.img.xz", compress({"xz", "-c", "-0", "-T4", "--block-size=256KiB"}, first), first, false,
       true},
      {"multi-block-sha256.img.xz",
       compress({"xz", "-c", "-0", "-T4", "--block-size=256KiB", "--check=sha256"}, first), first, false, true},
      {"multi-block-two-streams.img.xz",
       compress({"xz", "-c", "-0", "-T4", "--block-size=256KiB"}, first) +
           compress({"xz", "-c", "-0", "-T2", "--block-size=100KiB", "--check=none"}, second),
       first + second, false, true},
      {"multi-block-padded.img.xz",
       compress({"xz", "-c", "-0", "-T4", "--block-size=256KiB"}, first) + padding +
           compress({"xz", "-c", "-0", "-T2", "--block-size=100KiB"}, second) + padding.substr(4),
       first + second, false, true},
      {"plain.img.gz", compress({"gzip", "-c", "-1"}, first), first, true},
      {"two-members.img.gz", compress({"gzip", "-c", "-1"}, first) + compress({"gzip", "-c"}, second),
       first + second, true},
      {"trailing-zeros.img.gz", compress({"gzip", "-c", "-1"}, second) + std::string(1000, '\0'), second,
       true},
      {"empty.img.xz", compress({"xz", "-c"}, ""), "", false},
      {"empty.img.gz", compress({"gzip", "-c"}, ""), "", true},
  };
  for (const auto& c : cases) {
    const auto source = dir / c.name;
    const auto reference = dir / (c.name + ".ref");
    ops_testing::write_file(source, c.compressed);
    ops_testing::write_file(reference, c.expected);
    // The command-line tools agree with the expected bytes: the fixture itself is sound.
    EXPECT_EQ(tool({c.gzip ? "gzip" : "xz", "-dc", source.string()}), c.expected) << c.name;
    if (!c.gzip) {
      EXPECT_EQ(xz_blocks(source) > 1, c.several_blocks) << c.name;
    }

    for (const auto& options : both_paths) {
      SCOPED_TRACE(c.name + " " + path_name(options));
      const auto output = dir / (c.name + "." + path_name(options) + ".out");
      Recorder recorder;
      auto written = flasher_ops::flash::decompress_image_with(source, output, flag(), recorder.sink(), c.gzip,
                                                               options);
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(*written, c.expected.size());
      EXPECT_EQ(ops_testing::sha256_file(output), ops_testing::sha256_file(reference));
      ASSERT_FALSE(recorder.events.empty());
      const auto& last = recorder.events.back();
      EXPECT_EQ(last.dump(), nlohmann::ordered_json({{"phase", "decompressing"},
                                                     {"bytes_processed", c.expected.size()},
                                                     {"total_bytes", c.expected.size()},
                                                     {"percent", 100.0},
                                                     {"speed_bps", 0}})
                                 .dump());
      for (std::size_t i = 0; i + 1 < recorder.events.size(); ++i) {
        EXPECT_EQ(recorder.events[i]["total_bytes"], 0);
        EXPECT_EQ(recorder.events[i]["percent"], 0.0);
        EXPECT_LE(recorder.events[i]["bytes_processed"].get<std::uint64_t>(), c.expected.size());
      }
    }
  }
}

// An image that is mostly empty space, in blocks of which many hold nothing but zeros: the
// output has holes where the zeros are, reads back as the original, and ends in a hole.
TEST(Decompress, ZeroBlocksBecomeHolesInTheOutput) {
  TempDir dir("decompress-sparse");
  std::string image(16 << 20, '\0');
  for (std::size_t region = 0; region + (4 << 20) <= image.size() - (2 << 20); region += 4 << 20) {
    const std::string data = ops_testing::image_bytes(64 << 10, 0, static_cast<unsigned>(region >> 20));
    image.replace(region + 4096, data.size(), data);
  }
  const auto source = dir / "sparse.img.xz";
  const auto original = dir / "sparse.img";
  ops_testing::write_file(original, image);
  ops_testing::write_file(source, compress({"xz", "-c", "-0", "-T4", "--block-size=1MiB"}, image));
  ASSERT_GT(xz_blocks(source), 1u);
  for (const auto& options : both_paths) {
    SCOPED_TRACE(path_name(options));
    const auto output = dir / ("out." + path_name(options));
    auto written = flasher_ops::flash::decompress_image_with(source, output, flag(), nullptr, false, options);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, image.size());
    auto same = platform::testing::run_tool({"cmp", original.string(), output.string()});
    EXPECT_EQ(same.exit_code, 0) << same.output;
    struct stat info {};
    ASSERT_EQ(::stat(output.c_str(), &info), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), image.size());
    // 256 KiB of data; file systems allocate a little around it, far from 16 MiB.
    EXPECT_LT(static_cast<std::uint64_t>(info.st_blocks) * 512, 2u << 20);
  }
}

// Where block `number` (from 1) of an .xz file lies: its first byte and its total size.
std::pair<std::uint64_t, std::uint64_t> xz_block_place(const std::filesystem::path& file, std::uint64_t number) {
  platform::files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  auto index = flasher_ops::flash::read_xz_index(fd.get(), std::filesystem::file_size(file));
  EXPECT_TRUE(index) << index.error();
  if (!index) return {0, 0};
  lzma_index_iter iter;
  lzma_index_iter_init(&iter, index->get());
  for (std::uint64_t i = 0; i < number; ++i) EXPECT_FALSE(lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK));
  return {iter.block.compressed_file_offset, iter.block.total_size};
}

TEST(Decompress, DamagedInputFailsAndKeepsWhatWasWritten) {
  TempDir dir("decompress-bad");
  const std::string data = ops_testing::image_bytes(3 << 20, 1 << 20, 3);
  const std::string xz = compress({"xz", "-c", "-0"}, data);
  const std::string xz_blocks = compress({"xz", "-c", "-0", "-T4", "--block-size=256KiB"}, data);
  const std::string xz_blocks_sha256 =
      compress({"xz", "-c", "-0", "-T4", "--block-size=256KiB", "--check=sha256"}, data);
  std::string gz = compress({"gzip", "-c", "-1"}, data);
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 8] ^= 0x01;  // first byte of the CRC-32 in the trailer
  std::string bad_xz_check = compress({"xz", "-c", "-0", "--check=sha256"}, data);

  // Damage inside a later block, where the index is intact and the blocks go to the workers:
  // in the stored data of the fifth block, in the compressed zeros of the fourteenth, and in
  // the check of the last one.
  ops_testing::write_file(dir / "blocks.xz", xz_blocks_sha256);
  const auto [fifth_at, fifth_size] = xz_block_place(dir / "blocks.xz", 5);
  std::string bad_later_block = xz_blocks_sha256;
  bad_later_block[fifth_at + fifth_size / 2] ^= 0x40;
  const auto [zeros_at, zeros_size] = xz_block_place(dir / "blocks.xz", 14);
  std::string bad_lzma_data = xz_blocks_sha256;
  bad_lzma_data[zeros_at + zeros_size / 2] ^= 0x40;
  const auto [last_at, last_size] = xz_block_place(dir / "blocks.xz", 16);
  std::string bad_last_check = xz_blocks_sha256;
  bad_last_check[last_at + last_size - 1] ^= 0x01;

  struct Case {
    std::string name;
    std::string compressed;
    bool gzip;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"cut.img.xz", xz.substr(0, xz.size() / 2), false, "Decompression error: "},
      {"cut-multi-block.img.xz", xz_blocks.substr(0, xz_blocks.size() / 2), false, "Decompression error: "},
      {"cut-index.img.xz", xz_blocks.substr(0, xz_blocks.size() - 20), false, "Decompression error: "},
      {"bad-later-block.img.xz", bad_later_block, false, "Decompression error: Compressed data is corrupt"},
      {"bad-lzma-data.img.xz", bad_lzma_data, false, "Decompression error: "},
      {"bad-last-check.img.xz", bad_last_check, false, "Decompression error: Compressed data is corrupt"},
      {"cut.img.gz", gz.substr(0, gz.size() / 2), true, "Decompression error: "},
      {"crc.img.gz", bad_crc, true, "Decompression error: "},
      {"not-xz.img.xz", "this is not xz data at all", false, "Decompression error: "},
      {"zero-length.img.xz", "", false, "Decompression error: "},
      {"zero-length.img.gz", "", true, "Decompression error: "},
      {"gz-as-xz.img.xz", gz, false, "Decompression error: File format not recognized"},
  };
  for (const auto& c : cases) {
    const auto source = dir / c.name;
    ops_testing::write_file(source, c.compressed);
    EXPECT_NE(platform::testing::run_tool({c.gzip ? "gzip" : "xz", "-t", source.string()}).exit_code, 0) << c.name;
    for (const auto& options : both_paths) {
      SCOPED_TRACE(c.name + " " + path_name(options));
      const auto output = dir / (c.name + "." + path_name(options) + ".out");
      auto written = flasher_ops::flash::decompress_image_with(source, output, flag(), nullptr, c.gzip, options);
      ASSERT_FALSE(written);
      EXPECT_TRUE(written.error().starts_with(c.message_start)) << written.error();
      EXPECT_GT(written.error().size(), std::string("Decompression error: ").size());
      EXPECT_TRUE(std::filesystem::exists(output)) << "the partial output stays for the caller";
    }
  }

  // A flipped byte inside the compressed payload of an xz stream with a SHA-256 check.
  bad_xz_check[bad_xz_check.size() / 2] ^= 0x40;
  ops_testing::write_file(dir / "flip.img.xz", bad_xz_check);
  auto flipped = flasher_ops::flash::decompress_image(dir / "flip.img.xz", dir / "flip.out", flag(), nullptr, false);
  ASSERT_FALSE(flipped);
  EXPECT_TRUE(flipped.error().starts_with("Decompression error: ")) << flipped.error();
}

// Blocks whose decoders do not all fit the memory budget at once: a stream of small
// dictionaries, then one whose dictionary alone nearly fills the budget, so its blocks wait for
// the others and are decoded one at a time; and a budget smaller than any decoder, which still
// decodes, with one worker.
TEST(Decompress, BlocksBeyondTheMemoryBudgetWaitTheirTurn) {
  TempDir dir("decompress-memory");
  const std::string first = ops_testing::image_bytes(1 << 20, 1 << 20, 7);
  const std::string second = ops_testing::image_bytes(1 << 20, 1 << 20, 8);
  const auto source = dir / "mixed.img.xz";
  ops_testing::write_file(source,
                          compress({"xz", "-c", "-0", "-T4", "--block-size=128KiB"}, first) +
                              compress({"xz", "-c", "--lzma2=preset=0,dict=1536KiB", "-T4", "--block-size=128KiB"},
                                       second));
  ASSERT_GT(xz_blocks(source), 1u);
  const auto reference = dir / "mixed.img";
  ops_testing::write_file(reference, first + second);
  for (std::uint64_t limit : {std::uint64_t{2} << 20, std::uint64_t{1}}) {
    SCOPED_TRACE(limit);
    const auto output = dir / fmt::format("out.{}", limit);
    auto written = flasher_ops::flash::decompress_image_with(source, output, flag(), nullptr, false,
                                                             {.xz_memory_limit = limit});
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, first.size() + second.size());
    auto same = platform::testing::run_tool({"cmp", reference.string(), output.string()});
    EXPECT_EQ(same.exit_code, 0) << same.output;
  }
}

// Thousands of tiny streams: too many for the index to be read within its bound, so the file
// is decoded by the streaming decoder, every stream of it.
TEST(Decompress, AFileOfVeryManyStreamsIsStreamed) {
  TempDir dir("decompress-many-streams");
  const std::string one = compress({"xz", "-c"}, "a");
  std::string many;
  for (int i = 0; i < 5000; ++i) many += one;
  const auto source = dir / "many.img.xz";
  ops_testing::write_file(source, many);
  platform::files::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  auto index = flasher_ops::flash::read_xz_index(in.get(), std::filesystem::file_size(source));
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error(), "Memory usage limit reached");
  auto written = flasher_ops::flash::decompress_image(source, dir / "many.img", flag(), nullptr, false);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 5000u);
  EXPECT_EQ(ops_testing::read_file(dir / "many.img"), std::string(5000, 'a'));
}

// The file is cut after its index was read (it is being replaced, or the disk failed): the
// workers run into its end and say so.
TEST(Decompress, AFileCutAfterItsIndexWasReadFails) {
  TempDir dir("decompress-cut-later");
  const std::string data = ops_testing::image_bytes(3 << 20, 0, 5);
  const auto source = dir / "image.img.xz";
  ops_testing::write_file(source, compress({"xz", "-c", "-0", "-T4", "--block-size=256KiB"}, data));
  platform::files::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  auto index = flasher_ops::flash::read_xz_index(in.get(), std::filesystem::file_size(source));
  ASSERT_TRUE(index) << index.error();
  ASSERT_EQ(::truncate(source.c_str(), static_cast<off_t>(std::filesystem::file_size(source) / 2)), 0);
  const auto output = dir / "image.img";
  platform::files::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto written = flasher_ops::flash::decode_xz_blocks(std::move(*index), in.get(), out.get(), flag(), nullptr,
                                                      std::chrono::milliseconds(100));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Decompression error: Unexpected end of input");
}

TEST(Decompress, OpenAndCreateFailuresAreNamed) {
  TempDir dir("decompress-open");
  auto missing = flasher_ops::flash::decompress_image(dir / "absent.xz", dir / "out", flag(), nullptr, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open image: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));

  ops_testing::write_file(dir / "ok.xz", compress({"xz", "-c"}, "abc"));
  auto unwritable = flasher_ops::flash::decompress_image(dir / "ok.xz", dir / "no-such-dir" / "out", flag(),
                                                         nullptr, false);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(), "Failed to create decompressed file: No such file or directory");

  if (std::filesystem::exists("/dev/full")) {
    auto full = flasher_ops::flash::decompress_image(dir / "ok.xz", "/dev/full", flag(), nullptr, false);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "Write error: No space left on device");
  }
}

TEST(Decompress, CancelBeforeTheCallProducesNothing) {
  TempDir dir("decompress-cancel");
  ops_testing::write_file(dir / "a.img.xz", compress({"xz", "-c", "-0"}, ops_testing::image_bytes(1 << 20, 0)));
  auto cancelled = flag();
  cancelled->store(true);
  Recorder recorder;
  auto result = flasher_ops::flash::decompress_image(dir / "a.img.xz", dir / "a.img", cancelled,
                                                     recorder.sink(), false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Flash cancelled");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.img"));
  EXPECT_TRUE(recorder.events.empty());
}

// The compressed data arrives through a FIFO, so the test decides when the decoder may go on:
// the cancel is set after the first chunk was written and before the rest of the input exists.
TEST(Decompress, CancelMidwayStopsBeforeTheNextChunkAndRemovesTheOutput) {
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "xz");
    TempDir dir("decompress-midway");
    const std::string data = ops_testing::image_bytes(8 << 20, 0, 4);
    const std::string compressed = gzip ? compress({"gzip", "-c", "-1"}, data) : compress({"xz", "-c", "-0"}, data);
    const auto fifo = dir / "image.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto output = dir / "image.img";
    auto cancel = flag();

    std::thread feeder([&] {
      std::ofstream pipe(fifo, std::ios::binary);
      pipe.write(compressed.data(), 3 << 20);
      pipe.flush();
      while (!std::filesystem::exists(output) || std::filesystem::file_size(output) < (1u << 20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      cancel->store(true);
      pipe.write(compressed.data() + (3 << 20), static_cast<std::streamsize>(compressed.size() - (3 << 20)));
    });
    auto result = flasher_ops::flash::decompress_image(fifo, output, cancel, nullptr, gzip);
    feeder.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Flash cancelled");
    EXPECT_FALSE(std::filesystem::exists(output));
  }
}

// The parallel path cancelled after its first piece: the workers that start while it runs
// and the ones that start only after it has answered all stop without writing, and the output
// is removed. The pool's jobs are held by the test, so the order of events is fixed.
TEST(Decompress, CancelDuringAParallelDecodeRemovesTheOutput) {
  TempDir dir("decompress-cancel-parallel");
  const std::string data = ops_testing::image_bytes(8 << 20, 8 << 20, 6);
  const auto source = dir / "image.img.xz";
  ops_testing::write_file(source, compress({"xz", "-c", "-0", "-T4", "--block-size=256KiB"}, data));
  ASSERT_GT(xz_blocks(source), 1u);
  const auto output = dir / "image.img";

  std::mutex lock;
  std::vector<std::function<void()>> held;
  flasher_ops::blocking_pool::set_blocking_dispatcher([&](std::function<void()> job) {
    std::lock_guard guard(lock);
    held.push_back(std::move(job));
  });
  std::vector<std::thread> early;
  auto cancel = flag();
  int events = 0;
  auto sink = std::make_shared<ProgressSink>(
      [&](std::string_view, const nlohmann::ordered_json&) {
        if (++events > 1) return;
        cancel->store(true);
        std::lock_guard guard(lock);
        for (std::size_t i = 0; i < held.size() / 2; ++i) early.emplace_back(std::move(held[i]));
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(held.size() / 2));
      },
      nullptr);
  auto result = flasher_ops::flash::decompress_image_with(source, output, cancel, sink, false,
                                                          {.xz_blocks_in_parallel = true,
                                                           .progress_interval = std::chrono::milliseconds(0)});
  flasher_ops::blocking_pool::set_blocking_dispatcher({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Flash cancelled");
  EXPECT_FALSE(std::filesystem::exists(output));
  EXPECT_GE(events, 1);
  for (auto& thread : early) thread.join();
  // Late workers: the call has answered; they find nothing to do and touch nothing.
  for (auto& job : held) job();
  EXPECT_FALSE(std::filesystem::exists(output));
}

TEST(Decompress, FormatFollowsTheNameIgnoringCase) {
  EXPECT_TRUE(flasher_ops::flash::is_gzip_name("/x/IMAGE.IMG.GZ"));
  EXPECT_TRUE(flasher_ops::flash::is_gzip_name("a.gz"));
  EXPECT_FALSE(flasher_ops::flash::is_gzip_name("a.img.xz"));
  EXPECT_FALSE(flasher_ops::flash::is_gzip_name("a.tgz.img"));
  EXPECT_FALSE(flasher_ops::flash::is_gzip_name("gz"));
}

}  // namespace
