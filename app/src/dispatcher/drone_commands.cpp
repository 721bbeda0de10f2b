// Bodies of the commands that reach drones: health probes, the drone's Tailscale endpoints
// and its dashboard window.
#include "devices/device_window.hpp"
#include "dispatcher/command_bodies.hpp"
#include "flasher_ops/drone/probe.hpp"
#include "flasher_ops/drone/tailscale.hpp"
#include "flasher_ops/blocking_pool/run_blocking.hpp"

// Every awaited call is first held in a named local: g++ 12 destroys temporaries of a
// co_await expression (arguments, defaulted ones included) twice.
namespace velmora_flasher::dispatcher {
namespace drone = flasher_ops::drone;

asio::awaitable<Reply> run_probe_device(std::shared_ptr<const CommandHost>, nlohmann::json args) {
  auto url = CommandArgs("probe_device", args).text("url");
  if (!url) co_return std::unexpected(std::move(url.error()));
  const std::chrono::milliseconds limit = drone::kSingleProbeLimit;
  auto probing = drone::probe_drone(std::move(*url), limit);
  auto address = co_await std::move(probing);
  Reply reply = nullptr;
  if (address) reply = *address;
  co_return reply;
}

asio::awaitable<Reply> run_probe_devices(std::shared_ptr<const CommandHost>, nlohmann::json args) {
  auto urls = CommandArgs("probe_devices", args).text_list("urls");
  if (!urls) co_return std::unexpected(std::move(urls.error()));
  auto probing = drone::probe_drones(std::move(*urls));
  auto answered = co_await std::move(probing);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& url : answered) list.push_back(std::move(url));
  Reply reply = std::move(list);
  co_return reply;
}

asio::awaitable<Reply> run_tailscale_status(std::shared_ptr<const CommandHost>, nlohmann::json args) {
  auto url = CommandArgs("tailscale_status", args).text("url");
  if (!url) co_return std::unexpected(std::move(url.error()));
  std::function<Reply()> work = [url = std::move(*url)]() -> Reply {
    auto status = drone::tailscale_status(url);
    if (!status) return std::unexpected(std::move(status.error()));
    return drone::to_json(*status);
  };
  auto asking = flasher_ops::blocking_pool::run_blocking(std::move(work));
  auto reply = co_await std::move(asking);
  co_return reply;
}

asio::awaitable<Reply> run_tailscale_login(std::shared_ptr<const CommandHost>, nlohmann::json args) {
  auto url = CommandArgs("tailscale_login", args).text("url");
  if (!url) co_return std::unexpected(std::move(url.error()));
  std::function<Reply()> work = [url = std::move(*url)]() -> Reply {
    auto link = drone::tailscale_login(url);
    if (!link) return std::unexpected(std::move(link.error()));
    return *link;
  };
  auto asking = flasher_ops::blocking_pool::run_blocking(std::move(work));
  auto reply = co_await std::move(asking);
  co_return reply;
}

asio::awaitable<Reply> run_set_device_control_server(std::shared_ptr<const CommandHost>, nlohmann::json args) {
  const CommandArgs decoded("set_device_control_server", args);
  auto url = decoded.text("url");
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto control_server = decoded.text("controlServer");
  if (!control_server) co_return std::unexpected(std::move(control_server.error()));
  std::function<Reply()> work = [url = std::move(*url), server = std::move(*control_server)]() -> Reply {
    auto set = drone::set_device_control_server(url, server);
    if (!set) return std::unexpected(std::move(set.error()));
    return nullptr;
  };
  auto asking = flasher_ops::blocking_pool::run_blocking(std::move(work));
  auto reply = co_await std::move(asking);
  co_return reply;
}

Reply run_open_device_window(const CommandHost& host, const CommandArgs& args) {
  auto url = args.text("url");
  if (!url) return std::unexpected(std::move(url.error()));
  auto title = args.text("title");
  if (!title) return std::unexpected(std::move(title.error()));
  const auto* app = host.app();
  if (!app) return platform::fail("Device windows need the application's window");
  auto opened = devices::open_device_window(*app, *url, *title);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return nullptr;
}

}  // namespace velmora_flasher::dispatcher
