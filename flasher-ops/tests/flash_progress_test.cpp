// The progress sink and its phase log, the cancel flags and the preparation gate.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "flasher_ops/flash/flasher_state.hpp"
#include "flasher_ops/flash/preparation_gate.hpp"
#include "flasher_ops/flash/progress.hpp"
#include "support/ops_testing.hpp"

namespace {

using namespace std::chrono_literals;
using namespace flasher_ops::flash;

TEST(FlashProgress, PhaseLogKeepsChangesOfPhaseAndEveryDiagLine) {
  struct Case {
    std::vector<std::string> phases;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"write", "write"}, {"write"}},
      {{"write", "verify", "write"}, {"write", "verify", "write"}},
      {{"device", "write", "write", "verify", "customize", "customize"}, {"device", "write", "verify", "customize"}},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<PhaseLog>();
    ProgressSink sink({}, log);
    for (const auto& phase : c.phases) sink.emit(PhaseEvent{phase});
    sink.emit(DiagEvent{"image ready"});
    sink.emit(DiagEvent{"image ready"});
    auto contents = log->read();
    ASSERT_TRUE(contents);
    std::vector<std::string> names;
    for (const auto& mark : contents->marks) names.push_back(mark.name);
    EXPECT_EQ(names, c.expected);
    EXPECT_EQ(contents->diag, (std::vector<std::string>{"image ready", "image ready"}));
    for (std::size_t i = 1; i < contents->marks.size(); ++i) {
      EXPECT_LE(contents->marks[i - 1].at, contents->marks[i].at);
    }
  }
}

TEST(FlashProgress, APoisonedLogDropsEventsAndReadsAsAFault) {
  auto log = std::make_shared<PhaseLog>();
  ProgressSink sink({}, log);
  sink.emit(PhaseEvent{"write"});
  log->poison();
  sink.emit(DiagEvent{"after"});  // dropped without an error
  sink.emit(PhaseEvent{"verify"});
  auto contents = log->read();
  ASSERT_FALSE(contents);
  EXPECT_EQ(contents.error(), "phase log poisoned");
}

TEST(FlashProgress, ProgressGoesToTheWindowAsItIs) {
  std::vector<std::pair<std::string, std::string>> sent;
  auto log = std::make_shared<PhaseLog>();
  ProgressSink sink([&](std::string_view name, const nlohmann::ordered_json& payload) {
    sent.emplace_back(std::string(name), payload.dump());
  }, log);
  sink.emit(FlashProgressPayload{FlashPhase::Writing, 5, 0, 100.0, 7});
  sink.emit(FlashProgressPayload{FlashPhase::Verifying, 1, 2, std::nan(""), 0});
  sink.emit(FlashProgressPayload{FlashPhase::Customizing, 0, 0, INFINITY, 0});
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].first, "flasher:flash-progress");
  EXPECT_EQ(sent[0].second,
            R"({"phase":"writing","bytes_processed":5,"total_bytes":0,"percent":100.0,"speed_bps":7})");
  EXPECT_EQ(sent[1].second,
            R"({"phase":"verifying","bytes_processed":1,"total_bytes":2,"percent":null,"speed_bps":0})");
  EXPECT_EQ(sent[2].second,
            R"({"phase":"customizing","bytes_processed":0,"total_bytes":0,"percent":null,"speed_bps":0})");
  EXPECT_TRUE(log->read()->marks.empty());

  ProgressSink failing([](std::string_view, const nlohmann::ordered_json&) {
    throw std::runtime_error("window gone");
  }, nullptr);
  failing.emit(FlashProgressPayload{});  // dropped; the worker is not told
}

TEST(FlasherState, CancelSetsBothFlagsAndTheNextStartClearsThem) {
  FlasherState state = new_flasher_state();
  EXPECT_FALSE(*state.cancel_worker);
  EXPECT_FALSE(*state.cancel_job);
  CancelFlag worker_copy = state.cancel_worker;  // what a worker on another thread holds
  cancel_flash(state);
  EXPECT_TRUE(*state.cancel_job);
  EXPECT_TRUE(*worker_copy);
  state.reset();
  EXPECT_FALSE(*worker_copy);
  EXPECT_FALSE(*state.cancel_job);
}

TEST(PreparationGate, AFreeGateIsTakenEvenWhenTheFlagIsSet) {
  PreparationGate gate;
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto permit = ops_testing::run_await(acquire_preparation_gate(cancel, gate));
  ASSERT_TRUE(permit);
  EXPECT_TRUE(permit->held());
  EXPECT_FALSE(gate.try_acquire()) << "one permit only";
  *permit = PreparationPermit();
  EXPECT_TRUE(gate.try_acquire());
}

TEST(PreparationGate, AHeldGateFailsSoonAfterTheCancelAndNeverBefore) {
  PreparationGate gate;
  auto held = gate.try_acquire();
  ASSERT_TRUE(held);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(450ms);
    cancelled_at = std::chrono::steady_clock::now();
    cancel->store(true);
  });
  auto result = ops_testing::run_await(acquire_preparation_gate(cancel, gate));
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Flash cancelled");
  EXPECT_GE(ended, cancelled_at);
  EXPECT_LT(ended - cancelled_at, 1s);  // one 100 ms poll; the slack is for a loaded machine
}

TEST(PreparationGate, QueuedWaitersAreServedBeforePollersAndInOrder) {
  PreparationGate gate;
  auto held = gate.try_acquire();
  ASSERT_TRUE(held);
  asio::io_context context;
  std::vector<std::string> order;
  auto never = std::make_shared<std::atomic<bool>>(false);
  auto poller = asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    auto permit = co_await acquire_preparation_gate(never, gate, 5ms);
    order.push_back("poller");
  }, asio::use_future);
  for (const char* name : {"first", "second"}) {
    asio::co_spawn(context, [&, name]() -> asio::awaitable<void> {
      auto permit = co_await gate.wait();
      order.push_back(name);
      asio::steady_timer hold(co_await asio::this_coro::executor, 20ms);
      co_await hold.async_wait(asio::use_awaitable);
    }, asio::detached);
  }
  asio::steady_timer release(context, 50ms);
  release.async_wait([&](std::error_code) { held.reset(); });
  context.run();
  poller.get();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "poller"}));
  EXPECT_TRUE(gate.try_acquire());
}

TEST(PreparationGate, WaitersOnOtherThreadsAreWoken) {
  PreparationGate gate;
  auto held = gate.try_acquire();
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  auto waited = asio::co_spawn(context, [&]() -> asio::awaitable<bool> {
    auto permit = co_await gate.wait();
    co_return permit.held();
  }, asio::use_future);
  std::this_thread::sleep_for(30ms);
  held.reset();  // released from this thread, woken on the runner
  EXPECT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  work.reset();
  runner.join();
}

}  // namespace
