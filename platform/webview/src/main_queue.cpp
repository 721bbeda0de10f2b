// The main-thread queue: one mutex-guarded list and at most one idle source at a time, so
// that work runs in exactly the order it was posted, whichever thread posted it.
#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>

#include "main_queue_control.hpp"
#include "platform_webview/main_thread.hpp"

namespace platform::webview {
namespace {

struct Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> items;
  bool source_pending = false;
  bool closed = false;
  std::thread::id main_thread;
  bool main_known = false;
};

Queue& queue() {
  static Queue q;
  return q;
}

// Runs what was queued when the source fired; work posted meanwhile waits for the next turn
// of the main loop, so a busy producer cannot starve input and drawing.
gboolean drain(gpointer) {
  auto& q = queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q.mutex);
    if (q.closed) {
      q.source_pending = false;
      return G_SOURCE_REMOVE;
    }
    batch.swap(q.items);
  }
  for (auto& work : batch) {
    if (work) work();
  }
  std::lock_guard lock(q.mutex);
  if (q.items.empty() || q.closed) {
    q.source_pending = false;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool on_main_thread() {
  auto& q = queue();
  std::lock_guard lock(q.mutex);
  return q.main_known && q.main_thread == std::this_thread::get_id();
}

void post_to_main(std::function<void()> work) {
  auto& q = queue();
  std::unique_lock lock(q.mutex);
  if (q.closed) return;
  q.items.push_back(std::move(work));
  if (!q.source_pending) {
    q.source_pending = true;
    lock.unlock();
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
}

namespace detail {

void claim_main_thread() {
  auto& q = queue();
  std::lock_guard lock(q.mutex);
  q.main_thread = std::this_thread::get_id();
  q.main_known = true;
  q.closed = false;
}

void close_main_queue() {
  std::deque<std::function<void()>> dropped;
  auto& q = queue();
  {
    std::lock_guard lock(q.mutex);
    q.closed = true;
    dropped.swap(q.items);
  }
  // Destroyed outside the lock: a dropped item may hold a promise whose waiter wakes up now.
  dropped.clear();
}

}  // namespace detail
}  // namespace platform::webview
