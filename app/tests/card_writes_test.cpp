// A card write counts as running from its call until its answer, however the answer comes.
#include <gtest/gtest.h>

#include <optional>

#include "startup/card_writes.hpp"

using velmora_flasher::startup::CardWrites;
using platform::webview::CommandCall;
using platform::webview::Responder;

// Tracks command calls through CardWrites and checks that it reports busy while at least one of
// them is unanswered. The first block ends a call by resolving it; the second ends one by
// rejection and the other by letting its responder go out of scope. The scopes matter, because
// leaving the second one is what drops the unanswered responder.
TEST(CardWrites, BusyFromTheCallUntilItsAnswerOrItsDrop) {
  CardWrites writes;
  std::optional<platform::Result<nlohmann::json>> delivered;
  {
    CommandCall call{"flash_image", nlohmann::json::object(), "main",
                     Responder("flash_image", [&](auto outcome) { delivered = std::move(outcome); })};
    writes.track(call);
    EXPECT_TRUE(writes.busy());
    call.responder.resolve("builtIn");
    EXPECT_FALSE(writes.busy());
    ASSERT_TRUE(delivered);
    // One star opens the optional, the other the Result inside it.
    EXPECT_EQ(**delivered, "builtIn");
  }
  delivered.reset();
  {
    CommandCall first{"flash_image", {}, "main", Responder("flash_image", [](auto) {})};
    CommandCall second{"flash_image", {}, "main",
                       Responder("flash_image", [&](auto outcome) { delivered = std::move(outcome); })};
    writes.track(first);
    writes.track(second);
    first.responder.reject("Elevated flash failed (authorization declined or write error)");
    EXPECT_TRUE(writes.busy()) << "the second write still runs";
  }
  // The second call's body dropped its responder without answering.
  EXPECT_FALSE(writes.busy());
  // Dropping the responder still delivers an outcome, an error, so the caller is not left waiting.
  ASSERT_TRUE(delivered);
  EXPECT_FALSE(delivered->has_value());
}
