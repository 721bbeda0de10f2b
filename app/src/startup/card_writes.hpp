// How many card writes (flash_image calls) are under way: a restart waits until none is.
#pragma once

#include <atomic>
#include <memory>

#include "platform_webview/responder.hpp"

namespace velmora_flasher::startup {

class CardWrites {
 public:
  // Counts `call` as running until it is answered (or its answer is dropped).
  void track(platform::webview::CommandCall& call) {
    auto running = running_;
    running->fetch_add(1);
    auto inner = call.responder;
    call.responder = platform::webview::Responder(
        call.name, [running, inner](platform::Result<nlohmann::ordered_json> outcome) {
          running->fetch_sub(1);
          inner.answer(std::move(outcome));
        });
  }
  bool busy() const { return running_->load() > 0; }

 private:
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace velmora_flasher::startup
