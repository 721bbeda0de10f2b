// File dialogs answer the page with the chosen path, or null when cancelled.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform_webview/plugins/dialog.hpp"
#include "support/gui_harness.hpp"

using namespace platform::webview;
using webview_test::Harness;
using webview_test::page;
namespace fs = std::filesystem;

namespace {

// The chooser the native dialog shows when the desktop offers no portal.
GtkFileChooserDialog* open_chooser() {
  GList* all = gtk_window_list_toplevels();
  GtkFileChooserDialog* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    // Hidden choosers are skipped, so a dialog that isn't up yet isn't answered.
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_FILE_CHOOSER_DIALOG(l->data);
    }
  }
  // Only the list is freed; the windows in it belong to GTK.
  g_list_free(all);
  return found;
}

// Polls (bounded) until a chooser is up, then lets `act` answer it.
void when_chooser(std::function<void(GtkFileChooserDialog*)> act, int tries = 100) {
  struct Wait {
    std::function<void(GtkFileChooserDialog*)> act;
    int tries;
  };
  // The timer owns this from release() on, and each of its two final returns takes it back into a
  // unique_ptr to free it.
  auto wait = std::make_unique<Wait>(Wait{std::move(act), tries});
  // Polling from a timer leaves the main loop free to open the dialog, and keeps act on the GTK
  // thread. 100 tries at 50 ms give about five seconds; after that it stops without a word, and
  // the test's own checks must show the failure.
  g_timeout_add(50, [](gpointer data) -> gboolean {
    auto* w = static_cast<Wait*>(data);
    if (auto* chooser = open_chooser()) {
      w->act(chooser);
      std::unique_ptr<Wait> done(w);
      return G_SOURCE_REMOVE;
    }
    if (--w->tries > 0) return G_SOURCE_CONTINUE;
    std::unique_ptr<Wait> done(w);
    return G_SOURCE_REMOVE;
  }, wait.release());
}

// The chooser takes an accept only once it has loaded the folder of the selection.
void respond_soon(GtkFileChooserDialog* chooser) {
  // Fires once. No reference is taken, so the chooser has to stay open for these 600 ms.
  g_timeout_add(600, [](gpointer c) -> gboolean {
    gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_ACCEPT);
    return G_SOURCE_REMOVE;
  }, chooser);
}

}  // namespace

// Before each dialog the page sends "expect" with a step, which starts a watcher that will answer
// the chooser once it appears. The final call asks for several files and has no step, because it
// must be refused without a dialog.
TEST(Dialog, OpenAndSaveAnswerThePathOrNull) {
  // mkdtemp replaces the X's in place, so this has to be a writable array.
  char pattern[] = "/tmp/velmora-dialog-XXXXXX";
  fs::path dir = mkdtemp(pattern);
  std::ofstream(dir / "card.img") << "image";
  // Makes GTK use its own dialog within this process, the only kind open_chooser can find. It has
  // to be set before the first dialog opens.
  setenv("GTK_USE_PORTAL", "0", 1);
  Harness h;
  h.plugins.push_back(std::make_shared<DialogPlugin>());
  std::vector<std::string> filter_names;
  std::string save_name;
  h.files["/index.html"] = page(R"JS(
    const ipc = window.__VELMORA_IPC__;
    (async () => {
      const out = {};
      await ipc.invoke("expect", { step: "cancel" });
      out.cancelled = await ipc.invoke("dialog.open", { multiple: false, directory: false,
        filters: [{ name: "Image", extensions: ["img", "xz", "gz"] }] });
      await ipc.invoke("expect", { step: "pick" });
      out.picked = await ipc.invoke("dialog.open", { multiple: false, directory: false,
        filters: [{ name: "Image", extensions: ["img", "xz", "gz"] }] });
      await ipc.invoke("expect", { step: "save" });
      out.saved = await ipc.invoke("dialog.save", { defaultPath: "recovery-key.txt" });
      try { await ipc.invoke("dialog.open", { multiple: true }); } catch (e) { out.multiple = e; }
      await ipc.invoke("report", out);
    })();
  )JS");
  h.handler = [&](const AppHandle&, CommandCall& call) {
    if (call.name != "expect") return false;
    std::string step = call.args["step"];
    // Answered before the chooser exists: the page opens the dialog only after this reply, so
    // waiting here would block both.
    call.responder.resolve(nullptr);
    // step is copied because it is gone when the timer fires; the captured test variables live
    // until the loop has ended.
    when_chooser([&, step](GtkFileChooserDialog* chooser) {
      auto* fc = GTK_FILE_CHOOSER(chooser);
      if (step == "cancel") {
        GSList* filters = gtk_file_chooser_list_filters(fc);
        for (GSList* f = filters; f; f = f->next) {
          filter_names.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
        }
        g_slist_free(filters);
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
      } else if (step == "pick") {
        gtk_file_chooser_set_filename(fc, (dir / "card.img").c_str());
        respond_soon(chooser);
      } else {
        gchar* name = gtk_file_chooser_get_current_name(fc);
        // Read before accepting, to show that defaultPath was filled in as the suggested name.
        save_name = name ? name : "";
        g_free(name);
        gtk_file_chooser_set_current_folder(fc, dir.c_str());
        respond_soon(chooser);
      }
    });
    return true;
  };
  ASSERT_TRUE(h.run());
  ASSERT_FALSE(h.timed_out);
  ASSERT_TRUE(h.report);
  const auto& r = *h.report;
  EXPECT_TRUE(r["cancelled"].is_null());
  EXPECT_EQ(r["picked"], (dir / "card.img").string());
  EXPECT_EQ(filter_names, std::vector<std::string>{"Image"});
  EXPECT_EQ(save_name, "recovery-key.txt");
  EXPECT_EQ(r["saved"], (dir / "recovery-key.txt").string());
  EXPECT_EQ(r["multiple"], "Choosing several files at once is not supported");
  fs::remove_all(dir);
}
