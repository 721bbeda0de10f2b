// The GUI start-up: the run time, the application builder with its plugins, managed states,
// setup hook, window-event handler and command handler, the context, and the event loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform_core/result.hpp"
#include "platform_webview/builder.hpp"
#include "platform_webview/plugins/autostart.hpp"

namespace velmora_flasher::startup {

// The whole GUI start-up; returns the process's exit code. Fatal start-up failures end the
// process with exit code 101 and a line on standard error.
int run_gui(int argc, char** argv);

// The start-up sequence, on the main thread inside the start-up's run time.
int async_main(const std::vector<std::string>& args);

// Points flasher-ops' blocking work (decompression, hashing, customisation) at the shared
// run time's blocking pool, so the GUI process runs one such pool and not two.
void use_runtime_blocking_pool();

class CardWrites;

// Registers the application's managed states (the flash state, the cloud session, the tray
// flag, the debug bridge's pending requests and the running card writes).
void manage_application_states(platform::webview::Builder& builder, std::shared_ptr<CardWrites> writes);

// The autostart plugin, launching the program with the one argument "--background".
std::shared_ptr<platform::webview::AutostartPlugin> build_autostart_plugin();

// The setup hook: run once, after the window "main" exists. Always succeeds.
platform::Status setup_app(platform::webview::App& app);

// The command handler: hands every call to the command dispatcher.
bool invoke_handler(const platform::webview::AppHandle& app, platform::webview::CommandCall& call);

// True when every argument is valid UTF-8 text; otherwise `bad` is the index of the first
// one that is not.
bool arguments_are_text(int argc, char** argv, int* bad = nullptr);

}  // namespace velmora_flasher::startup
