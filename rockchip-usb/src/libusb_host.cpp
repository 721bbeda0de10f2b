// The system's USB host over libusb. Devices are listed from libusb's enumeration, with the
// descriptor strings read from the device's sysfs entry: reading them through the device would
// need it opened, which an unprivileged user may not do for other people's devices. Transfers
// are synchronous with a time limit and run on the caller's (blocking-pool) thread.
#include <libusb.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "rockchip_usb/usb_host.hpp"

namespace rockchip_usb {
namespace {

// Descriptor strings are at most 126 UTF-16 units; anything longer in sysfs is not one.
constexpr std::size_t kMaxStringBytes = 1024;

// Lists USB devices through libusb and opens one of them as a Rockusb transport. list_devices
// turns the enumeration into UsbDeviceInfo records; open takes such a record, finds the device
// again by bus and address in a fresh list, picks a bulk interface from its descriptors and claims
// it. The opened handle then passes to LibusbEndpoints, which runs the transfers and closes it at
// the end. Listing and opening share one libusb context, made on first use.
UsbTransferError transfer_error(int code) {
  using K = UsbTransferError::Kind;
  switch (code) {
    case LIBUSB_ERROR_TIMEOUT: return {K::TimedOut};
    case LIBUSB_ERROR_PIPE: return {K::Stall};
    case LIBUSB_ERROR_NO_DEVICE: return {K::Disconnected};
    case LIBUSB_ERROR_IO:
    case LIBUSB_ERROR_OVERFLOW: return {K::Fault};
    case LIBUSB_ERROR_INVALID_PARAM:
    case LIBUSB_ERROR_NOT_SUPPORTED: return {K::InvalidArgument};
    case LIBUSB_ERROR_INTERRUPTED: return {K::Cancelled};
    // Codes without a kind of their own keep their number, so the error text can still show it.
    default: return {K::Unknown, code};
  }
}

UsbLibraryError library_error(int code) { return {libusb_error_name(code), libusb_strerror(code)}; }

// A zero or negative limit becomes 1 ms.
unsigned int timeout_ms(std::chrono::milliseconds limit) {
  // 0 would mean "wait for ever" to libusb.
  return static_cast<unsigned int>(std::max<std::chrono::milliseconds::rep>(1, limit.count()));
}

// Either context is set and error is 0, or context is null and error holds the code from
// libusb_init.
struct Context {
  libusb_context* context = nullptr;
  int error = 0;
};

// Made once; a failure (no usbfs in a container, for example) is kept and reported to every
// listing, which then shows no devices.
const Context& usb_context() {
  // Initialisation of a local static is thread-safe, so first calls from several threads still run
  // libusb_init once.
  static Context made = [] {
    Context c;
    c.error = libusb_init(&c.context);
    if (c.error != 0) c.context = nullptr;
    return c;
  }();
  return made;
}

// Gives nullopt when the file cannot be opened. A read error later on ends the loop and returns
// what has arrived so far, which may be an empty string.
std::optional<std::string> sysfs_text(const std::string& dir, const char* name) {
  const std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(kMaxStringBytes, '\0');
  std::size_t filled = 0;
  // read may return less than asked or be interrupted by a signal, so the loop goes on until end
  // of file, an error or a full buffer.
  while (filled < text.size()) {
    ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(filled);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}

// Builds the kernel's name for the device: bus 1 with ports 2 and 4 gives
// /sys/bus/usb/devices/1-2.4, while a root hub has no ports and gives usb1.
std::string sysfs_dir(std::uint8_t bus, const std::vector<std::uint8_t>& ports) {
  if (ports.empty()) return fmt::format("/sys/bus/usb/devices/usb{}", bus);
  std::string name = fmt::format("/sys/bus/usb/devices/{}-{}", bus, ports[0]);
  for (std::size_t i = 1; i < ports.size(); ++i) name += fmt::format(".{}", ports[i]);
  return name;
}

// Frees the list on every way out of the listing and opening code. The 1 also drops the list's
// reference on each device; a device that was opened stays alive because its handle holds its own
// reference.
struct DeviceList {
  libusb_device** devices = nullptr;
  ssize_t count = 0;
  ~DeviceList() {
    if (devices) libusb_free_device_list(devices, 1);
  }
};

// Owns an open handle with its interface already claimed. Copying is deleted because two owners
// would release and close the same handle twice.
class LibusbEndpoints final : public UsbEndpoints {
 public:
  LibusbEndpoints(libusb_device_handle* handle, BulkInterface bulk) : handle_(handle), bulk_(bulk) {}
  ~LibusbEndpoints() override {
    // The interface has to be released while the handle is still open.
    libusb_release_interface(handle_, bulk_.interface_number);
    libusb_close(handle_);
  }
  LibusbEndpoints(const LibusbEndpoints&) = delete;
  LibusbEndpoints& operator=(const LibusbEndpoints&) = delete;

  TransferOutcome bulk_out(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) override {
    int moved = 0;
    // libusb takes a non-const pointer for both directions, but an OUT transfer only reads the
    // bytes. Success may still mean a short transfer, so the moved count is returned and not the
    // size asked for.
    int r = libusb_bulk_transfer(handle_, bulk_.out_address, const_cast<std::uint8_t*>(bytes.data()),
                                 static_cast<int>(bytes.size()), &moved, timeout_ms(timeout));
    if (r != 0) return std::unexpected(transfer_error(r));
    return static_cast<std::size_t>(moved);
  }

  TransferOutcome bulk_in(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
    int moved = 0;
    int r = libusb_bulk_transfer(handle_, bulk_.in_address, buffer.data(), static_cast<int>(buffer.size()), &moved,
                                 timeout_ms(timeout));
    if (r != 0) return std::unexpected(transfer_error(r));
    return static_cast<std::size_t>(moved);
  }

  std::expected<void, UsbTransferError> control_out(const ControlSetup& setup, std::span<const std::uint8_t> data,
                                                    std::chrono::milliseconds timeout) override {
    // Masking with 0x7F clears the direction bit, so the request goes from host to device and data
    // is only read, which makes the const_cast sound. The length field of a control request has 16
    // bits, so data must be at most 65535 bytes. A non-negative result is a byte count, not an
    // error code.
    int r = libusb_control_transfer(handle_, static_cast<std::uint8_t>(setup.request_type & 0x7F), setup.request,
                                    setup.value, setup.index, const_cast<std::uint8_t*>(data.data()),
                                    static_cast<std::uint16_t>(data.size()), timeout_ms(timeout));
    if (r < 0) return std::unexpected(transfer_error(r));
    return {};
  }

  std::size_t in_max_packet_size() const override { return bulk_.in_max_packet_size; }

 private:
  libusb_device_handle* handle_;
  BulkInterface bulk_;
};

// Collects the alternate settings of every configuration that can be read and skips the others.
// The values are copied out because the descriptor tree is freed at the end of each round.
std::vector<AlternateSetting> alternate_settings(libusb_device* device, std::uint8_t configurations) {
  std::vector<AlternateSetting> settings;
  for (std::uint8_t c = 0; c < configurations; ++c) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(device, c, &config) != 0 || !config) continue;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
      const libusb_interface& interface = config->interface[i];
      for (int a = 0; a < interface.num_altsetting; ++a) {
        const libusb_interface_descriptor& alt = interface.altsetting[a];
        AlternateSetting setting{alt.bInterfaceNumber, {}};
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
          const libusb_endpoint_descriptor& ep = alt.endpoint[e];
          setting.endpoints.push_back({ep.bEndpointAddress, ep.bmAttributes, ep.wMaxPacketSize});
        }
        settings.push_back(std::move(setting));
      }
    }
    libusb_free_config_descriptor(config);
  }
  return settings;
}

class LibusbHost final : public UsbHost {
 public:
  platform::Result<std::vector<UsbDeviceInfo>> list_devices() override {
    const Context& c = usb_context();
    if (!c.context) return platform::fail("USB is not available", libusb_strerror(c.error));
    DeviceList list;
    list.count = libusb_get_device_list(c.context, &list.devices);
    if (list.count < 0) return platform::fail("Failed to list USB devices", libusb_strerror(static_cast<int>(list.count)));
    std::vector<UsbDeviceInfo> out;
    for (ssize_t i = 0; i < list.count; ++i) {
      libusb_device* device = list.devices[i];
      libusb_device_descriptor d{};
      // A device whose descriptor cannot be read is left out, so it does not spoil the whole
      // listing.
      if (libusb_get_device_descriptor(device, &d) != 0) continue;
      UsbDeviceInfo info;
      info.bus = libusb_get_bus_number(device);
      info.address = libusb_get_device_address(device);
      std::uint8_t ports[8];
      int depth = libusb_get_port_numbers(device, ports, sizeof ports);
      // A root hub has depth 0 and keeps an empty path, which sysfs_dir turns into the usbN entry.
      if (depth > 0) info.port_path.assign(ports, ports + depth);
      info.vendor_id = d.idVendor;
      info.product_id = d.idProduct;
      info.device_release = d.bcdDevice;
      info.device_class = d.bDeviceClass;
      info.device_subclass = d.bDeviceSubClass;
      info.device_protocol = d.bDeviceProtocol;
      info.speed = libusb_get_device_speed(device);
      const std::string dir = sysfs_dir(info.bus, info.port_path);
      // A string index of 0 means the device has no such string, so sysfs is not asked and the
      // field stays unset.
      if (d.iManufacturer) info.manufacturer = sysfs_text(dir, "manufacturer");
      if (d.iProduct) info.product = sysfs_text(dir, "product");
      if (d.iSerialNumber) info.serial_number = sysfs_text(dir, "serial");
      out.push_back(std::move(info));
    }
    return out;
  }

  std::expected<RockusbTransport, RockusbOpenError> open(const UsbDeviceInfo& wanted) override {
    using K = RockusbOpenError::Kind;
    const Context& c = usb_context();
    if (!c.context) return std::unexpected(RockusbOpenError{K::UsbError, library_error(c.error)});
    DeviceList list;
    list.count = libusb_get_device_list(c.context, &list.devices);
    if (list.count < 0) {
      return std::unexpected(RockusbOpenError{K::UsbError, library_error(static_cast<int>(list.count))});
    }
    libusb_device* device = nullptr;
    for (ssize_t i = 0; i < list.count; ++i) {
      // Bus and address hold only while the device stays attached; one unplugged since the listing
      // is not found and ends in the no-device error below.
      if (libusb_get_bus_number(list.devices[i]) == wanted.bus &&
          libusb_get_device_address(list.devices[i]) == wanted.address) {
        device = list.devices[i];
        break;
      }
    }
    if (!device) return std::unexpected(RockusbOpenError{K::UsbError, library_error(LIBUSB_ERROR_NO_DEVICE)});
    libusb_device_descriptor d{};
    if (int r = libusb_get_device_descriptor(device, &d); r != 0) {
      return std::unexpected(RockusbOpenError{K::UsbError, library_error(r)});
    }
    libusb_device_handle* handle = nullptr;
    if (int r = libusb_open(device, &handle); r != 0) {
      return std::unexpected(RockusbOpenError{K::UsbError, library_error(r)});
    }
    // Until LibusbEndpoints is built nothing owns the handle, so each failing path from here on
    // must close it by hand.
    auto bulk = choose_bulk_interface(alternate_settings(device, d.bNumConfigurations));
    if (!bulk) {
      libusb_close(handle);
      // NotFound tells a device without a suitable bulk interface apart from a failing libusb
      // call.
      return std::unexpected(RockusbOpenError{K::NotFound, {}});
    }
    if (int r = libusb_claim_interface(handle, bulk->interface_number); r != 0) {
      libusb_close(handle);
      return std::unexpected(RockusbOpenError{K::UsbError, library_error(r)});
    }
    return RockusbTransport(std::make_unique<LibusbEndpoints>(handle, *bulk));
  }
};

}  // namespace

// One host serves the whole process and is built on the first call.
UsbHost& system_usb_host() {
  static LibusbHost host;
  return host;
}

}  // namespace rockchip_usb
