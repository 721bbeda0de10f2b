// Decompression against fixtures made by xz and gzip themselves, checked with sha256sum:
// several streams and members, integrity checks, damaged input, empty streams and cancel.
#include "flasher_ops/flash/decompress.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/ops_testing.hpp"

namespace {

using flasher_ops::flash::CancelFlag;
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

TEST(Decompress, EveryStreamAndMemberIsDecoded) {
  TempDir dir("decompress");
  const std::string first = ops_testing::image_bytes(3 << 20, 2 << 20, 1);
  const std::string second = ops_testing::image_bytes(1 << 20, 300000, 2);
  struct Case {
    std::string name;
    std::string compressed;
    std::string expected;
    bool gzip;
  };
  const std::vector<Case> cases = {
      {"plain.img.xz", compress({"xz", "-c", "-0"}, first), first, false},
      {"sha256.img.xz", compress({"xz", "-c", "-0", "--check=sha256"}, first), first, false},
      {"two-streams.img.xz",
       compress({"xz", "-c", "-0"}, first) + compress({"xz", "-c", "-0", "--check=crc32"}, second),
       first + second, false},
      // Blocks with their sizes in the headers, as threaded xz writes them: decoded in parallel.
      {"multi-block.img.xz", compress({"xz", "-c", "-0", "-T4", "--block-size=256KiB"}, first), first, false},
      {"multi-block-two-streams.img.xz",
       compress({"xz", "-c", "-0", "-T4", "--block-size=256KiB"}, first) +
           compress({"xz", "-c", "-0", "-T2", "--block-size=100KiB"}, second),
       first + second, false},
      {"plain.img.gz", compress({"gzip", "-c", "-1"}, first), first, true},
      {"two-members.img.gz", compress({"gzip", "-c", "-1"}, first) + compress({"gzip", "-c"}, second),
       first + second, true},
      {"trailing-zeros.img.gz", compress({"gzip", "-c", "-1"}, second) + std::string(1000, '\0'), second,
       true},
      {"empty.img.xz", compress({"xz", "-c"}, ""), "", false},
      {"empty.img.gz", compress({"gzip", "-c"}, ""), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = dir / c.name;
    const auto output = dir / (c.name + ".out");
    const auto reference = dir / (c.name + ".ref");
    ops_testing::write_file(source, c.compressed);
    ops_testing::write_file(reference, c.expected);
    // The command-line tools agree with the expected bytes: the fixture itself is sound.
    EXPECT_EQ(tool({c.gzip ? "gzip" : "xz", "-dc", source.string()}), c.expected);

    Recorder recorder;
    auto written = flasher_ops::flash::decompress_image(source, output, flag(), recorder.sink(), c.gzip);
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
    }
  }
}

TEST(Decompress, DamagedInputFailsAndKeepsWhatWasWritten) {
  TempDir dir("decompress-bad");
  const std::string data = ops_testing::image_bytes(3 << 20, 1 << 20, 3);
  const std::string xz = compress({"xz", "-c", "-0"}, data);
  const std::string xz_blocks = compress({"xz", "-c", "-0", "-T4", "--block-size=256KiB"}, data);
  std::string gz = compress({"gzip", "-c", "-1"}, data);
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 8] ^= 0x01;  // first byte of the CRC-32 in the trailer
  std::string bad_xz_check = compress({"xz", "-c", "-0", "--check=sha256"}, data);
  // The stream footer (12 bytes) and index precede it; the block's check sits right before.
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
      {"cut.img.gz", gz.substr(0, gz.size() / 2), true, "Decompression error: "},
      {"crc.img.gz", bad_crc, true, "Decompression error: "},
      {"not-xz.img.xz", "this is not xz data at all", false, "Decompression error: "},
      {"zero-length.img.xz", "", false, "Decompression error: "},
      {"zero-length.img.gz", "", true, "Decompression error: "},
      {"gz-as-xz.img.xz", gz, false, "Decompression error: File format not recognized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = dir / c.name;
    const auto output = dir / (c.name + ".out");
    ops_testing::write_file(source, c.compressed);
    auto written = flasher_ops::flash::decompress_image(source, output, flag(), nullptr, c.gzip);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with(c.message_start)) << written.error();
    EXPECT_GT(written.error().size(), std::string("Decompression error: ").size());
    EXPECT_TRUE(std::filesystem::exists(output)) << "the partial output stays for the caller";
  }

  // A flipped byte inside the compressed payload of an xz stream with a SHA-256 check.
  bad_xz_check[bad_xz_check.size() / 2] ^= 0x40;
  ops_testing::write_file(dir / "flip.img.xz", bad_xz_check);
  auto flipped = flasher_ops::flash::decompress_image(dir / "flip.img.xz", dir / "flip.out", flag(), nullptr, false);
  ASSERT_FALSE(flipped);
  EXPECT_TRUE(flipped.error().starts_with("Decompression error: ")) << flipped.error();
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

TEST(Decompress, FormatFollowsTheNameIgnoringCase) {
  EXPECT_TRUE(flasher_ops::flash::is_gzip_name("/x/IMAGE.IMG.GZ"));
  EXPECT_TRUE(flasher_ops::flash::is_gzip_name("a.gz"));
  EXPECT_FALSE(flasher_ops::flash::is_gzip_name("a.img.xz"));
  EXPECT_FALSE(flasher_ops::flash::is_gzip_name("a.tgz.img"));
  EXPECT_FALSE(flasher_ops::flash::is_gzip_name("gz"));
}

}  // namespace
