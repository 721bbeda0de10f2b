// Tray icons over the indicator library, resolved with dlsym so that nothing links it.
#include "platform_webview/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <memory>

#include "core.hpp"
#include "platform_core/try.hpp"
#include "platform_webview/app_handle.hpp"
#include "platform_webview/main_thread.hpp"

namespace platform::webview {
namespace {

// The few entry points used, as the library declares them.
struct Indicator {
  void* library = nullptr;
  GObject* (*create)(const gchar*, const gchar*, int) = nullptr;
  void (*set_status)(GObject*, int) = nullptr;
  void (*set_menu)(GObject*, GtkMenu*) = nullptr;
  // This and the two below may stay null in a library that lacks them, so test them before each
  // call; load() guarantees the three above.
  void (*set_icon_theme_path)(GObject*, const gchar*) = nullptr;
  void (*set_icon_full)(GObject*, const gchar*, const gchar*) = nullptr;
  void (*set_title)(GObject*, const gchar*) = nullptr;
};

// Plain integers in place of the library's enums, whose header is not included.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;

// One icon and what its callbacks need. It has no destructor that releases the GObjects:
// remove_tray does that, and add_tray on its failure path.
struct TrayRecord {
  std::string id;
  GObject* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*> items;
  std::function<void(const AppHandle&, const std::string&)> on_menu;
  // Weak, because the records live in a static map and a strong pointer would keep the core alive
  // after the application.
  std::weak_ptr<detail::Core> core;
  const Indicator* api = nullptr;
};

// Handed to the signal of one menu item and freed by free_item with its closure. The tray pointer
// is borrowed, so the record must outlive the menu.
struct ItemData {
  TrayRecord* tray;
  std::string item;
};

// No lock guards the map, so use it from the main thread only. The records sit behind unique_ptr
// to keep their addresses fixed for ItemData, and std::less<> allows lookups by string_view.
std::map<std::string, std::unique_ptr<TrayRecord>, std::less<>>& trays() {
  static std::map<std::string, std::unique_ptr<TrayRecord>, std::less<>> all;
  return all;
}

// Loaded libraries stay loaded: the GObject types they registered cannot be unloaded.
platform::Result<const Indicator*> load(const std::vector<std::string>& libraries) {
  // Keyed by library name; the returned pointers stay valid because map nodes do not move.
  // Failures are not remembered, so a library installed later is found on the next call.
  static std::map<std::string, Indicator> loaded;
  for (const auto& name : libraries) {
    if (auto it = loaded.find(name); it != loaded.end()) return &it->second;
    void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) continue;
    Indicator api;
    api.library = handle;
    api.create = reinterpret_cast<decltype(api.create)>(dlsym(handle, "app_indicator_new"));
    api.set_status = reinterpret_cast<decltype(api.set_status)>(dlsym(handle, "app_indicator_set_status"));
    api.set_menu = reinterpret_cast<decltype(api.set_menu)>(dlsym(handle, "app_indicator_set_menu"));
    api.set_icon_theme_path = reinterpret_cast<decltype(api.set_icon_theme_path)>(
        dlsym(handle, "app_indicator_set_icon_theme_path"));
    api.set_icon_full =
        reinterpret_cast<decltype(api.set_icon_full)>(dlsym(handle, "app_indicator_set_icon_full"));
    api.set_title = reinterpret_cast<decltype(api.set_title)>(dlsym(handle, "app_indicator_set_title"));
    // An icon cannot be made and shown without these three, so a library lacking one is passed
    // over for the next name.
    if (!api.create || !api.set_status || !api.set_menu) {
      dlclose(handle);
      continue;
    }
    return &loaded.emplace(name, api).first->second;
  }
  return platform::fail("No tray library is installed on this desktop");
}

void on_item(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ItemData*>(data);
  // A click may arrive while the application is ending; without a core there is no handle to give
  // the callback.
  auto core = d->tray->core.lock();
  if (!core || !d->tray->on_menu) return;
  d->tray->on_menu(AppHandle(core), d->item);
}

void free_item(gpointer data, GClosure*) {
  std::unique_ptr<ItemData> owned(static_cast<ItemData*>(data));
}

// The indicator wants an icon by name in a theme folder: write the pixels as a PNG there.
std::optional<std::filesystem::path> write_icon(const detail::Core& core, const std::string& id,
                                                const Icon& icon) {
  // Four bytes per pixel are required, so 32 by 32 needs exactly 4096. A mismatch would make the
  // pixbuf read past the buffer.
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) return std::nullopt;
  std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) /
                              (core.context.identifier.empty() ? "webview" : core.context.identifier);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::nullopt;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  // The pixbuf borrows the icon's pixels instead of copying them, so it is released before this
  // function returns.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               icon.width, icon.height, icon.width * 4, nullptr,
                                               nullptr);
  auto file = dir / ("tray-" + id + ".png");
  gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return std::nullopt;
  return file;
}

}  // namespace

// Tests only that a library opens. load() also looks up its entry points, so add_tray can still
// fail after a true here.
bool indicator_library_available(const std::vector<std::string>& libraries) {
  for (const auto& name : libraries) {
    if (void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
      dlclose(handle);
      return true;
    }
  }
  return false;
}

// Builds the menu, then the indicator, and enters the record in the map last, so a failure leaves
// no half-made tray behind.
platform::Status add_tray(const AppHandle& app, TrayConfig config) {
  if (!on_main_thread()) return platform::fail("Tray icons are made on the main thread");
  if (trays().contains(config.id)) {
    return platform::fail(fmt::format("A tray icon with the id {} exists already", config.id));
  }
  auto api = TRY(load(config.libraries));

  auto record = std::make_unique<TrayRecord>();
  record->id = config.id;
  record->on_menu = std::move(config.on_menu);
  record->core = app.core();
  record->api = api;

  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : config.menu) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    // Ownership passes to the signal connection with release(); free_item takes it back when the
    // handler goes away.
    auto data = std::make_unique<ItemData>(ItemData{record.get(), item.id});
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_item), data.release(), free_item,
                          GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    // If two items share an id both appear in the menu, but activate_tray_item reaches the later
    // one.
    record->items[item.id] = widget;
  }
  gtk_widget_show_all(menu);
  // A new menu has a floating reference; sinking it makes the record an owner, whatever the
  // indicator does with the menu.
  g_object_ref_sink(menu);
  record->menu = menu;

  std::string app_id = app.context().identifier.empty() ? "webview" : app.context().identifier;
  std::string indicator_id = app_id + "-" + config.id;
  std::optional<std::filesystem::path> icon_file;
  if (config.icon) icon_file = write_icon(*app.core(), config.id, *config.icon);
  // The theme lookup wants the name without its extension: tray-main.png gives tray-main. Without
  // a written file a stock icon name is used.
  std::string icon_name = icon_file ? icon_file->stem().string() : "application-x-executable";
  GObject* indicator = api->create(indicator_id.c_str(), icon_name.c_str(), kCategoryApplicationStatus);
  if (!indicator) {
    // The record holds a bare pointer, so its reference to the menu is dropped by hand.
    g_object_unref(menu);
    return platform::fail("The tray library could not make an icon");
  }
  if (icon_file && api->set_icon_theme_path) {
    api->set_icon_theme_path(indicator, icon_file->parent_path().c_str());
    if (api->set_icon_full) api->set_icon_full(indicator, icon_name.c_str(), config.tooltip.c_str());
  }
  // Indicators have no tooltip of their own; the title is what the desktop shows instead.
  if (api->set_title) api->set_title(indicator, config.tooltip.c_str());
  api->set_menu(indicator, GTK_MENU(menu));
  // Made active last, once icon, title and menu are set.
  api->set_status(indicator, kStatusActive);
  record->indicator = indicator;
  trays().emplace(config.id, std::move(record));
  return {};
}

bool has_tray(const AppHandle&, std::string_view id) { return trays().contains(id); }

// An unknown id is ignored, so removing twice does no harm.
void remove_tray(const AppHandle&, std::string_view id) {
  auto it = trays().find(id);
  if (it == trays().end()) return;
  auto& record = *it->second;
  if (record.indicator) {
    // Hidden first, so that the icon disappears even if something else still holds a reference to
    // the indicator.
    record.api->set_status(record.indicator, kStatusPassive);
    g_object_unref(record.indicator);
  }
  if (record.menu) {
    // The menu goes before the record is erased, because its items' handlers point into that
    // record.
    gtk_widget_destroy(record.menu);
    g_object_unref(record.menu);
  }
  trays().erase(it);
}

platform::Status activate_tray_item(const AppHandle&, std::string_view id, std::string_view item) {
  auto it = trays().find(id);
  if (it == trays().end()) return platform::fail(fmt::format("There is no tray icon {}", id));
  auto found = it->second->items.find(std::string(item));
  if (found == it->second->items.end()) {
    return platform::fail(fmt::format("The tray icon {} has no item {}", id, item));
  }
  // Emits the same signal as a click, so on_item and the application's callback run as they would
  // for the user.
  gtk_menu_item_activate(GTK_MENU_ITEM(found->second));
  return {};
}

}  // namespace platform::webview
