// The application context and its construction on a thread with an 8 MiB stack.
#include "context/app_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "context/window_icon.hpp"

#ifndef VELMORA_UPDATER_ENDPOINT
// Used only when the build does not define its own endpoint.
#define VELMORA_UPDATER_ENDPOINT "https://download.velmora.one/flasher/latest.json"
#endif
#ifndef VELMORA_UPDATER_PUBKEY
#define VELMORA_UPDATER_PUBKEY ""
#endif

namespace velmora_flasher::context {

// Both views refer to string literals, which last for the whole program, so callers may keep them.
std::string_view updater_endpoint() { return VELMORA_UPDATER_ENDPOINT; }
std::string_view updater_pubkey() { return VELMORA_UPDATER_PUBKEY; }

platform::webview::Context generate_context(platform::webview::AssetSet assets) {
  platform::webview::Context context;
  context.product_name = std::string(kProductName);
  context.version = std::string(kVersion);
  context.identifier = std::string(kIdentifier);
  context.description = std::string(kDescription);

  platform::webview::WindowConfig main;
  // The background code finds the window by this label, to show, hide or minimise it and to
  // recognise its close requests. The channel_windows entry below repeats it, so they must change
  // together.
  main.label = "main";
  main.title = std::string(kProductName);
  main.url = "index.html";
  main.width = 1000;
  main.height = 680;
  // Smaller than the opening size of 1000 by 680, so the window can shrink by 100 in width and 60
  // in height.
  main.min_size = std::pair{900, 620};
  main.resizable = true;
  main.dark = true;
  main.visible = true;
  context.windows.push_back(std::move(main));
  context.channel_windows = {"main"};

  context.assets = std::move(assets);
  // The tray icon takes its picture from this field too, in create_tray.
  context.default_window_icon = draw_window_icon();
  context.updater.endpoints = {std::string(updater_endpoint())};
  context.updater.pubkey = std::string(updater_pubkey());
  return context;
}

namespace {

constexpr std::size_t kStackSize = 8 * 1024 * 1024;

// Shared by create_context and its thread without a lock: the creator fills it before the thread
// starts and reads it only after the join. It sits on the creator's stack, so the join must come
// before that function returns.
struct Job {
  platform::webview::AssetSet assets;
  std::optional<platform::webview::Context> result;
  std::string failure;
};

// Catches whatever is thrown, since an exception leaving a thread's start function would terminate
// the process. The text goes into the job for create_context to print.
void* construct(void* data) {
  auto* job = static_cast<Job*>(data);
  // Linux limits thread names to 15 characters; this one has 13.
  pthread_setname_np(pthread_self(), "generated-ctx");
  try {
    job->result = generate_context(std::move(job->assets));
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

}  // namespace

platform::webview::Context create_context(platform::webview::AssetSet assets) {
  Job job{std::move(assets), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, construct, &job);
  pthread_attr_destroy(&attr);
  // Pthread calls return the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  // An empty result after the join means that construction threw, and failure then holds the
  // reason.
  if (!job.result) {
    std::fprintf(stderr, "The generated application context failed during its creation: %s\n",
                 job.failure.c_str());
    std::exit(101);
  }
  return std::move(*job.result);
}

}  // namespace velmora_flasher::context
