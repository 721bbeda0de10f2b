// The image download. One call runs: checksum fetch, resume or cache check, then attempts
// until the image is complete, each continuing the file where the last one stopped. The SHA-256
// is fed as the bytes arrive, so the finished file is verified without reading it again.
#include "flasher_ops/download/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "download/writeback_behind.hpp"
#include "flasher_core/engine/sha256_state.hpp"
#include "flasher_ops/download/records.hpp"
#include "flasher_ops/app_dirs/app_dirs.hpp"
#include "flasher_ops/blocking_pool/run_blocking.hpp"
#include "flasher_ops/http_clients/http_clients.hpp"
#include "platform_files/unique_fd.hpp"
#include "platform_utf8/utf8.hpp"
#include <platform_utf8/ascii_case.hpp>

namespace flasher_ops::download {
namespace {

using Clock = std::chrono::steady_clock;
namespace http = platform::http;

using Fd = platform::files::UniqueFd;
using flasher_core::engine::Sha256State;

// Fetches an image into the cache folder and reports how the run went. download_image moves the
// blocking work to a pool thread, where download_image_file picks a resumed file, a cached image
// or an empty file and hands a Transfer to download_with_retries, which repeats download_attempt.
// The attempts share that Transfer, and its file position, hash and offset must describe the same
// bytes whenever an attempt starts. The records beside the image carry this state from one call to
// the next. Cancellation is a shared flag, polled before requests, on each piece of data and
// during pauses.
std::string errno_text() { return std::strerror(errno); }

// The error_code overload does not throw, and a file that is already gone is fine, so callers can
// remove records without checking that they exist.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// A total of 0 means the size is unknown and gives 0 rather than a division by zero. 250 of 1000
// gives 25, and more bytes than announced still give 100.
double percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0.0;
  return std::min(static_cast<double>(done) / static_cast<double>(total) * 100.0, 100.0);
}

// The pause between attempts: a deadline fixed at its start, slept in slices, the flag read
// before each slice and once more at the end.
bool default_pause(std::chrono::milliseconds length, std::chrono::milliseconds slice, const std::atomic<bool>& cancel) {
  const auto deadline = Clock::now() + length;
  while (true) {
    if (cancel.load()) return false;
    const auto now = Clock::now();
    if (now >= deadline) return true;
    // Sleeping for the smaller of the two keeps the deadline exact: 250 ms in slices of 100 ms
    // sleeps about 100, 100 and 50.
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, slice));
  }
}

// Returns the hash unfinished, so that the caller can feed it the bytes that follow the prefix. A
// file shorter than n ends the loop early without an error; try_resume compares the size first.
platform::Result<Sha256State> hash_file_prefix(const std::filesystem::path& path, std::uint64_t n) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return platform::fail(errno_text());
  Sha256State state;
  std::vector<char> buffer(1u << 20);
  std::uint64_t done = 0;
  while (done < n) {
    // The last read is cut to what remains, so no byte past n enters the hash. With n at 2.5 MiB
    // the reads ask for 1, 1 and 0.5 MiB.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), n - done));
    ssize_t got = ::read(fd.get(), buffer.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return platform::fail(errno_text());
    if (got == 0) break;
    state.update(buffer.data(), static_cast<std::size_t>(got));
    done += static_cast<std::uint64_t>(got);
  }
  return state;
}

// The state of one call: the open image, the running hash, and where the file stands.
struct Transfer {
  std::filesystem::path image;
  Fd file;
  // Covers exactly the first `offset` bytes of the file; the final digest is wrong if the two ever
  // part.
  Sha256State hash;
  std::uint64_t offset = 0;
  // Full image size, or 0 while unknown. It is set from an accepted response and, once nonzero,
  // kept for later attempts.
  std::uint64_t total = 0;
  WritebackBehind writeback;
};

// Fatal ends the whole call at once, while Retryable allows another attempt within the limits of
// download_with_retries.
enum class AttemptEnd { Success, Fatal, Retryable };

struct AttemptResult {
  AttemptEnd end = AttemptEnd::Success;
  std::string message;
};

AttemptResult fatal(std::string message) { return {AttemptEnd::Fatal, std::move(message)}; }
AttemptResult retryable(std::string message) { return {AttemptEnd::Retryable, std::move(message)}; }

// Makes one request and appends its body to the file. The head handler decides whether the body
// fits the current offset before any byte is written, and the data handler then writes, hashes and
// counts each piece. On a retryable end the Transfer stays usable, and the next attempt asks for
// the rest.
AttemptResult download_attempt(Transfer& t, const std::string& url, const ProgressCallback& progress,
                               const flash::CancelFlag& cancel, DownloadStats& stats, const http::Client& client,
                               const DownloadTiming& timing) {
  if (cancel->load()) return fatal("Download cancelled");
  http::Request request{.url = url, .cancel = cancel.get()};
  // With 300 bytes in the file this asks for "bytes=300-", from the first missing byte to the end.
  if (t.offset > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", t.offset));

  std::optional<AttemptResult> stopped;  // why our own callbacks ended the transfer
  auto last_event = Clock::now();
  auto speed_mark = last_event;
  std::uint64_t window = 0;
  std::uint64_t speed = 0;

  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    if (!head.success()) {
      const std::string message = "Download failed: HTTP " + http::status_text(head.status);
      // A 503 may pass, so it is retried; a 404 would only come back, so it ends the download.
      stopped = head.status >= 500 && head.status <= 599 ? retryable(message) : fatal(message);
      return false;
    }
    // A plain success carries the image from byte 0. A 206 has to prove its position through
    // Content-Range, and without a readable one the start stays empty and the answer is refused
    // below.
    std::optional<std::uint64_t> start = 0;
    if (head.status == 206) {
      auto range = head.header("Content-Range");
      start = range ? content_range_start(*range) : std::nullopt;
    }
    if (start && *start == t.offset) {
      if (t.offset > 0) stats.resumed_bytes += t.offset;
    } else if (start && *start == 0) {
      // The server sent the whole image again: start the file over.
      if (::ftruncate(t.file.get(), 0) != 0 || ::lseek(t.file.get(), 0, SEEK_SET) != 0) {
        stopped = fatal("Failed to restart download: " + errno_text());
        return false;
      }
      // Hash, offset and writeback go back together with the emptied file; a hash left as it was
      // would still contain the dropped bytes.
      t.hash.reset();
      t.offset = 0;
      t.writeback.start_at(0);
      ++stats.restarts;
    } else {
      // Neither a continuation nor the start of the image: nothing of it may be written.
      stopped = retryable("Download error: the server answered the range request from another position");
      return false;
    }
    // Content-Length counts only this body, so the bytes already held are added: 300 held and 700
    // announced make 1000.
    if (t.total == 0) t.total = t.offset + head.content_length().value_or(0);
    // The clocks start again here so that the wait for the response head does not lower the first
    // speed figure.
    last_event = Clock::now();
    speed_mark = last_event;
    return true;
  };
  handlers.on_data = [&](std::span<const std::byte> piece) {
    if (cancel->load()) {
      stopped = fatal("Download cancelled");
      return false;
    }
    std::size_t done = 0;
    while (done < piece.size()) {
      // write may take only part of the piece, so the loop goes on from `done`. A result of 0
      // counts as a failure, since repeating it could loop forever.
      ssize_t n = ::write(t.file.get(), piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        stopped = fatal("Failed to write chunk: " + (n == 0 ? std::string("failed to write whole buffer") : errno_text()));
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    // Hash and offset move only after the whole piece is written. If a write fails midway, the
    // file may hold extra bytes past the offset, which try_resume cuts off later.
    t.hash.update(piece.data(), piece.size());
    t.offset += piece.size();
    t.writeback.wrote(t.file.get(), t.offset);
    window += piece.size();
    const auto now = Clock::now();
    const auto since_mark = std::chrono::duration<double>(now - speed_mark).count();
    if (since_mark >= 1.0) {
      // The speed is an average over a window of at least one second: 3,000,000 bytes in 1.5 s
      // give 2,000,000 bytes per second. Until the first window is full, 0 is reported.
      const double rate = static_cast<double>(window) / since_mark;
      // Converting a double beyond the integer's range is undefined behaviour, hence the clamp
      // before the cast.
      speed = rate >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())
                  ? std::numeric_limits<std::uint64_t>::max()
                  : static_cast<std::uint64_t>(rate);
      speed_mark = now;
      window = 0;
    }
    if (now - last_event >= timing.event_interval) {
      if (progress) progress({t.offset, t.total, percent_of(t.offset, t.total), speed});
      last_event = now;
    }
    return true;
  };

  auto outcome = client.stream(request, handlers);
  // Checked before the stream's own outcome, because a handler that stopped the transfer knows the
  // real reason and whether a retry makes sense.
  if (stopped) return *stopped;
  if (!outcome) {
    const auto& error = outcome.error();
    if (error.kind == http::ErrorKind::Cancelled) return fatal("Download cancelled");
    // A stall or a broken connection in the body is an error of the transfer; "truncated" is
    // only a body that ended cleanly before the known total.
    return retryable("Download error: " + error.message);
  }
  // With an unknown total a short body cannot be noticed here, and it is left to the checksum
  // comparison.
  if (t.total != 0 && t.offset < t.total) {
    return retryable(fmt::format("Download truncated at {} of {} bytes", t.offset, t.total));
  }
  return {};
}

// Two limits apply: failures in a row that added nothing, and retries overall. The second one also
// ends a download that gains a few bytes on each attempt.
platform::Status download_with_retries(Transfer& t, const std::string& url, const ProgressCallback& progress,
                                       const flash::CancelFlag& cancel, DownloadStats& stats,
                                       const http::Client& client, const DownloadTiming& timing) {
  std::uint64_t consecutive = 0;
  std::string last_error;
  while (true) {
    const auto started = Clock::now();
    const std::uint64_t baseline = t.offset;
    AttemptResult result = download_attempt(t, url, progress, cancel, stats, client, timing);
    // Only the attempts are timed, so the pauses between them do not lower the throughput worked
    // out in download_image.
    stats.download_ms += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    if (result.end == AttemptEnd::Success) return {};
    if (result.end == AttemptEnd::Fatal) return platform::fail(result.message);
    last_error = result.message;
    // Progress means ending beyond the offset at which the attempt began. A restart that drops 500
    // bytes and receives 300 therefore counts as a failure without progress.
    if (t.offset > baseline) {
      consecutive = 0;
    } else if (++consecutive > max_failures_without_progress) {
      return platform::fail(last_error);
    }
    if (stats.retries > max_retries - 1) return platform::fail(last_error);
    ++stats.retries;
    if (progress) progress({t.offset, t.total, percent_of(t.offset, t.total), 0});
    // The pause doubles with each fruitless attempt, up to the cap: consecutive values of 0 or 1
    // wait one unit, 2 waits two units and 3 waits four.
    const std::uint64_t exponent = std::max<std::uint64_t>(consecutive, 1) - 1;
    const auto length = std::min(timing.pause_unit * (std::int64_t{1} << exponent), timing.pause_cap);
    const bool waited = timing.pause ? timing.pause(length, *cancel) : default_pause(length, timing.slice, *cancel);
    if (!waited) return platform::fail("Download cancelled");
  }
}

// Continues an earlier partial download when its record, the file and its prefix agree;
// anything else means simply no resume.
std::optional<Transfer> try_resume(const std::filesystem::path& image, const std::string& expected) {
  auto record = read_checksum_record(partial_download_path(image));
  // A different checksum means the partial file belongs to another image, even if the name is the
  // same, so its bytes cannot be continued.
  if (!record || record->count == 0 || !platform::utf8::ascii_iequals(record->checksum, expected)) return std::nullopt;
  struct stat info {};
  // A file longer than the record is accepted, because the surplus is cut off below; a shorter one
  // has lost bytes that the record counts on.
  if (::stat(image.c_str(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) < record->count) {
    return std::nullopt;
  }
  auto prefix = hash_file_prefix(image, record->count);
  if (!prefix) return std::nullopt;
  Fd fd(::open(image.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  if (::ftruncate(fd.get(), static_cast<off_t>(record->count)) != 0) return std::nullopt;
  // The file is opened without append mode and starts at position 0, so without this seek the next
  // piece would overwrite the beginning of the image.
  if (::lseek(fd.get(), static_cast<off_t>(record->count), SEEK_SET) != static_cast<off_t>(record->count)) {
    return std::nullopt;
  }
  Transfer t;
  t.image = image;
  t.file = std::move(fd);
  t.hash = std::move(*prefix);
  t.offset = record->count;
  t.writeback.start_at(record->count);
  return t;
}

// Checksum files often hold the digest followed by a file name; only the first word is wanted.
// Blank text gives an empty string, which parse_sha256_hex rejects.
std::string first_token(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t begin = 0;
  while (begin < text.size() && is_space(text[begin])) ++begin;
  std::size_t end = begin;
  while (end < text.size() && !is_space(text[end])) ++end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

nlohmann::ordered_json to_json(const DownloadProgress& progress) {
  nlohmann::ordered_json json;
  json["downloaded_bytes"] = progress.downloaded_bytes;
  json["total_bytes"] = progress.total_bytes;
  json["percent"] = progress.percent;
  json["speed_bps"] = progress.speed_bps;
  return json;
}

nlohmann::ordered_json to_json(const DownloadedImage& image) {
  nlohmann::ordered_json json;
  json["image_path"] = image.image_path;
  json["checksum"] = image.checksum;
  json["cached"] = image.cached;
  return json;
}

// A cache record with the same digest and the file's present size answers without reading the
// image. Otherwise the whole file is hashed: a match writes a new record, and a mismatch deletes
// the image with both records and returns false. An open or read error is a failure instead, and
// deletes nothing.
platform::Result<bool> verify_download_checksum(const std::filesystem::path& path, std::string_view expected) {
  struct stat info {};
  const bool have_size = ::stat(path.c_str(), &info) == 0;
  if (auto record = read_checksum_record(cache_record_path(path)); record && have_size) {
    if (platform::utf8::ascii_iequals(record->checksum, expected) &&
        record->count == static_cast<std::uint64_t>(info.st_size)) {
      return true;
    }
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return platform::fail("Failed to open file for checksum", errno_text());
  Sha256State hash;
  std::vector<char> buffer(1u << 20);
  while (true) {
    ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return platform::fail("Failed to hash file", errno_text());
    if (got == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(got));
  }
  const std::string lowered = platform::utf8::ascii_lower(expected);
  if (hash.finish_hex() == lowered) {
    struct stat now {};
    if (::fstat(fd.get(), &now) == 0) {
      // The result is dropped on purpose: without the record, the next call only has to hash the
      // file again.
      static_cast<void>(write_cache_record(path, lowered, static_cast<std::uint64_t>(now.st_size)));
    }
    return true;
  }
  fd.reset();
  remove_quietly(path);
  remove_quietly(cache_record_path(path));
  remove_quietly(partial_download_path(path));
  return false;
}

platform::Result<DownloadedImage> download_image_file(const std::filesystem::path& folder,
                                                      const std::string& download_url,
                                                      const ProgressCallback& progress,
                                                      const std::string& checksum_url,
                                                      const flash::CancelFlag& cancel, DownloadStats& stats,
                                                      const http::Client& client, const DownloadTiming& timing) {
  // Images and their checksums come over https: a plain http answer could be changed on the
  // way, checksum included. Plain http only to this computer (tests, a local mirror).
  if (!http::is_https_or_loopback(download_url)) {
    return platform::fail("The image URL must use https: " + platform::utf8::replace_invalid_sequences(download_url));
  }
  if (!http::is_https_or_loopback(checksum_url)) {
    return platform::fail("The checksum URL must use https: " + platform::utf8::replace_invalid_sequences(checksum_url));
  }
  auto checksum = client.send({.url = checksum_url, .max_body_bytes = checksum_body_limit});
  if (!checksum) {
    if (checksum.error().stage == http::Stage::Body) {
      return platform::fail("Failed to read checksum", checksum.error().message);
    }
    return platform::fail("Failed to fetch checksum", checksum.error().message);
  }
  // From here on the digest is in lower case, which the plain string comparison after the download
  // relies on.
  auto expected = parse_sha256_hex(first_token(checksum->body));
  if (!expected) return platform::fail(expected.error());

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return platform::fail("Failed to create cache dir", ec.message());
  const auto image = folder / image_file_name(download_url);

  // Resuming must be tried before the cache check, since verify_download_checksum would find a
  // partial image mismatched and delete it.
  std::optional<Transfer> transfer = try_resume(image, *expected);
  if (!transfer) {
    struct stat info {};
    if (::stat(image.c_str(), &info) == 0) {
      auto verified = verify_download_checksum(image, *expected);
      if (!verified) return platform::fail(verified.error());
      if (*verified) return DownloadedImage{platform::utf8::replace_invalid_sequences(image.string()), *expected, true};
    }
    Fd fd(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return platform::fail("Failed to create cache file", errno_text());
    transfer.emplace();
    transfer->image = image;
    transfer->file = std::move(fd);
  }
  Transfer& t = *transfer;

  auto downloaded = download_with_retries(t, download_url, progress, cancel, stats, client, timing);
  if (!downloaded) {
    // A resume hashes the prefix again, so the bytes need not be on disk yet.
    t.file.reset();
    // A cancelled download leaves nothing behind. After any other failure the image stays, and the
    // record notes how many of its bytes are counted, so a later call can continue from there.
    if (cancel->load()) {
      remove_quietly(image);
      remove_quietly(partial_download_path(image));
    } else if (t.offset > 0) {
      static_cast<void>(write_checksum_record(partial_download_path(image), *expected, t.offset));
    }
    return platform::fail(downloaded.error());
  }
  // The bytes must be on disk before the cache record says the file is complete.
  if (::fdatasync(t.file.get()) != 0 && errno != EINVAL && errno != EROFS) {
    return platform::fail("Failed to flush cache file", errno_text());
  }
  t.file.reset();
  // Sent even when the total was never known, and before the digest is compared, so 100 percent
  // means that all bytes arrived, not that the image was accepted.
  if (progress) progress({t.offset, t.total, 100.0, 0});
  const std::string actual = t.hash.finish_hex();
  if (actual != *expected) {
    remove_quietly(image);
    remove_quietly(partial_download_path(image));
    return platform::fail(fmt::format("Checksum mismatch after download (expected {}, got {})", *expected, actual));
  }
  // A partial record left here would make the next call resume first and cut the finished image
  // back to the recorded length.
  remove_quietly(partial_download_path(image));
  static_cast<void>(write_cache_record(image, *expected, t.offset));
  return DownloadedImage{platform::utf8::replace_invalid_sequences(image.string()), *expected, false};
}

// Errors from the folder, the client or the download end up in run.result, and the duration and
// outcome are filled in on every path.
asio::awaitable<DownloadRun> download_image(flash::FlasherState state, std::string download_url,
                                            std::string checksum_url, ProgressCallback progress) {
  const auto started = Clock::now();
  state.reset();
  const flash::CancelFlag cancel = state.cancel_worker;
  DownloadRun run;
  auto folder = app_dirs::image_folder();
  if (!folder) {
    run.result = platform::fail(folder.error());
  } else {
    auto client = http_clients::shared_http_client();
    if (!client) {
      run.result = platform::fail(client.error());
    } else {
      // The job owns copies of its inputs because it runs on another thread. It returns the stats
      // beside the result, so they also reach the caller when the download fails.
      std::function<std::pair<platform::Result<DownloadedImage>, DownloadStats>()> work =
          [folder = *folder, download_url, checksum_url, progress, cancel, client = *client] {
            DownloadStats stats;
            auto result = download_image_file(folder, download_url, progress, checksum_url, cancel, stats, *client);
            return std::make_pair(std::move(result), stats);
          };
      auto [result, stats] = co_await blocking_pool::run_blocking(std::move(work));
      run.result = std::move(result);
      run.stats = stats;
    }
  }
  run.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  if (run.result) {
    run.outcome = "success";
    std::error_code ec;
    auto size = std::filesystem::file_size(run.result->image_path, ec);
    run.bytes = ec ? 0 : size;
    run.cached = run.result->cached;
  } else {
    // The flag decides this, not the error text: any failure while cancel_job is set is reported
    // as cancelled.
    run.outcome = state.cancel_job->load() ? "cancelled" : "failed";
  }
  // The figure is in megabytes per second: 500,000,000 bytes in 25,000 ms give 20. A cached image
  // is left out, and the zero check avoids a division by zero.
  if (run.stats.download_ms != 0 && !run.cached) {
    run.mbps = (static_cast<double>(run.bytes) / 1e6) / (static_cast<double>(run.stats.download_ms) / 1000.0);
  }
  co_return run;
}

}  // namespace flasher_ops::download
