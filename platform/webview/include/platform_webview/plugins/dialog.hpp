// Native file-open and file-save dialogs (GtkFileChooserNative, so that portals are used
// where the desktop has them).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform_webview/plugin.hpp"

namespace platform::webview {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "img", "xz"
};

struct OpenDialogOptions {
  std::string title = "Open File";
  std::vector<FileFilter> filters;
  bool directory = false;
};

struct SaveDialogOptions {
  std::string title = "Save File";
  std::string default_name;
  std::vector<FileFilter> filters;
};

// Called on the main thread with the chosen path, or nullopt when the operator cancelled.
using DialogDone = std::function<void(std::optional<std::filesystem::path>)>;

class DialogPlugin : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  // Page calls: "dialog.open" {multiple, directory, filters: [{name, extensions}], title?}
  // -> path | null; "dialog.save" {defaultPath?, filters?, title?} -> path | null.
  bool handle(const AppHandle& app, std::string_view command, CommandCall& call) override;

  // Usable from any thread; the dialog runs on the main thread, modal to the "main" window.
  static void open_file(const AppHandle& app, OpenDialogOptions options, DialogDone done);
  static void save_file(const AppHandle& app, SaveDialogOptions options, DialogDone done);
};

}  // namespace platform::webview
