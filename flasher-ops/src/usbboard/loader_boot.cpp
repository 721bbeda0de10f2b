// The loader boot's attempts. USB work and file access run on the blocking pool; the pauses on
// the run time's timer. The loader that is sent is the very buffer whose checksum was checked,
// and the cache is replaced through a temporary file and a rename, so a cache file changed
// between the check and the use can never reach the board.
#include "flasher_ops/usbboard/loader_boot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "flasher_ops/app_dirs/app_dirs.hpp"
#include "flasher_ops/blocking_pool/run_blocking.hpp"
#include "flasher_ops/http_clients/http_clients.hpp"
#include "flasher_ops/validation/random_names.hpp"
#include "rockchip_usb/boot_download.hpp"
#include "rockchip_usb/rockchip_loader.hpp"
#include <platform_core/try.hpp>

#ifndef VELMORA_LOADER_HOST
#define VELMORA_LOADER_HOST ""
#endif

namespace flasher_ops::usbboard {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using rockchip_usb::RockusbTransport;
using Bytes = std::vector<std::uint8_t>;

// What one find-open-probe pass found.
struct Probe {
  enum class Outcome { Absent, NotOpened, NoPermission, Ready, NoStorage, NoAnswer, Refused };
  Outcome outcome = Outcome::Absent;
  std::optional<rockchip_usb::UsbDeviceInfo> device;
  std::optional<RockusbTransport> transport;
  std::string refusal;  // Refused
};

Probe probe_board(rockchip_usb::UsbHost& host, const UsbBoard& board, const std::optional<UsbPort>& at,
                  std::chrono::milliseconds limit, bool send_reset) {
  Probe probe;
  // Nothing goes to a board unless it is the family's only one, at the port the boot began on.
  auto found = find_only_usb_board(board, host, at);
  if (!found) {
    probe.outcome = Probe::Outcome::Refused;
    probe.refusal = found.error();
    return probe;
  }
  probe.device = std::move(*found);
  if (!probe.device) return probe;
  auto opened = rockchip_usb::open_rockusb_transport(host, *probe.device);
  if (!opened) {
    probe.outcome = opened.error().permission_denied() ? Probe::Outcome::NoPermission : Probe::Outcome::NotOpened;
    return probe;
  }
  auto info = rockchip_usb::read_flash_info(*opened, Clock::now() + limit);
  if (!info) {
    probe.outcome = Probe::Outcome::NoAnswer;
    return probe;
  }
  if (info->sectors() != 0) {
    probe.outcome = Probe::Outcome::Ready;
    probe.transport.emplace(std::move(*opened));
    return probe;
  }
  // A loader runs but reaches no storage: back to maskrom for a fresh loader, once.
  if (send_reset) (void)rockchip_usb::reset_device(*opened, rockchip_usb::kResetToMaskrom);
  probe.outcome = Probe::Outcome::NoStorage;
  return probe;
}

std::string errno_text(int error) { return std::strerror(error); }

// The cache file's bytes, or nothing when it cannot be read or is implausibly large.
std::optional<Bytes> read_cached(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  Bytes bytes;
  std::uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || bytes.size() + static_cast<std::size_t>(std::max<ssize_t>(n, 0)) > kMaxLoaderBytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return bytes;
}

platform::Status save_cached(const fs::path& folder, const fs::path& path, const Bytes& bytes) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return platform::fail(fmt::format("Failed to create {}", folder.string()), ec.message());
  const fs::path temporary = folder / fmt::format(".{}.{}.partial", path.filename().string(), validation::random_bytes(8));
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return platform::fail("Failed to save the USB loader", errno_text(errno));
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return platform::fail("Failed to save the USB loader", errno_text(error));
  }
  return {};
}

// GET of the loader, the body capped.
platform::Result<Bytes> download_loader(const LoaderSource& source, const UsbBoard& board) {
  const std::string what = fmt::format("Failed to download the {} USB loader", board.name);
  std::shared_ptr<platform::http::Client> client = source.client;
  if (!client) {
    auto shared = http_clients::shared_http_client();
    if (!shared) return platform::fail(what, shared.error());
    client = *shared;
  }
  platform::http::Request request;
  request.url = source.base_url + "/" + std::string(board.loader_file);
  Bytes body;
  bool too_large = false;
  platform::http::StreamHandlers handlers;
  handlers.on_head = [](const platform::http::ResponseHead&) { return true; };
  handlers.on_data = [&](std::span<const std::byte> piece) {
    if (body.size() + piece.size() > kMaxLoaderBytes) {
      too_large = true;
      return false;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(piece.data());
    body.insert(body.end(), p, p + piece.size());
    return true;
  };
  auto head = client->stream(request, handlers);
  if (too_large) return platform::fail(what, fmt::format("the file is larger than {} bytes", kMaxLoaderBytes));
  if (!head) return platform::fail(what, http_clients::describe(head.error()));
  if (head->status >= 400 && head->status <= 599) {
    return platform::fail(what, fmt::format("HTTP {} {}", head->status, head->reason));
  }
  return body;
}

// The verified loader bytes, from the cache or a fresh download.
platform::Result<Bytes> verified_loader(const LoaderSource& source, const UsbBoard& board, const std::string& expected) {
  fs::path root;
  if (source.cache_root) {
    root = *source.cache_root;
  } else {
    auto cache = TRY(app_dirs::images_cache_dir());
    root = cache;
  }
  const fs::path folder = root / "loaders";
  const fs::path path = folder / std::string(board.loader_file);
  if (auto cached = read_cached(path); cached && rockchip_usb::sha256_hex(*cached) == expected) return std::move(*cached);
  if (source.base_url.empty()) {
    return platform::fail(
        fmt::format("This build has no address for the {} USB loader — it was built without VELMORA_LOADER_HOST "
                    "(see the README), and no verified copy is in {}",
                    board.name, folder.string()));
  }
  auto body = TRY(download_loader(source, board));
  if (rockchip_usb::sha256_hex(body) != expected) {
    return platform::fail(fmt::format("The {} USB loader didn't match its checksum; not using it", board.name));
  }
  TRY(save_cached(folder, path, body));
  return std::move(body);
}

// One loader entry to the opened board, transfer by transfer.
platform::Status send_entry(RockusbTransport& transport, const rockchip_usb::LoaderEntry& entry) {
  auto download = rockchip_usb::boot_download_start(entry.data, entry.code);
  for (;;) {
    auto step = rockchip_usb::boot_download_next_transfer(download);
    if (std::holds_alternative<rockchip_usb::Finished>(step)) return {};
    auto sent = rockchip_usb::send_control(transport, std::get<rockchip_usb::WriteControl>(step));
    if (!sent) return platform::fail(fmt::format("{} ({})", kBoardStoppedResponding, sent.error().debug()));
  }
}

// Runs one step of the boot on the blocking pool. A step that throws (or cannot be run) does
// not leave the boot as an exception: it ends the boot with `fault`, the step's own failure.
template <typename T>
asio::awaitable<T> blocking(std::function<T()> work, std::function<T()> fault) {
  try {
    auto running = blocking_pool::run_blocking<T>(std::move(work));
    co_return co_await std::move(running);
  } catch (...) {
  }
  co_return fault();
}

asio::awaitable<void> pause(std::chrono::milliseconds length) {
  if (length.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(length);
  auto waiting = timer.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
}

// The loader stage; its failures end the boot.
asio::awaitable<platform::Status> loader_stage(const BootContext& context, const UsbBoard& board,
                                               const rockchip_usb::UsbDeviceInfo& device) {
  const std::string expected = context.loader.expected_sha256 ? context.loader.expected_sha256(board) : std::string();
  if (expected.empty()) {
    co_return platform::fail(fmt::format(
        "This build has no checksum for the {} USB loader, so it can't trust one — build it with {} set "
        "(see the README)",
        board.name, board.checksum_setting));
  }
  std::function<platform::Result<Bytes>()> fetch = [&context, &board, &expected] {
    return verified_loader(context.loader, board, expected);
  };
  std::function<platform::Result<Bytes>()> fetch_failed = [] {
    return platform::fail("Failed to read the USB loader", kBackgroundTaskFailed);
  };
  auto fetching = blocking(std::move(fetch), std::move(fetch_failed));
  CO_TRY(auto loader, co_await std::move(fetching));

  std::function<platform::Result<RockusbTransport>()> open = [&context, &device] {
    return open_usb_board(device, *context.host);
  };
  std::function<platform::Result<RockusbTransport>()> open_failed = [] {
    return platform::fail("Could not open the board over USB", kBackgroundTaskFailed);
  };
  auto opening = blocking(std::move(open), std::move(open_failed));
  auto transport = co_await std::move(opening);
  if (!transport) co_return std::unexpected(transport.error());
  CO_TRY(auto entries, rockchip_usb::parse_rockchip_loader(loader));
  for (const auto& entry : entries) {
    std::function<platform::Status()> send = [&transport, &entry] { return send_entry(*transport, entry); };
    std::function<platform::Status()> send_failed = [] {
      return platform::fail(fmt::format("{} ({})", kBoardStoppedResponding, kBackgroundTaskFailed));
    };
    auto sending = blocking(std::move(send), std::move(send_failed));
    auto sent = co_await std::move(sending);
    if (!sent) co_return sent;
    auto delay = pause(std::chrono::milliseconds(entry.delay_ms));
    co_await std::move(delay);
  }
  co_return platform::Status{};
}

}  // namespace

LoaderSource default_loader_source() {
  LoaderSource source;
  const std::string_view host = VELMORA_LOADER_HOST;
  if (!host.empty()) source.base_url = fmt::format("https://{}{}", host, kLoaderPath);
  source.expected_sha256 = [](const UsbBoard& board) { return std::string(board.loader_sha256); };
  return source;
}

asio::awaitable<platform::Result<RockusbTransport>> boot_usb_board_with_loader(Clock::time_point deadline,
                                                                               const UsbBoard& board,
                                                                               BootContext context,
                                                                               std::optional<UsbPort> at) {
  bool loader_sent = false;
  bool reset_sent = false;
  // Whether the last attempt found the board but was refused it by the system.
  bool refused_permission = false;
  for (;;) {
    std::function<Probe()> attempt = [&context, &board, at, reset_sent] {
      return probe_board(*context.host, board, at, context.timing.probe_limit, !reset_sent);
    };
    std::function<Probe()> attempt_failed = [] {
      Probe failed;
      failed.outcome = Probe::Outcome::Refused;
      failed.refusal = fmt::format("{} ({})", kBoardStoppedResponding, kBackgroundTaskFailed);
      return failed;
    };
    auto probing = blocking(std::move(attempt), std::move(attempt_failed));
    Probe probe = co_await std::move(probing);
    if (probe.device && !at) at = usb_port(*probe.device);
    refused_permission = probe.outcome == Probe::Outcome::NoPermission;
    switch (probe.outcome) {
      case Probe::Outcome::Ready: co_return std::move(*probe.transport);
      case Probe::Outcome::Refused: co_return platform::fail(probe.refusal);
      case Probe::Outcome::NoPermission:
        // A board as it was attached has long had its permissions set: without them now, it
        // never gets them. Once something was sent it enumerates afresh, and the system may
        // still be granting access to the new device, so the attempts go on.
        if (!loader_sent && !reset_sent) co_return platform::fail(no_permission_message(board));
        break;
      case Probe::Outcome::NoStorage:
        if (!reset_sent) {
          loader_sent = false;
          reset_sent = true;
        }
        break;
      case Probe::Outcome::NoAnswer:
        if (!loader_sent) {
          auto staging = loader_stage(context, board, *probe.device);
          CO_TRY_OK(co_await std::move(staging));
          loader_sent = true;
        }
        break;
      case Probe::Outcome::Absent:
      case Probe::Outcome::NotOpened: break;
    }
    if (Clock::now() >= deadline) {
      co_return platform::fail(refused_permission ? no_permission_message(board) : kBoardStoppedResponding);
    }
    auto waiting = pause(context.timing.attempt_pause);
    co_await std::move(waiting);
  }
}

}  // namespace flasher_ops::usbboard
