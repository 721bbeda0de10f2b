// Bodies of the commands that reach drones: health probes, the drone's Tailscale endpoints
// and its dashboard window.
#include "devices/device_window.hpp"
#include "dispatcher/command_bodies.hpp"
#include "flasher_ops/drone/probe.hpp"
#include "flasher_ops/drone/tailscale.hpp"
#include "flasher_ops/blocking_pool/run_blocking.hpp"
#include "platform_core/try.hpp"

// Every awaited call is first held in a named local: g++ 12 destroys temporaries of a
// co_await expression (arguments, defaulted ones included) twice.
namespace velmora_flasher::dispatcher {
namespace drone = flasher_ops::drone;

// Decodes the arguments of each drone command, calls the matching drone or window function and
// shapes its result into a reply. The two probes await their work directly, while the three
// Tailscale commands wrap a plain call in a closure, pass it to run_blocking and await the reply
// it produces. Opening a window is the one plain body here, and the only one that uses the host.
asio::awaitable<Reply> run_probe_device(std::shared_ptr<const CommandHost>, nlohmann::json args) {
  CO_TRY(auto url, CommandArgs("probe_device", args).text("url"));
  const std::chrono::milliseconds limit = drone::kSingleProbeLimit;
  auto probing = drone::probe_drone(std::move(url), limit);
  auto address = co_await std::move(probing);
  Reply reply = nullptr;
  // A probe without an address is no error: the reply stays null.
  if (address) reply = *address;
  co_return reply;
}

asio::awaitable<Reply> run_probe_devices(std::shared_ptr<const CommandHost>, nlohmann::json args) {
  CO_TRY(auto urls, CommandArgs("probe_devices", args).text_list("urls"));
  auto probing = drone::probe_drones(std::move(urls));
  auto answered = co_await std::move(probing);
  // Created as an array explicitly, so that no answering drone gives [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& url : answered) list.push_back(std::move(url));
  Reply reply = std::move(list);
  co_return reply;
}

asio::awaitable<Reply> run_tailscale_status(std::shared_ptr<const CommandHost>, nlohmann::json args) {
  CO_TRY(auto url, CommandArgs("tailscale_status", args).text("url"));
  // The closure owns its url, so it does not depend on this coroutine's locals. TRY inside it
  // returns from the closure, which makes a failed call the closure's Reply, and that is passed on
  // below as it is.
  std::function<Reply()> work = [url = std::move(url)]() -> Reply {
    auto status = TRY(drone::tailscale_status(url));
    return drone::to_json(status);
  };
  auto asking = flasher_ops::blocking_pool::run_blocking(std::move(work));
  auto reply = co_await std::move(asking);
  co_return reply;
}

asio::awaitable<Reply> run_tailscale_login(std::shared_ptr<const CommandHost>, nlohmann::json args) {
  CO_TRY(auto url, CommandArgs("tailscale_login", args).text("url"));
  std::function<Reply()> work = [url = std::move(url)]() -> Reply {
    auto link = TRY(drone::tailscale_login(url));
    return link;
  };
  auto asking = flasher_ops::blocking_pool::run_blocking(std::move(work));
  auto reply = co_await std::move(asking);
  co_return reply;
}

asio::awaitable<Reply> run_set_device_control_server(std::shared_ptr<const CommandHost>, nlohmann::json args) {
  // Both texts are decoded before any work is handed over, so a bad argument never reaches the
  // drone. If both are bad, the url's failure is the one reported.
  const CommandArgs decoded("set_device_control_server", args);
  CO_TRY(auto url, decoded.text("url"));
  CO_TRY(auto control_server, decoded.text("controlServer"));
  std::function<Reply()> work = [url = std::move(url), server = std::move(control_server)]() -> Reply {
    // Only success or failure matters here; success answers null.
    TRY(drone::set_device_control_server(url, server));
    return nullptr;
  };
  auto asking = flasher_ops::blocking_pool::run_blocking(std::move(work));
  auto reply = co_await std::move(asking);
  co_return reply;
}

// The arguments are decoded before the window check, so a bad url or title is reported even on a
// host without an application.
Reply run_open_device_window(const CommandHost& host, const CommandArgs& args) {
  auto url = TRY(args.text("url"));
  auto title = TRY(args.text("title"));
  const auto* app = host.app();
  if (!app) return platform::fail("Device windows need the application's window");
  TRY(devices::open_device_window(*app, url, title));
  return nullptr;
}

}  // namespace velmora_flasher::dispatcher
