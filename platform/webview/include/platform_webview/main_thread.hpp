// The one way onto the GUI thread. GTK and WebKit may only be touched from the thread that
// runs the event loop; everything else posts work here, and the queue runs it in the order
// it was posted.
#pragma once

#include <functional>

namespace platform::webview {

// True on the thread that built the application (the one that runs the event loop).
bool on_main_thread();

// Queues `work` to run on the main thread, after everything posted before it. Safe from any
// thread. Work still queued when the application has ended is dropped without running.
void post_to_main(std::function<void()> work);

}  // namespace platform::webview
