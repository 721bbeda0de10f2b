// A plugin adds framework calls ("<name>.<command>") and native services to the application.
#pragma once

#include <string_view>

#include "platform_core/result.hpp"
#include "platform_webview/responder.hpp"

namespace platform::webview {

class AppHandle;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;

  // Called once while the application is built, in the order the plugins were added. A
  // failure stops the build.
  virtual platform::Status initialize(const AppHandle&) { return {}; }

  // Whether pages may call this plugin at all. A plugin the page may not call is still
  // reachable from native code through AppHandle::plugin<T>().
  virtual bool page_accessible() const { return true; }

  // A page's call of "<name>.<command>", on the main thread. Returns false for an unknown
  // command (the framework then rejects the call). Exceptions are answered as failures.
  virtual bool handle(const AppHandle&, std::string_view /*command*/, CommandCall&) {
    return false;
  }
};

}  // namespace platform::webview
