// Native file dialogs. GtkFileChooserNative runs modelessly: the answer comes from its
// "response" signal, so the main loop (and every other command) keeps running meanwhile.
#include "platform_webview/plugins/dialog.hpp"

#include <gtk/gtk.h>

#include <memory>

#include "../core.hpp"
#include "platform_webview/app_handle.hpp"
#include "platform_webview/main_thread.hpp"

namespace platform::webview {
namespace {

// Carries the callback from show to on_response through the signal's untyped data pointer.
struct Pending {
  GtkFileChooserNative* dialog = nullptr;
  DialogDone done;
};

// Adds one filter per entry. The extension "png" yields the patterns "*.png" and "*.PNG"; a mixed
// spelling such as "Png" in a file name matches neither.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      std::string pattern = "*." + ext;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
      // Patterns are case-sensitive; accept the upper-case spelling as well.
      std::string upper = pattern;
      // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes,
      // hence the cast.
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (upper != pattern) gtk_file_filter_add_pattern(filter, upper.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Takes over the Pending record, so it is freed on every way out. Any response other than ACCEPT,
// such as Cancel or closing the dialog, leaves `chosen` empty, and the callback still runs.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The returned string belongs to the caller, and is null if the choice has no local path; that
    // ends up the same as a cancelled dialog.
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name) chosen = std::filesystem::path(name);
    g_free(name);
  }
  // Drops the reference that show received when it created the dialog. No window owns a native
  // chooser, so without this it would leak.
  g_object_unref(dialog);
  if (pending->done) pending->done(std::move(chosen));
}

// Main thread only, as Core::find is. Without a window labelled "main" the result is null, and the
// dialog opens without a parent.
GtkWindow* parent_window(const AppHandle& app) {
  if (auto* record = app.core()->find("main")) return GTK_WINDOW(record->window);
  return nullptr;
}

// May be called from any thread: every GTK call and the window lookup happen inside the posted
// work. It returns before the dialog appears, and the result arrives only through `done`.
void show(const AppHandle& app, GtkFileChooserAction action, std::string title,
          std::vector<FileFilter> filters, std::string default_name, DialogDone done) {
  // The lambda owns copies or moved values because the caller's are gone by the time it runs.
  // `mutable` allows `done` to be moved on into Pending.
  post_to_main([app, action, title = std::move(title), filters = std::move(filters),
                default_name = std::move(default_name), done = std::move(done)]() mutable {
    const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), parent_window(app), action, accept, "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    add_filters(chooser, filters);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      // The suggestion may be a bare name or a path. "/home/u/report.pdf" sets the folder /home/u
      // and the name report.pdf, "report.pdf" only the name, and an empty string neither.
      std::filesystem::path wanted(default_name);
      if (wanted.has_parent_path()) {
        gtk_file_chooser_set_current_folder(chooser, wanted.parent_path().c_str());
      }
      if (wanted.has_filename()) {
        gtk_file_chooser_set_current_name(chooser, wanted.filename().c_str());
      }
    }
    // Modal here blocks input to the parent window; it does not start a nested main loop.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto pending = std::make_unique<Pending>(Pending{dialog, std::move(done)});
    // on_response takes the ownership back.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending.release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

// Lenient with the page's JSON: a missing or non-array "filters" gives no filters, entries that
// are not objects are skipped, and so are extensions that are not strings.
std::vector<FileFilter> read_filters(const nlohmann::json& args) {
  std::vector<FileFilter> out;
  auto it = args.find("filters");
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    FileFilter filter;
    if (auto n = f.find("name"); n != f.end() && n->is_string()) filter.name = n->get<std::string>();
    if (auto e = f.find("extensions"); e != f.end() && e->is_array()) {
      for (const auto& ext : *e) {
        if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
      }
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// A value of the wrong type counts as missing, so the fallback is used instead of get throwing.
std::string text_or(const nlohmann::json& args, const char* key, std::string fallback) {
  auto it = args.find(key);
  if (it != args.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// A cancelled dialog becomes JSON null, which the page can tell apart from a path string.
nlohmann::json path_json(const std::optional<std::filesystem::path>& p) {
  if (!p) return nullptr;
  return p->string();
}

}  // namespace

void DialogPlugin::open_file(const AppHandle& app, OpenDialogOptions options, DialogDone done) {
  show(app, options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
       std::move(options.title), std::move(options.filters), {}, std::move(done));
}

void DialogPlugin::save_file(const AppHandle& app, SaveDialogOptions options, DialogDone done) {
  show(app, GTK_FILE_CHOOSER_ACTION_SAVE, std::move(options.title), std::move(options.filters),
       std::move(options.default_name), std::move(done));
}

// Returns true once the command name is recognised, even if the call is rejected; false means the
// call was left unanswered.
bool DialogPlugin::handle(const AppHandle& app, std::string_view command, CommandCall& call) {
  // Copied out of `call` because the answer comes after handle has returned, when that reference
  // may no longer be valid. The callbacks below each capture their own copy.
  auto responder = call.responder;
  if (command == "open") {
    // Only an explicit true is refused, since DialogDone carries at most one path; `"multiple":
    // false` goes on as usual.
    if (auto m = call.args.find("multiple"); m != call.args.end() && m->is_boolean() && m->get<bool>()) {
      responder.reject("Choosing several files at once is not supported");
      return true;
    }
    OpenDialogOptions options;
    // The options' own default title serves as the fallback, so the page can leave it out.
    options.title = text_or(call.args, "title", options.title);
    options.filters = read_filters(call.args);
    auto d = call.args.find("directory");
    options.directory = d != call.args.end() && d->is_boolean() && d->get<bool>();
    open_file(app, std::move(options), [responder](auto path) { responder.resolve(path_json(path)); });
    return true;
  }
  if (command == "save") {
    SaveDialogOptions options;
    options.title = text_or(call.args, "title", options.title);
    options.filters = read_filters(call.args);
    options.default_name = text_or(call.args, "defaultPath", "");
    save_file(app, std::move(options), [responder](auto path) { responder.resolve(path_json(path)); });
    return true;
  }
  return false;
}

}  // namespace platform::webview
