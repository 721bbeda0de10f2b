// USB board writing against the in-memory board: detection and the target rows, the loader
// boot (with the loader served by a loopback HTTP server under a test checksum), and the write
// job from the image to the board's storage and its restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <numeric>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "board_model.hpp"
#include "flasher_core/device/file_card_device.hpp"
#include "flasher_core/engine/customize_image_file.hpp"
#include "flasher_ops/usbboard/cancellable_board_device.hpp"
#include "flasher_ops/usbboard/flash_usb_board.hpp"
#include "flasher_ops/usbboard/loader_boot.hpp"
#include "flasher_ops/usbboard/usb_boards.hpp"
#include "platform_testing/fat_image.hpp"
#include "platform_testing/loopback_server.hpp"
#include "rockchip_usb/rockchip_loader.hpp"
#include "support/ops_testing.hpp"

namespace flasher_ops::usbboard {
namespace {

namespace fs = std::filesystem;
using rockchip_usb::testing::BoardModel;
using rockchip_usb::testing::ModelUsbHost;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Drives the USB board writer against BoardModel boards listed by a ModelUsbHost, so that
// commands, reset codes and stored sectors can be read back after a run. BootFixture joins the
// host, a loopback loader server and a cache folder into a BootContext; JobFixture builds on it
// with an image, a request and the captured progress events. The hooks on_command and
// before_listing bring in a cancel, a fault or a second board at a chosen command or listing.
// Boards and hooks are set up before boot or run, which block until the coroutine has ended.
const UsbBoard& rk3588() { return *usb_board_by_id("rk3588"); }
const UsbBoard& rk356x() { return *usb_board_by_id("rk356x"); }

// Reduces the board pointers to their ids and keeps their order, so that a comparison also checks
// the order of detection.
std::vector<std::string> ids(const std::vector<const UsbBoard*>& boards) {
  std::vector<std::string> out;
  for (const auto* b : boards) out.emplace_back(b->id);
  return out;
}

TEST(UsbBoards, DetectionFiltersAndOrders) {
  ModelUsbHost host;
  host.attach_board(RK3588_MASKROM_PRODUCT, 8);
  host.attach_board(RK356X_MASKROM_PRODUCT, 8);
  host.attach_device(0x2207, 0x320C, "Rockchip");
  host.attach_device(0x1d6b, 0x0002, "Radxa");
  // A device may have no manufacturer string at all; it must be passed over and not matched.
  host.attach_device(0x1234, 0x0001, std::nullopt);
  host.attach_device(0x1234, 0x0002, "Xunlong Software CO.,Limited");
  host.attach_device(0x1234, 0x0003, "Generic Hub");
  // The Kelvin sign, U+212A, lower-cases to an ordinary k, so this name counts as a running board
  // only when case is folded by Unicode rules, and it must be reported with its own bytes. The
  // literal is split because C is a hex digit: joined, the compiler would read it as part of the
  // escape.
  host.attach_device(0x1234, 0x0004, "ROC\xE2\x84\xAA" "CHIP");  // with a Kelvin sign
  EXPECT_EQ(list_usb_boards(host).size(), 3u) << "vendor 0x2207 only";
  // The device with product 0x320C is among the three listed, but it belongs to no known family
  // and so adds no id here.
  EXPECT_EQ(ids(rockusb_socs_for_devices(list_usb_boards(host))), (std::vector<std::string>{"rk3588", "rk356x"}));
  EXPECT_EQ(list_running_boards(host),
            (std::vector<std::string>{"Radxa", "Xunlong Software CO.,Limited", "ROC\xE2\x84\xAA" "CHIP"}));

  auto families = attached_board_families(host);
  ASSERT_TRUE(families);
  ASSERT_EQ(families->size(), 2u);

  // A failed listing counts as nothing attached. The family query still returns a value, which is
  // an empty collection, so the dereference below holds.
  host.listing_fails = true;
  EXPECT_TRUE(list_usb_boards(host).empty());
  EXPECT_TRUE(list_running_boards(host).empty());
  EXPECT_TRUE(attached_board_families(host)->empty());
}

TEST(UsbBoards, FindTakesTheFirstOfAFamilyAndOpenReportsWhy) {
  ModelUsbHost host;
  host.attach_board(RK356X_MASKROM_PRODUCT, 8);
  auto first = host.attach_board(RK3588_MASKROM_PRODUCT, 8);
  host.attach_board(RK3588_MASKROM_PRODUCT, 8);
  auto found = find_usb_board(rk3588(), host);
  ASSERT_TRUE(found);
  // Index 0 is the RK356X board attached first, and index 2 the second RK3588, so the match has to
  // be index 1.
  EXPECT_EQ(found->address, host.devices[1].info.address);
  // A refusal of the system says that the permission is missing, and where the rule is.
  host.open_failures = 1;
  auto opened = open_usb_board(*found, host);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(),
            "No permission to open the RK3588/RK3588S/RK3582 board over USB — install the udev rule from the README's "
            "section \"Rockchip boards over USB\" (70-velmora-flasher-rockusb.rules into /etc/udev/rules.d), then "
            "unplug the board, plug it back in and try again");
  EXPECT_EQ(opened.error(), no_permission_message(rk3588()));
  // The single refusal was used up by the attempt above, so the same listing entry opens now.
  EXPECT_TRUE(open_usb_board(*found, host));
  // The entry in found is stale from here on. Opening it must give libusb's own error for a
  // missing device and not the advice about permissions.
  first->set_mode(BoardModel::Mode::Unplugged);
  auto gone = open_usb_board(*found, host);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(),
            "Could not open the board over USB: UsbError(LIBUSB_ERROR_NO_DEVICE: No such device (it may have been "
            "disconnected))");
  ModelUsbHost empty;
  EXPECT_FALSE(find_usb_board(rk3588(), empty));
}

TEST(UsbBoards, TargetRow) {
  // The row is built from the family alone, with no board asked, which is why the size is 0 and
  // the readable size says that it is checked later. The comparison of the dumped text also pins
  // the order of the keys.
  auto row = usb_board_target(rk3588());
  EXPECT_EQ(devices::to_json(row).dump(),
            R"({"path":"usb:rk3588","name":"RK3588/RK3588S/RK3582 board on USB, built-in storage","size":0,)"
            R"("size_human":"Size checked before writing","removable":true,"mounted":false,"mount_points":[]})");
}

TEST(CancellableBoardDevice, CancelStopsTheNextTransfer) {
  auto board = std::make_shared<BoardModel>(64);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The device covers the model's 64 sectors, 64 * 512 = 32768 bytes. The 4096 bytes written below
  // are 8 sectors and go out as one command, so a count of 1 after the cancel means that the
  // second write sent nothing.
  CancellableBoardDevice device(rockchip_usb::RockusbBlockIo(rockchip_usb::RockusbTransport(board->endpoints()), 64 * 512),
                                cancel);
  Bytes data(4096, 0xAB);
  ASSERT_TRUE(device.write_all(data));
  cancel->store(true);
  auto stopped = device.write_all(data);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Cancelled");
  EXPECT_EQ(board->write_commands(), 1u) << "nothing sent after the cancel";
  Bytes out(16);
  // Reads look at the flag as well, so a cancelled job cannot go on reading the board.
  EXPECT_FALSE(device.read(out));
  EXPECT_TRUE(device.seek(flasher_core::device::SeekFrom::start(0))) << "seek does not look at the flag";
}

// A loader file: one 0x471 entry and one 0x472 entry.
Bytes make_loader(std::size_t first_size = 5000, std::size_t second_size = 300, bool with_entries = true) {
  // The header takes 102 bytes and the two entry records 57 bytes apiece, so the records start at
  // 102 and 159 and the data at 216. With the default sizes the second block of data starts at 216
  // + 5000 = 5216 and the file is 5516 bytes long.
  Bytes f(102 + 2 * 57, 0);
  std::memcpy(f.data(), "LDR ", 4);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    // The lowest byte goes first: put32(26, 102) stores 66 00 00 00 in hex.
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  // Without entries the two counts are 0 while the records stay in place, which gives a file that
  // parses but holds nothing to send.
  f[25] = with_entries ? 1 : 0;
  put32(26, 102);
  f[30] = 57;
  f[31] = with_entries ? 1 : 0;
  put32(32, 159);
  f[36] = 57;
  // f.size() is still 216 here, the offset of the first block of data. The data must therefore be
  // appended after the records are filled in, or the offsets would be wrong.
  put32(102 + 45, static_cast<std::uint32_t>(f.size()));
  put32(102 + 49, static_cast<std::uint32_t>(first_size));
  put32(102 + 53, 1);
  put32(159 + 45, static_cast<std::uint32_t>(f.size() + first_size));
  put32(159 + 49, static_cast<std::uint32_t>(second_size));
  // The bytes run 7, 38, 69 and so on modulo 256. As 31 is odd, a value comes back only after 256
  // steps, so data taken from a wrong offset shows up as a difference.
  for (std::size_t i = 0; i < first_size + second_size; ++i) f.push_back(static_cast<std::uint8_t>(i * 31 + 7));
  return f;
}

std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

// The run helper needs a result it can default-construct; a transport is not one.
asio::awaitable<std::optional<platform::Result<rockchip_usb::RockusbTransport>>> boxed(
    asio::awaitable<platform::Result<rockchip_usb::RockusbTransport>> work) {
  auto result = co_await std::move(work);
  co_return std::optional<platform::Result<rockchip_usb::RockusbTransport>>(std::move(result));
}

platform::Result<rockchip_usb::RockusbTransport> boot_with(std::chrono::milliseconds limit, BootContext context) {
  // The deadline is fixed here, while the coroutine does not start before run_await runs it. A
  // limit of 0 therefore gives a deadline that has passed before the first step.
  auto booting = boot_usb_board_with_loader(Clock::now() + limit, rk3588(), std::move(context));
  // The star takes the result out of the optional that boxed put around it; boxed fills it
  // whenever the boot returns, also with an error.
  return std::move(*ops_testing::run_await(boxed(std::move(booting))));
}

// A board, a loopback loader server and a cache folder, with a checksum for the test loader.
struct BootFixture {
  ops_testing::TempDir dir{"usbboot"};
  ModelUsbHost host;
  Bytes loader = make_loader();
  // What the server sends is kept apart from loader, so a test can damage the download while the
  // checksum stays that of the good file.
  std::string served;
  int downloads = 0;
  int status = 200;
  // Declared after served, downloads and status, which its handler uses, so it is destroyed before
  // them.
  platform::testing::LoopbackServer server;
  std::string checksum;

  BootFixture() {
    served = text(loader);
    checksum = rockchip_usb::sha256_hex(loader);
    // The handler reads status and served at the time of the request, so a test may change them
    // between building the fixture and booting.
    server->Get("/loaders/rk3588_spl_loader_v1.22.114.bin", [this](const httplib::Request&, httplib::Response& res) {
      ++downloads;
      res.status = status;
      res.set_content(served, "application/octet-stream");
    });
    server.start();
  }

  BootContext context() {
    BootContext c;
    // The context points back into the fixture, here and in the checksum callback, so the fixture
    // must outlive the boot that uses it.
    c.host = &host;
    c.loader.base_url = server.url("/loaders");
    c.loader.expected_sha256 = [this](const UsbBoard&) { return checksum; };
    c.loader.client = *platform::http::Client::create(platform::http::shared_client_options());
    c.loader.cache_root = dir.path();
    c.timing = {std::chrono::milliseconds(5), std::chrono::milliseconds(200)};
    return c;
  }
  // The place where the boot keeps the loader below cache_root. Tests write here to prepare a
  // cached copy and look here to see whether one was stored.
  fs::path cache_file() const { return dir.path() / "loaders" / "rk3588_spl_loader_v1.22.114.bin"; }

  platform::Result<rockchip_usb::RockusbTransport> boot(std::chrono::milliseconds limit = std::chrono::milliseconds(1500)) {
    return boot_with(limit, context());
  }
};

TEST(LoaderBoot, ABoardWithStorageIsReturnedAtOnce) {
  BootFixture f;
  // With no mode given the model already answers the storage query, so the boot has no reason to
  // send a loader.
  auto board = f.host.attach_board(RK3588_MASKROM_PRODUCT, 1024);
  auto booted = f.boot();
  ASSERT_TRUE(booted) << booted.error();
  EXPECT_EQ(f.downloads, 0);
  // The loader travels by control transfers, so an empty list means that none was sent.
  EXPECT_TRUE(board->control_transfers().empty());
  EXPECT_FALSE(fs::exists(f.cache_file()));
  auto info = rockchip_usb::read_flash_info(*booted);
  ASSERT_TRUE(info) << "handed back still open";
  EXPECT_EQ(info->sectors(), 1024u);
}

TEST(LoaderBoot, MaskromBoardGetsTheDownloadedLoaderWhichIsCached) {
  BootFixture f;
  auto board = f.host.attach_board(RK3588_MASKROM_PRODUCT, 1024, BoardModel::Mode::Maskrom);
  auto booted = f.boot();
  ASSERT_TRUE(booted) << booted.error();
  EXPECT_EQ(f.downloads, 1);
  auto entries = board->entries();
  ASSERT_EQ(entries.size(), 2u);
  auto parsed = rockchip_usb::parse_rockchip_loader(f.loader);
  EXPECT_EQ(entries[0].first, 0x471);
  // The board must have received exactly the data that the parser takes out of the file, with the
  // 0x471 entry before the 0x472 one.
  EXPECT_EQ(entries[0].second, (*parsed)[0].data);
  EXPECT_EQ(entries[1].first, 0x472);
  EXPECT_EQ(entries[1].second, (*parsed)[1].data);
  EXPECT_EQ(ops_testing::read_file(f.cache_file()), f.served);
  for (const auto& entry : fs::directory_iterator(f.cache_file().parent_path())) {
    EXPECT_EQ(entry.path(), f.cache_file()) << "no temporary file left behind";
  }

  // The next boot of a maskrom board takes the cached copy: no network.
  BootFixture g;
  // write_file does not create folders, so the cache folder has to exist first.
  fs::create_directories(g.cache_file().parent_path());
  ops_testing::write_file(g.cache_file(), g.served);
  // With the server stopped, a boot that tried to download would fail, so success proves that the
  // cached copy was used.
  g.server->stop();
  auto second = g.host.attach_board(RK3588_MASKROM_PRODUCT, 1024, BoardModel::Mode::Maskrom);
  auto again = g.boot();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(g.downloads, 0);
  EXPECT_EQ(second->entries().size(), 2u);
}

TEST(LoaderBoot, ABadCacheIsReplacedAndABadDownloadIsRefused) {
  {
    BootFixture f;
    fs::create_directories(f.cache_file().parent_path());
    // The wrong content fails the checksum, which must lead to one download that overwrites the
    // file and not to an error.
    ops_testing::write_file(f.cache_file(), "not the loader");
    f.host.attach_board(RK3588_MASKROM_PRODUCT, 1024, BoardModel::Mode::Maskrom);
    auto booted = f.boot();
    ASSERT_TRUE(booted) << booted.error();
    EXPECT_EQ(f.downloads, 1);
    EXPECT_EQ(ops_testing::read_file(f.cache_file()), f.served);
  }
  {
    BootFixture f;
    // One flipped bit is enough. Offset 200 lies in the second entry's record, bytes 159 to 215,
    // so the data to be sent is intact and just the checksum over the whole file can notice.
    f.served[200] ^= 1;
    auto board = f.host.attach_board(RK3588_MASKROM_PRODUCT, 1024, BoardModel::Mode::Maskrom);
    auto booted = f.boot();
    ASSERT_FALSE(booted);
    EXPECT_EQ(booted.error(), "The RK3588/RK3588S/RK3582 USB loader didn't match its checksum; not using it");
    // A refused download must not reach the cache, and the board must not have been sent any of
    // it.
    EXPECT_FALSE(fs::exists(f.cache_file()));
    EXPECT_TRUE(board->control_transfers().empty());
  }
  {
    BootFixture f;
    // The handler still sends the complete, correct loader with the 404, so the body would pass
    // the checksum; the status alone causes the refusal.
    f.status = 404;
    f.host.attach_board(RK3588_MASKROM_PRODUCT, 1024, BoardModel::Mode::Maskrom);
    auto booted = f.boot();
    ASSERT_FALSE(booted);
    EXPECT_EQ(booted.error(), "Failed to download the RK3588/RK3588S/RK3582 USB loader: HTTP 404 Not Found");
  }
}

TEST(LoaderBoot, WithoutConfiguredChecksumOrHostNothingIsTrusted) {
  BootFixture f;
  auto board = f.host.attach_board(RK3588_MASKROM_PRODUCT, 1024, BoardModel::Mode::Maskrom);
  auto context = f.context();
  context.loader.expected_sha256 = [](const UsbBoard&) { return std::string(); };
  auto refused = boot_with(std::chrono::seconds(1), context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "This build has no checksum for the RK3588/RK3588S/RK3582 USB loader, so it can't trust one — build it "
            "with VELMORA_RK3588_LOADER_SHA256 set (see the README)");
  // The refusal comes before the download and before the board is sent anything.
  EXPECT_EQ(f.downloads, 0);
  EXPECT_TRUE(board->control_transfers().empty());

  // A new context brings the checksum back, so the missing address is the one thing wrong in the
  // second half.
  context = f.context();
  context.loader.base_url.clear();
  auto no_host = boot_with(std::chrono::seconds(1), context);
  ASSERT_FALSE(no_host);
  EXPECT_TRUE(no_host.error().starts_with("This build has no address for the RK3588/RK3588S/RK3582 USB loader — it was "
                                          "built without VELMORA_LOADER_HOST (see the README)"))
      << no_host.error();
}

TEST(LoaderBoot, BoardsThatNeverGetReadyEndWithTheDeadlineMessage) {
  {
    SCOPED_TRACE("a loader without entries");
    BootFixture f;
    // The file is 216 bytes with both counts at 0. It passes the checksum, but there is nothing to
    // send, so the board stays in maskrom mode until the 300 ms are over.
    f.loader = make_loader(0, 0, false);
    f.served = text(f.loader);
    // The fixture computed its checksum from the default loader. Without this line the boot would
    // end at the checksum and not at the deadline.
    f.checksum = rockchip_usb::sha256_hex(f.loader);
    auto board = f.host.attach_board(RK3588_MASKROM_PRODUCT, 1024, BoardModel::Mode::Maskrom);
    auto booted = f.boot(std::chrono::milliseconds(300));
    ASSERT_FALSE(booted);
    EXPECT_EQ(booted.error(), kBoardStoppedResponding);
    EXPECT_TRUE(board->control_transfers().empty());
    EXPECT_EQ(f.downloads, 1) << "the loader is sent once";
  }
  {
    SCOPED_TRACE("storage of 0 sectors");
    BootFixture f;
    auto board = f.host.attach_board(RK3588_MASKROM_PRODUCT, 1024);
    // The board answers, but with no storage. The boot answers that with one reset to maskrom
    // mode, code 3, and one more loader; as the answer stays 0, it then waits for the deadline and
    // does not reset again.
    board->reported_sectors = 0;
    auto booted = f.boot(std::chrono::milliseconds(600));
    ASSERT_FALSE(booted);
    EXPECT_EQ(booted.error(), kBoardStoppedResponding);
    EXPECT_EQ(board->reset_codes(), (Bytes{3})) << "reset to maskrom once";
    EXPECT_EQ(board->entries().size(), 2u) << "the loader sent again after the reset, once";
  }
  {
    SCOPED_TRACE("unplugged");
    BootFixture f;
    auto board = f.host.attach_board(RK3588_MASKROM_PRODUCT, 1024, BoardModel::Mode::Unplugged);
    auto booted = f.boot(std::chrono::milliseconds(200));
    ASSERT_FALSE(booted);
    EXPECT_EQ(booted.error(), kBoardStoppedResponding);
  }
  {
    SCOPED_TRACE("a board that stalls the boot download");
    BootFixture f;
    auto board = f.host.attach_board(RK3588_MASKROM_PRODUCT, 1024, BoardModel::Mode::Maskrom);
    // A stalled transfer has a known cause, which is added in brackets to the usual message. The
    // cases above have none to add and end with the plain text.
    board->control_fails = true;
    auto booted = f.boot();
    ASSERT_FALSE(booted);
    EXPECT_EQ(booted.error(), std::string(kBoardStoppedResponding) + " (UsbError(Stall))");
  }
}

TEST(LoaderBoot, ALoaderStageEndingPastTheDeadlineFailsAtOnce) {
  BootFixture f;
  auto board = f.host.attach_board(RK3588_MASKROM_PRODUCT, 1024, BoardModel::Mode::Maskrom);
  auto started = Clock::now();
  // The deadline has passed before the start, yet the loader stage under way is completed and both
  // entries reach the board. The time is checked after the stage, and the boot then ends without
  // waiting for the board to come back.
  auto booted = boot_with(std::chrono::milliseconds(0), f.context());
  ASSERT_FALSE(booted);
  EXPECT_EQ(booted.error(), kBoardStoppedResponding);
  EXPECT_EQ(board->entries().size(), 2u) << "the loader was sent";
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
}

// The write job.
struct JobFixture : BootFixture {
  ops_testing::TempDir temp{"usbjob"};
  platform::testing::TempDir images{"usbimg"};
  std::vector<nlohmann::ordered_json> events;
  // Guards events, which the sink's callback may fill from a different thread than the test's own.
  std::mutex events_lock;
  // Requests carry a pointer to this one object, so the fixture must outlive the run, and two jobs
  // at once need a second one.
  flash::FlashTiming timing;
  // One flag is shared by the requests of a fixture, so storing true cancels whichever job is
  // running.
  flash::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);

  std::string image() {
    auto fat = platform::testing::make_fat_image(images, 16, 16384, 4);
    return fat.path;
  }

  flash::UsbFlashRequest request(const std::string& image_path, std::string target = "usb:rk3588") {
    flash::UsbFlashRequest r;
    r.image_path = image_path;
    r.target = std::move(target);
    // The host name gives the job something to customise; a test that wants the image written byte
    // for byte clears it.
    r.config.hostname = "drone-7";
    r.cancel_worker = cancel;
    r.timing = &timing;
    auto log = std::make_shared<flash::PhaseLog>();
    r.sink = std::make_shared<flash::ProgressSink>(
        [this](std::string_view, const nlohmann::ordered_json& payload) {
          std::lock_guard g(events_lock);
          events.push_back(payload);
        },
        log);
    return r;
  }

  UsbFlashContext context() {
    UsbFlashContext c;
    // The qualified name is needed, since this method hides the one it calls and would otherwise
    // call itself.
    c.boot = BootFixture::context();
    c.temp_dir = temp.path();
    // One byte lets the disk space check pass on nearly any machine; the test of that check sets
    // its own value.
    c.space_needed = 1;
    return c;
  }

  // The outer result tells whether the job failed. The optional inside it is empty when the job
  // succeeded with no daemon outcome to report.
  platform::Result<std::optional<flasher_core::velmorad::VelmoradOutcome>> run(flash::UsbFlashRequest r) {
    return ops_testing::run_await(flash_usb_board(std::move(r), context()), 2);
  }
  bool temporary_left() const { return temporary_in(temp.path()); }
  static bool temporary_in(const fs::path& dir) {
    // With the error code a missing or unreadable directory gives an empty iteration, which reads
    // as nothing left. A caller that relies on the directory has to check that it exists.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.path().filename().string().starts_with("velmora-image")) return true;
    }
    return false;
  }
};

// The image as the job customises it, made independently from a copy.
Bytes customised_copy(const std::string& image, const flasher_core::provision::ProvisionConfig& config,
                      const fs::path& where) {
  // copy_file throws when the target exists, so a test needs a fresh path for its copy.
  fs::copy_file(image, where);
  auto file = flasher_core::device::FileCardDevice::open(where.string());
  // ASSERT macros return without a value and so need a void function, which leaves EXPECT here.
  EXPECT_TRUE(file);
  EXPECT_TRUE(flasher_core::engine::customize_image_file(*file, config));
  auto text = ops_testing::read_file(where);
  return {text.begin(), text.end()};
}

TEST(FlashUsbBoard, WritesTheCustomisedImageAndRestartsTheBoard) {
  JobFixture f;
  const std::string image = f.image();
  const std::string original = ops_testing::read_file(image);
  auto board = f.host.attach_board(RK3588_MASKROM_PRODUCT, 64 * 2048, BoardModel::Mode::Maskrom);  // 64 MiB
  auto request = f.request(image);
  const auto expected = customised_copy(image, request.config, f.temp.path() / "expected.img");
  // run takes its request by value, so the sink in this one can still be read for its log
  // afterwards.
  auto result = f.run(request);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result) << "no daemon package in this record";

  // The board holds the customised image: the files of its boot partition are those of a copy
  // customised the same way (the directory entries' times may differ by the FAT clock's tick).
  auto storage = board->storage();
  ASSERT_GE(storage.size(), expected.size());
  const fs::path dump = f.temp.path() / "board.img";
  // The board's storage is larger than the image, so the dump is cut to the image's length before
  // mtools reads it.
  ops_testing::write_file(dump, std::string(storage.begin(), storage.begin() + static_cast<std::ptrdiff_t>(expected.size())));
  const std::string board_part = dump.string() + "@@1M", expected_part = (f.temp.path() / "expected.img").string() + "@@1M";
  // The bare listing prints one full name per line, such as ::/firstrun.sh, which mtype below
  // accepts unchanged. @@1M tells mtools where the partition starts.
  const std::string listing = ops_testing::tool({"mdir", "-b", "-i", expected_part, "::/"});
  EXPECT_NE(listing.find("firstrun.sh"), std::string::npos) << listing;
  EXPECT_EQ(ops_testing::tool({"mdir", "-b", "-i", board_part, "::/"}), listing);
  std::istringstream names(listing);
  for (std::string name; std::getline(names, name);) {
    EXPECT_EQ(ops_testing::tool({"mtype", "-i", board_part, name}), ops_testing::tool({"mtype", "-i", expected_part, name}))
        << name;
  }
  // The partition starts at 1 << 20 bytes, the same 1 MiB as @@1M, and is 16384 * 1024 bytes long,
  // which is 16 MiB.
  platform::testing::FatImage written{dump.string(), 1 << 20, 16384 * 1024};
  EXPECT_EQ(written.check(f.images).exit_code, 0);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) differing += expected[i] != storage[i];
  // FAT stores a write time in steps of two seconds, so the two customisations can fall on
  // different steps. Eight bytes leave room for a few such fields, far less than one wrong sector
  // of 512 bytes.
  EXPECT_LE(differing, 8u);
  EXPECT_NE(text(expected), original) << "the customisation changed something";
  EXPECT_EQ(ops_testing::read_file(image), original) << "the chosen image is never modified";
  // Code 0 is the restart after the write. A 3 in front of it would mean that the boot had sent
  // the board back to maskrom mode.
  EXPECT_EQ(board->reset_codes(), (Bytes{0}));
  EXPECT_EQ(board->mode(), BoardModel::Mode::Restarted);
  EXPECT_FALSE(f.temporary_left());
  EXPECT_FALSE(f.timing.compressed);
  EXPECT_FALSE(f.timing.decompress_ms);
  EXPECT_EQ(f.timing.image_bytes, expected.size());
  for (const auto& c : board->commands()) {
    // 128 sectors are 128 * 512 = 65536 bytes, the most that one write command may carry.
    if (c.opcode == rockchip_usb::kOpcodeWriteSectors) EXPECT_LE(c.length, 128);
  }

  // Writing progress, then one customizing report of 0 of 0; never verifying.
  std::vector<std::string> phases;
  for (const auto& e : f.events) phases.push_back(e["phase"]);
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.back(), "customizing");
  EXPECT_EQ(f.events.back()["total_bytes"], 0);
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "customizing"), 1);
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "verifying"), 0);
  EXPECT_GT(std::count(phases.begin(), phases.end(), "writing"), 0);
  auto log = request.sink->log()->read();
  ASSERT_TRUE(log);
  std::vector<std::string> marks;
  for (const auto& m : log->marks) marks.push_back(m.name);
  // The marks show the order of the work: the temporary copy is customised before the device is
  // written. The progress events differ, since their customizing report comes last.
  EXPECT_EQ(marks, (std::vector<std::string>{"customize", "device"}));
}

TEST(FlashUsbBoard, CompressedImagesAreDecompressedIntoTheTemporaryCopy) {
  JobFixture f;
  const std::string image = f.image();
  // The capital letters check that the compressed format is recognised whatever the case of the
  // extension.
  const fs::path xz = f.images.path() / "drone.IMG.XZ";
  ops_testing::write_file(xz, ops_testing::tool({"xz", "-c", image}));
  auto board = f.host.attach_board(RK3588_MASKROM_PRODUCT, 64 * 2048);
  auto request = f.request(xz.string());
  request.config.hostname.reset();  // nothing to customise: the board gets the image byte for byte
  const std::string original = ops_testing::read_file(image);
  const Bytes expected(original.begin(), original.end());
  auto result = f.run(request);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(f.timing.compressed);
  EXPECT_TRUE(f.timing.decompress_ms);
  EXPECT_EQ(f.timing.image_bytes, expected.size());
  auto storage = board->storage();
  // This form of mismatch takes no end for the second range, so the storage has to be at least as
  // long as the image; 64 MiB is well above it.
  auto differs = std::mismatch(expected.begin(), expected.end(), storage.begin());
  EXPECT_TRUE(differs.first == expected.end()) << "first difference at " << (differs.first - expected.begin());
  // The last 1 << 20 bytes, 1 MiB, are left out of the check because the job wipes the tail there.
  EXPECT_TRUE(std::all_of(storage.begin() + static_cast<std::ptrdiff_t>(expected.size()), storage.end() - (1 << 20),
                          [](std::uint8_t b) { return b == 0; }))
      << "nothing written beyond the image but the wiped tail";
  EXPECT_FALSE(f.temporary_left());
}

TEST(FlashUsbBoard, RefusalsBeforeTheBoardIsTouched) {
  JobFixture f;
  const std::string image = f.image();
  // The name after usb: must match exactly: capitals, an unknown family, an empty name and a
  // trailing blank are refused, and the message repeats the target as it was given.
  for (std::string target : {"usb:RK3588", "usb:rk1234", "usb:", "usb:rk3588 "}) {
    auto result = f.run(f.request(image, target));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), target + " is not a board this Flasher can write over USB");
  }
  // The target is wrong as well, so the message shows which of the two checks runs first.
  auto fight = f.request(image, "usb:nonsense");
  fight.config.fight_mode = true;
  auto refused = f.run(fight);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Fight mode needs")) << "checked before the target";

  auto ctx = f.context();
  // 2 to the power of 62 bytes is more than a disk can offer. No board is attached at this point
  // either, so the error also shows that space is checked before the board is looked for.
  ctx.space_needed = std::uint64_t{1} << 62;
  auto no_space = ops_testing::run_await(flash_usb_board(f.request(image), ctx));
  ASSERT_FALSE(no_space);
  EXPECT_TRUE(no_space.error().starts_with("Insufficient disk space")) << no_space.error();

  // The same request with the usual context passes the checks above and fails at the search for a
  // board.
  auto absent = f.run(f.request(image));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "No RK3588/RK3588S/RK3582 board in USB flashing mode is connected");
  EXPECT_FALSE(f.temporary_left());
}

TEST(FlashUsbBoard, TooSmallStorage) {
  JobFixture f;
  const std::string image = f.image();
  const auto size = fs::file_size(image);
  // The division rounds down to one sector too few for an image of whole sectors: 1024 bytes need
  // 2 sectors, and (1024 - 1) / 512 gives 1.
  f.host.attach_board(RK3588_MASKROM_PRODUCT, (size - 1) / 512);
  auto result = f.run(f.request(image));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Card too small: the image needs "));
  EXPECT_NE(result.error().find(" but the board's built-in storage ("), std::string::npos) << result.error();
  EXPECT_FALSE(f.temporary_left());
}

TEST(FlashUsbBoard, CancelDuringTheWrite) {
  JobFixture f;
  const std::string image = f.image();
  auto board = f.host.attach_board(RK3588_MASKROM_PRODUCT, 64 * 2048);
  int writes = 0;
  board->on_command = [&](const rockchip_usb::CommandBlock& c) {
    // The flag is set while the 20th write command is being handled. That command still completes,
    // and the check before the next one stops the job, so the count stays at exactly 20.
    if (c.opcode == rockchip_usb::kOpcodeWriteSectors && ++writes == 20) f.cancel->store(true);
  };
  auto result = f.run(f.request(image));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Cancelled");
  EXPECT_EQ(board->write_commands(), 20u) << "stopped at the next device write";
  // A half-written board is not restarted, as it could not boot from what it holds.
  EXPECT_TRUE(board->reset_codes().empty()) << "no restart";
  EXPECT_FALSE(f.temporary_left());
}

TEST(FlashUsbBoard, FailuresOfTheBoardDuringTheWrite) {
  {
    SCOPED_TRACE("a stalled board");
    JobFixture f;
    auto board = f.host.attach_board(RK3588_MASKROM_PRODUCT, 64 * 2048);
    board->fail_bulk = rockchip_usb::UsbTransferError{rockchip_usb::UsbTransferError::Kind::TimedOut};
    // The count lets 40 write commands through, so the error comes back from the engine's own
    // writing, which adds the words write to device in front.
    board->fail_after_writes = 40;  // after the tail wipe, inside the image
    auto result = f.run(f.request(f.image()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "write to device: Usb error: transfer timed out");
    EXPECT_TRUE(board->reset_codes().empty());
  }
  {
    SCOPED_TRACE("short status blocks");
    JobFixture f;
    auto board = f.host.attach_board(RK3588_MASKROM_PRODUCT, 64 * 2048);
    // The probe is answered in full; the storage query after it gets a short status.
    board->on_command = [&board](const rockchip_usb::CommandBlock&) { board->short_status = true; };
    auto result = f.run(f.request(f.image()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Could not read the board's storage size: OperationError(InvalidStatusLength)");
  }
  {
    SCOPED_TRACE("unplugged after the write");
    JobFixture f;
    auto board = f.host.attach_board(RK3588_MASKROM_PRODUCT, 64 * 2048);
    // The engine writes block 0 last.
    board->on_command = [&](const rockchip_usb::CommandBlock& c) {
      // Emptying the list hides the board from the search that precedes the restart, while the
      // transport already open still finishes this write. The failure is therefore that of the
      // restart and not of the write.
      if (c.opcode == rockchip_usb::kOpcodeWriteSectors && c.address == 0) f.host.devices.clear();
    };
    auto result = f.run(f.request(f.image()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The board disconnected before it could restart");
    EXPECT_GT(board->write_commands(), 0u);
  }
}

// The first-boot script the board's storage holds, read back with mtools.
std::string board_first_run(const BoardModel& board, std::uint64_t image_bytes, const fs::path& where) {
  auto storage = board.storage();
  // image_bytes must not exceed the board's storage, since the end of the copy is computed from it
  // without a check.
  ops_testing::write_file(where, std::string(storage.begin(), storage.begin() + static_cast<std::ptrdiff_t>(image_bytes)));
  return ops_testing::tool({"mtype", "-i", where.string() + "@@1M", "::/firstrun.sh"});
}

// Two jobs at once, as two instances of the application run them: each board gets the image
// customised for it, each job its own temporary image in the private directory, and nothing
// is left behind. Job A reaches its board only once job B has customised its copy.
TEST(FlashUsbBoard, TwoJobsAtOnceEachWriteTheirOwnImage) {
  JobFixture f;
  // The override has to be in place before the jobs start, because they find their private
  // directory through it. It stays until the end of the test.
  ops_testing::ScopedEnv cache("XDG_CACHE_HOME", (f.temp.path() / "cache").string());
  // What another user may have made first in the system temporary directory does not matter.
  ops_testing::ScopedEnv tmpdir("TMPDIR", (f.temp.path() / "tmp").string());
  // The folder has a name that can be foretold from the user's id. The jobs must work although it
  // is already there.
  const fs::path taken = f.temp.path() / "tmp" / ("velmora-flasher-" + std::to_string(::geteuid()));
  fs::create_directories(taken);
  // Giving a folder away needs root, so under another user it just exists beforehand. The id 65534
  // stands for some different owner.
  if (::geteuid() == 0) ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
  const std::string image = f.image();
  auto board_a = f.host.attach_board(RK3588_MASKROM_PRODUCT, 64 * 2048);
  auto board_b = f.host.attach_board(RK356X_MASKROM_PRODUCT, 64 * 2048);
  std::mutex lock;
  std::condition_variable changed;
  bool b_customised = false;
  // The first command to reach board B is taken as the sign that job B has finished customising
  // its copy.
  board_b->on_command = [&](const rockchip_usb::CommandBlock&) {
    std::lock_guard g(lock);
    b_customised = true;
    changed.notify_all();
  };
  board_a->on_command = [&](const rockchip_usb::CommandBlock&) {
    std::unique_lock g(lock);
    // The condition is tested before waiting, so nothing is lost when B was first. The 10 seconds
    // keep a failed job B from hanging the test, and the check of b_customised below then reports
    // it.
    changed.wait_for(g, std::chrono::seconds(10), [&] { return b_customised; });
  };

  auto request_a = f.request(image, "usb:rk3588");
  request_a.config.hostname = "drone-a";
  flash::FlashTiming timing_b;
  auto request_b = f.request(image, "usb:rk356x");
  request_b.config.hostname = "drone-b";
  // Without its own timing object job B would write into the one of job A, and the image sizes
  // used below would be mixed up.
  request_b.timing = &timing_b;
  auto context = f.context();
  context.temp_dir.reset();  // the private directory itself
  asio::io_context io;
  // co_spawn just queues the job. Both are queued before a thread runs the context, so they start
  // together.
  auto job_a = asio::co_spawn(io, flash_usb_board(request_a, context), asio::use_future);
  auto job_b = asio::co_spawn(io, flash_usb_board(request_b, context), asio::use_future);
  // Two threads run the context, so the jobs can proceed side by side while one of them is held
  // up.
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  auto a = job_a.get();
  auto b = job_b.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_TRUE(b_customised);

  const std::string script_a = board_first_run(*board_a, f.timing.image_bytes, f.temp.path() / "a.img");
  const std::string script_b = board_first_run(*board_b, timing_b.image_bytes, f.temp.path() / "b.img");
  // The scripts are searched for both names, so an image shared by the jobs or swapped between the
  // boards would show.
  EXPECT_NE(script_a.find("drone-a"), std::string::npos);
  EXPECT_EQ(script_a.find("drone-b"), std::string::npos);
  EXPECT_NE(script_b.find("drone-b"), std::string::npos);
  EXPECT_EQ(script_b.find("drone-a"), std::string::npos);
  EXPECT_EQ(board_a->reset_codes(), (Bytes{0}));
  EXPECT_EQ(board_b->reset_codes(), (Bytes{0}));
  const fs::path private_dir = f.temp.path() / "cache" / "one.velmora.flasher" / "tmp";
  // This must come first: temporary_in also returns false for a directory that does not exist.
  ASSERT_TRUE(fs::is_directory(private_dir));
  EXPECT_FALSE(JobFixture::temporary_in(private_dir));
}

// A target names only a family, so a second board of it must never share the job: the job
// refuses before anything is sent, and keeps refusing when one appears during the loader boot
// (while the first, just sent its loader, is away re-enumerating) or after it.
TEST(FlashUsbBoard, ASecondBoardOfTheFamilyIsRefused) {
  const std::string refused =
      "More than one RK3588/RK3588S/RK3582 board is attached in USB flashing mode — leave only the board you want "
      "to write attached and try again";
  EXPECT_EQ(several_boards_message(rk3588()), refused);
  // Asks for no writes and no resets, and not for an empty command list, because the first board
  // has been probed by then.
  auto untouched = [](const BoardModel& board) {
    EXPECT_EQ(board.write_commands(), 0u);
    EXPECT_TRUE(board.reset_codes().empty());
  };
  {
    SCOPED_TRACE("two attached from the start");
    JobFixture f;
    // The two boards of the family are in different modes, one waiting for its loader and one
    // ready, and both count. The RK356X board between them does not count, but it must be left
    // alone too.
    auto first = f.host.attach_board(RK3588_MASKROM_PRODUCT, 64 * 2048, BoardModel::Mode::Maskrom);
    auto other = f.host.attach_board(RK356X_MASKROM_PRODUCT, 64 * 2048);
    auto second = f.host.attach_board(RK3588_MASKROM_PRODUCT, 64 * 2048);
    auto result = f.run(f.request(f.image()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), refused);
    for (const auto& board : {first, other, second}) {
      EXPECT_TRUE(board->commands().empty());
      EXPECT_TRUE(board->control_transfers().empty());
    }
    EXPECT_FALSE(f.temporary_left());
  }
  {
    SCOPED_TRACE("a second one comes while the first starts its loader");
    JobFixture f;
    auto first = f.host.attach_board(RK3588_MASKROM_PRODUCT, 64 * 2048, BoardModel::Mode::Maskrom);
    // For three listings after its loader the first board is missing, as a real one is while it
    // enumerates anew.
    first->absent_listings_after_boot = 3;
    std::shared_ptr<BoardModel> second;
    f.host.before_listing = [&] {
      // Two entries mean that the loader has been sent in full. The new board then appears while
      // the first is away, so it is the sole one of its family in the list and must not be taken
      // for the first. The test of second keeps it to one attachment.
      if (first->entries().size() == 2 && !second) second = f.host.attach_board(RK3588_MASKROM_PRODUCT, 64 * 2048);
    };
    auto result = f.run(f.request(f.image()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), refused);
    EXPECT_EQ(first->entries().size(), 2u) << "the first board got its loader";
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->commands().empty()) << "the second board is never sent anything";
    untouched(*first);
  }
  {
    SCOPED_TRACE("a second one comes after the loader boot, before the write");
    JobFixture f;
    auto first = f.host.attach_board(RK3588_MASKROM_PRODUCT, 64 * 2048);
    std::shared_ptr<BoardModel> second;
    int queries = 0;
    first->on_command = [&](const rockchip_usb::CommandBlock& c) {
      // The probe, then the storage query.
      if (c.opcode == rockchip_usb::kOpcodeFlashInfo && ++queries == 2) {
        second = f.host.attach_board(RK3588_MASKROM_PRODUCT, 64 * 2048);
      }
    };
    auto result = f.run(f.request(f.image()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), refused);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->commands().empty());
    untouched(*first);
    EXPECT_FALSE(f.temporary_left());
  }
  {
    SCOPED_TRACE("a second one comes during the write: the written board is the one restarted");
    JobFixture f;
    auto first = f.host.attach_board(RK3588_MASKROM_PRODUCT, 64 * 2048);
    std::shared_ptr<BoardModel> second;
    first->on_command = [&](const rockchip_usb::CommandBlock& c) {
      // The first write brings the second board in; the test of second stops later writes from
      // adding more.
      if (c.opcode == rockchip_usb::kOpcodeWriteSectors && !second) {
        // Listed before the written board from now on.
        second = std::make_shared<BoardModel>(64 * 2048);
        // The copied entry has the same vendor and product and differs by address and port path.
        // Placed in front, it would be restarted by a search that takes the first of the family,
        // so the written board has to be recognised by its place on the bus.
        auto info = f.host.devices.front().info;
        info.address = 40;
        info.port_path = {9};
        f.host.devices.insert(f.host.devices.begin(), {info, second});
      }
    };
    auto result = f.run(f.request(f.image()));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(first->reset_codes(), (Bytes{0}));
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->commands().empty());
  }
}

// The system refusing this user the board is said as such, at once, and not after the boot's
// deadline as a board that stopped responding.
TEST(FlashUsbBoard, APermissionRefusalSaysSo) {
  JobFixture f;
  f.host.attach_board(RK3588_MASKROM_PRODUCT, 64 * 2048, BoardModel::Mode::Maskrom);
  // Far more refusals than the job could use up, so no later attempt succeeds by chance.
  f.host.open_failures = 1000;
  auto context = f.context();
  context.boot_deadline = std::chrono::seconds(3);
  const auto started = Clock::now();
  auto result = ops_testing::run_await(flash_usb_board(f.request(f.image()), context), 2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), no_permission_message(rk3588()));
  // The limit is below the 3 second deadline set above, so the refusal must have ended the job
  // without waiting for it.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  EXPECT_FALSE(f.temporary_left());
}

TEST(LoaderBoot, PermissionRefusedAfterTheLoaderEndsWithThePermissionMessage) {
  {
    SCOPED_TRACE("refused until the deadline");
    BootFixture f;
    auto board = f.host.attach_board(RK3588_MASKROM_PRODUCT, 1024, BoardModel::Mode::Maskrom);
    // From the attempt after the loader on: the board enumerated afresh, without access.
    f.host.before_listing = [&] {
      // The first opening has to succeed, or the loader could not be sent; access is taken away
      // once the board holds entries. Unlike a refusal at the start, this one is retried until the
      // deadline, and the message still names the permission.
      if (!board->entries().empty()) f.host.open_failures = 1000;
    };
    auto booted = f.boot(std::chrono::milliseconds(300));
    ASSERT_FALSE(booted);
    EXPECT_EQ(booted.error(), no_permission_message(rk3588()));
    EXPECT_EQ(board->entries().size(), 2u);
  }
  {
    SCOPED_TRACE("granted a moment later");
    BootFixture f;
    auto board = f.host.attach_board(RK3588_MASKROM_PRODUCT, 1024, BoardModel::Mode::Maskrom);
    bool refused = false;
    f.host.before_listing = [&] {
      // The hook runs before each listing. Without the flag it would refill the count again and
      // again, and the board would never open.
      if (!board->entries().empty() && !refused) {
        refused = true;
        f.host.open_failures = 3;
      }
    };
    auto booted = f.boot();
    ASSERT_TRUE(booted) << booted.error();
    // The count is down to 0, so the boot went through all three refusals before it got access.
    EXPECT_EQ(f.host.open_failures, 0);
  }
}

// A blocking task of the loader boot or the storage query that throws ends the job with the
// step's "background task failed" message; nothing escapes as an exception.
TEST(FlashUsbBoard, AFaultOfABoardTaskEndsTheJobWithItsMessage) {
  auto fault_on = [](BoardModel& board, int command) {
    // The hook outlives this lambda's call, so the counter is held by a shared pointer. Counting
    // starts at 1: command 2 makes the first command pass and the second throw.
    auto count = std::make_shared<int>(0);
    board.on_command = [count, command](const rockchip_usb::CommandBlock&) {
      if (++*count == command) throw std::runtime_error("board fault");
    };
  };
  {
    SCOPED_TRACE("the probe of the loader boot");
    JobFixture f;
    auto board = f.host.attach_board(RK3588_MASKROM_PRODUCT, 64 * 2048);
    fault_on(*board, 1);
    auto result = f.run(f.request(f.image()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string(kBoardStoppedResponding) + " (background task failed)");
    EXPECT_FALSE(f.temporary_left());
  }
  {
    SCOPED_TRACE("the storage query");
    JobFixture f;
    auto board = f.host.attach_board(RK3588_MASKROM_PRODUCT, 64 * 2048);
    // Command 1 is the probe of the loader boot, which passes; command 2 is the query for the
    // storage size.
    fault_on(*board, 2);
    auto result = f.run(f.request(f.image()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Could not read the board's storage size: background task failed");
    EXPECT_EQ(board->write_commands(), 0u);
  }
  {
    SCOPED_TRACE("through the flash job: its answer and its telemetry");
    JobFixture f;
    auto board = f.host.attach_board(RK3588_MASKROM_PRODUCT, 64 * 2048);
    fault_on(*board, 2);
    flash::FlasherState state;
    flash::FlashRequest request;
    request.job_id = "usb-job";
    request.image_path = f.image();
    request.target_disk = "usb:rk3588";
    // The default services are kept but for two: the board writer gets the test's context, and the
    // record is caught here for the check.
    auto services = flash::default_flash_job_services();
    auto context = f.context();
    services.flash_usb_board = [context](flash::UsbFlashRequest r) { return flash_usb_board(std::move(r), context); };
    std::optional<flash::FlashJobRecord> recorded;
    services.record = [&](const flash::FlashJobRecord& record) { recorded = record; };
    auto answer = ops_testing::run_await(
        flash::run_flash_job(state, request, [](std::string_view, const nlohmann::ordered_json&) {}, services), 2);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Could not read the board's storage size: background task failed");
    // The record is made for a failed job too, not just for one that wrote its board.
    EXPECT_TRUE(recorded) << "the job records its telemetry event";
  }
}

// A write task that faults is reported as such, also when a cancel came at the same moment;
// an error the write returned under a set cancel flag still reads "Cancelled".
TEST(FlashUsbBoard, AWriteTaskFaultIsNotACancel) {
  JobFixture f;
  auto board = f.host.attach_board(RK3588_MASKROM_PRODUCT, 64 * 2048);
  int writes = 0;
  board->on_command = [&](const rockchip_usb::CommandBlock& c) {
    // The flag and the exception come from the same command, so the job sees both at once. The
    // exception has to win, or a real fault would be passed off as the user's cancel.
    if (c.opcode == rockchip_usb::kOpcodeWriteSectors && ++writes == 5) {
      f.cancel->store(true);
      throw std::runtime_error("board fault");
    }
  };
  auto result = f.run(f.request(f.image()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The USB write task failed: board fault");
  EXPECT_TRUE(board->reset_codes().empty());
  EXPECT_FALSE(f.temporary_left());
}

TEST(FlashJobUsb, AUsbTargetGoesToTheBoardWriter) {
  JobFixture f;
  const std::string image = f.image();
  auto board = f.host.attach_board(RK3588_MASKROM_PRODUCT, 64 * 2048, BoardModel::Mode::Maskrom);
  flash::FlasherState state;
  state.cancel_worker->store(true);  // left over from an earlier job: the job resets it
  flash::FlashRequest request;
  request.job_id = "usb-job";
  request.image_path = image;
  request.target_disk = "usb:rk3588";
  request.hostname = "drone-3";
  auto services = flash::default_flash_job_services();
  auto context = f.context();
  // The lambda holds its own copy of the context, whose pointers still lead into the fixture, so f
  // has to live until the job has ended.
  services.flash_usb_board = [context](flash::UsbFlashRequest r) { return flash_usb_board(std::move(r), context); };
  std::optional<flash::FlashJobRecord> recorded;
  services.record = [&](const flash::FlashJobRecord& record) { recorded = record; };
  auto answer = ops_testing::run_await(
      flash::run_flash_job(state, request, [](std::string_view, const nlohmann::ordered_json&) {}, services), 2);
  ASSERT_TRUE(answer) << answer.error();
  // The board writer itself returns an empty outcome for an image without a daemon package; in the
  // answer of the whole job this reads builtIn.
  EXPECT_EQ(flasher_core::velmorad::velmorad_outcome_to_json(*answer).dump(), R"("builtIn")");
  EXPECT_EQ(board->reset_codes(), (Bytes{0}));
  ASSERT_TRUE(recorded);
  // The image is not compressed and customising keeps its length, so the recorded size equals that
  // of the chosen file.
  EXPECT_EQ(recorded->timing.image_bytes, fs::file_size(image));
  EXPECT_FALSE(recorded->timing.compressed);
}

}  // namespace
}  // namespace flasher_ops::usbboard
