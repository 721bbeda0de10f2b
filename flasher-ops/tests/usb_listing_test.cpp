// The system USB host (libusb) over a device tree that umockdev emulates: what libusb lists,
// with the strings read from sysfs, the board detection on top of it, and opening a board
// (descriptor walk, claim) up to its first transfer.
// The process re-executes itself under umockdev's preload library before main, so that every
// libusb and sysfs access of the test sees only the testbed.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "flasher_ops/usbboard/usb_boards.hpp"
#include "rockchip_usb/usb_host.hpp"

namespace flasher_ops::usbboard {
namespace {

// In a sanitizer build the sanitizer's runtime must stay the first library loaded: it is the
// library that supplies malloc to this executable.
std::string sanitizer_runtime() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  Dl_info info{};
  void* (*allocate)(std::size_t) = &std::malloc;
  if (dladdr(reinterpret_cast<void*>(allocate), &info) != 0 && info.dli_fname != nullptr) return info.dli_fname;
#endif
  return {};
}

[[gnu::constructor]] void run_under_umockdev() {
  if (std::getenv("VELMORA_UMOCKDEV_REEXEC") != nullptr) return;
  setenv("VELMORA_UMOCKDEV_REEXEC", "1", 1);
  const char* preload = std::getenv("LD_PRELOAD");
  std::string value = "libumockdev-preload.so.0";
  if (auto runtime = sanitizer_runtime(); !runtime.empty()) value = runtime + ":" + value;
  if (preload && *preload) value += std::string(":") + preload;
  setenv("LD_PRELOAD", value.c_str(), 1);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  std::vector<char*> argv;
  std::string cmdline;
  if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
    char buffer[65536];
    std::size_t got = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    cmdline.assign(buffer, got);
  }
  for (std::size_t start = 0; start < cmdline.size();) {
    argv.push_back(cmdline.data() + start);
    start = cmdline.find('\0', start) + 1;
    if (start == 0) break;
  }
  argv.push_back(nullptr);
  execv(self, argv.data());
}

std::vector<std::uint8_t> descriptors(std::uint16_t vendor, std::uint16_t product, bool bulk_out = true) {
  std::vector<std::uint8_t> d = {18, 1, 0x00, 0x02, 0, 0, 0, 64,
                                 static_cast<std::uint8_t>(vendor), static_cast<std::uint8_t>(vendor >> 8),
                                 static_cast<std::uint8_t>(product), static_cast<std::uint8_t>(product >> 8),
                                 0x00, 0x01, 1, 2, 0, 1};
  const std::uint8_t endpoints = bulk_out ? 2 : 1;
  const std::uint16_t total = 9 + 9 + 7 * endpoints;
  std::vector<std::uint8_t> config = {9, 2, static_cast<std::uint8_t>(total), 0, 1, 1, 0, 0x80, 50,
                                      9, 4, 0, 0, endpoints, 0xFF, 6, 5, 0,
                                      7, 5, 0x81, 2, 0x00, 0x02, 0};
  if (bulk_out) config.insert(config.end(), {7, 5, 0x01, 2, 0x00, 0x02, 0});
  d.insert(d.end(), config.begin(), config.end());
  return d;
}

class LibusbHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testbed_ = umockdev_testbed_new();
    ASSERT_TRUE(umockdev_in_mock_environment()) << "the test did not start under umockdev's preload";
    add_usb("usb1", "1", "1", "1d6b", "0002", "Linux Foundation", {}, true);
    add_usb("1-1", "1", "2", "2207", "350b", std::nullopt, descriptors(0x2207, 0x350B), false);
    add_usb("1-2", "1", "3", "2207", "350a", std::nullopt, descriptors(0x2207, 0x350A), false);
    add_usb("1-3", "1", "4", "2207", "320c", "Rockchip", descriptors(0x2207, 0x320C), false);
    add_usb("1-4", "1", "5", "1d6b", "0104", "Radxa", descriptors(0x1d6b, 0x0104), false);
    add_usb("1-5", "1", "6", "0bda", "8153", std::nullopt, descriptors(0x0bda, 0x8153), false);
    add_usb("1-6", "1", "7", "2207", "350b", std::nullopt, descriptors(0x2207, 0x350B, false), false);
    // usbfs nodes for two boards: umockdev answers their claim, but has no URBs to give back.
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    const std::filesystem::path nodes = std::filesystem::path(root) / "dev" / "bus" / "usb" / "001";
    g_free(root);
    std::filesystem::create_directories(nodes);
    for (const char* node : {"002", "007"}) std::ofstream(nodes / node).put('\0');
  }
  static void TearDownTestSuite() { g_object_unref(testbed_); }

  static void add_usb(const char* name, const char* bus, const char* dev, const char* vendor, const char* product,
                      std::optional<std::string> manufacturer, std::vector<std::uint8_t> descriptor, bool hub) {
    if (descriptor.empty()) descriptor = descriptors(0x1d6b, 0x0002);
    const std::string devname = std::string("/dev/bus/usb/00") + bus + "/00" + dev;
    gchar* path = umockdev_testbed_add_device(
        testbed_, "usb", name, hub ? nullptr : root_.c_str(), "idVendor", vendor, "idProduct", product, "busnum", bus,
        "devnum", dev, "speed", "480", "bDeviceClass", hub ? "09" : "00", nullptr, "DEVTYPE", "usb_device", "DEVNAME",
        devname.c_str(), "BUSNUM", bus, "DEVNUM", dev, nullptr);
    ASSERT_NE(path, nullptr);
    umockdev_testbed_set_attribute_binary(testbed_, path, "descriptors", descriptor.data(), descriptor.size());
    if (manufacturer) umockdev_testbed_set_attribute(testbed_, path, "manufacturer", (*manufacturer + "\n").c_str());
    if (hub) root_ = path;
    g_free(path);
  }

  static UMockdevTestbed* testbed_;
  static std::string root_;
};

UMockdevTestbed* LibusbHost::testbed_ = nullptr;
std::string LibusbHost::root_;

const std::string kNoDevice =
    "Could not open the board over USB: UsbError(LIBUSB_ERROR_NO_DEVICE: No such device (it may have been "
    "disconnected))";

std::string row(const rockchip_usb::UsbDeviceInfo& d) {
  std::string ports;
  for (auto p : d.port_path) ports += fmt::format(".{}", p);
  return fmt::format("{}/{}{} {:04x}:{:04x} {:04x} {}", d.bus, d.address, ports, d.vendor_id, d.product_id,
                     d.device_release, d.manufacturer.value_or("-"));
}

TEST_F(LibusbHost, ListsTheTreeInLibusbsOrderWithTheSysfsStrings) {
  auto devices = rockchip_usb::system_usb_host().list_devices();
  ASSERT_TRUE(devices) << devices.error();
  std::vector<std::string> rows;
  for (const auto& d : *devices) rows.push_back(row(d));
  // libusb lists the device it discovered last first.
  EXPECT_EQ(rows, (std::vector<std::string>{"1/7.6 2207:350b 0100 -", "1/6.5 0bda:8153 0100 -",
                                            "1/5.4 1d6b:0104 0100 Radxa", "1/4.3 2207:320c 0100 Rockchip",
                                            "1/3.2 2207:350a 0100 -", "1/2.1 2207:350b 0100 -",
                                            "1/1 1d6b:0002 0100 Linux Foundation"}));
}

TEST_F(LibusbHost, BoardDetectionOverTheRealListing) {
  auto& host = rockchip_usb::system_usb_host();
  auto boards = list_usb_boards(host);
  std::vector<std::string> rows;
  for (const auto& d : boards) rows.push_back(row(d));
  EXPECT_EQ(rows, (std::vector<std::string>{"1/7.6 2207:350b 0100 -", "1/4.3 2207:320c 0100 Rockchip",
                                            "1/3.2 2207:350a 0100 -", "1/2.1 2207:350b 0100 -"}));
  std::vector<std::string> ids;
  for (const auto* b : rockusb_socs_for_devices(boards)) ids.emplace_back(b->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"rk3588", "rk356x", "rk3588"})) << "0x320C gives nothing";
  EXPECT_EQ(list_running_boards(host), (std::vector<std::string>{"Radxa"}));

  auto first = find_usb_board(*usb_board_by_id("rk3588"), host);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->address, 7) << "the first one listed";
  auto families = attached_board_families(host);
  ASSERT_TRUE(families);
  EXPECT_EQ(families->size(), 3u);

}

TEST_F(LibusbHost, OpeningWalksTheDescriptorsAndClaimsTheBulkInterface) {
  auto& host = rockchip_usb::system_usb_host();
  auto boards = list_usb_boards(host);
  ASSERT_EQ(boards.size(), 4u);
  // 1-6 has only a bulk IN endpoint.
  auto only_in = open_usb_board(boards[0], host);
  ASSERT_FALSE(only_in);
  EXPECT_EQ(only_in.error(), "Could not open the board over USB: NotFound");
  // 1-2 has no usbfs node: libusb's own error, not the system's code of that or an earlier call.
  errno = EAGAIN;
  auto no_node = open_usb_board(boards[2], host);
  ASSERT_FALSE(no_node);
  EXPECT_EQ(no_node.error(), kNoDevice);
  // 1-1 opens and its interface is claimed; the emulation completes no transfer, which must
  // end the command with an error at once rather than hang it.
  auto opened = open_usb_board(boards[3], host);
  ASSERT_TRUE(opened) << opened.error();
  const auto started = std::chrono::steady_clock::now();
  auto info = rockchip_usb::read_flash_info(*opened);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().debug(), "UsbError(Fault)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Only libusb's own error is reported: a system error code left over from an earlier call is
// not the reason a board is gone.
TEST_F(LibusbHost, AnUnpluggedBoardCarriesNoLeftOverSystemError) {
  auto& host = rockchip_usb::system_usb_host();
  auto listed = find_usb_board(*usb_board_by_id("rk3588"), host);
  ASSERT_TRUE(listed);
  rockchip_usb::UsbDeviceInfo gone = *listed;
  gone.address = 99;
  errno = EAGAIN;
  auto opened = open_usb_board(gone, host);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kNoDevice);
}

}  // namespace
}  // namespace flasher_ops::usbboard
