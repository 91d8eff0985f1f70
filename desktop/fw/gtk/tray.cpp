/*
 * Puts an icon with a menu in the desktop's tray, in one of two ways chosen once at creation by
 * asking the session bus for a StatusNotifier watcher. Both ways share one menu, whose items
 * report their ids through on_menu; only the status icon also turns button presses and releases
 * into tray events. The widgets' callbacks hold raw pointers into Impl, so Impl stays at one heap
 * address until the destructor lets go of the widgets and removes the temporary icon file.
 */
#include "fw/gtk/tray.hpp"

#include <gtk/gtk.h>
#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>
#include <vector>

#include "fw/log.hpp"
#include "fw/gtk/log_target.hpp"

namespace fw::gtk {
namespace {

bool status_notifier_watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // Blocks the caller for at most 500 ms. A timeout or an error leaves no reply and counts as no
  // watcher, so the status icon is used.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 500, nullptr, &error);
  bool present = false;
  if (reply) {
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    present = has;
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return present;
}

}  // namespace

struct TrayState::Impl {
  TrayHandlers handlers;
  TrayRecord record;
  GtkWidget* menu = nullptr;
  AppIndicator* indicator = nullptr;
  GtkStatusIcon* status_icon = nullptr;
  std::string icon_dir;
  // What each menu item's callback gets as its data. The pairs are allocated singly because the
  // vector may move its elements as it grows, while GTK keeps the pointers.
  std::vector<std::unique_ptr<std::pair<Impl*, std::string>>> item_ids;

  void event(TrayEvent e) {
    if (handlers.on_event) handlers.on_event(e);
  }

  static void on_item(GtkMenuItem*, gpointer data) {
    auto* p = static_cast<std::pair<Impl*, std::string>*>(data);
    if (p->first->handlers.on_menu) p->first->handlers.on_menu(p->second);
  }

  static MouseButton button_of(guint b) {
    return b == 3 ? MouseButton::Right : b == 2 ? MouseButton::Middle : MouseButton::Left;
  }

  static gboolean on_press(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    TrayEvent ev;
    ev.button = button_of(e->button);
    // GDK sends a double click's second press as an ordinary press first and then as this type, so
    // the handler sees Down, Up, Down, DoubleClick, Up.
    if (e->type == GDK_2BUTTON_PRESS) {
      ev.kind = TrayEvent::Kind::DoubleClick;
    } else if (e->type == GDK_BUTTON_PRESS) {
      ev.kind = TrayEvent::Kind::Click;
      ev.state = ButtonState::Down;
    } else {
      // Triple presses end up here and are not reported.
      return FALSE;
    }
    self->event(ev);
    return FALSE;
  }

  static gboolean on_release(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    TrayEvent ev;
    ev.kind = TrayEvent::Kind::Click;
    ev.button = button_of(e->button);
    ev.state = ButtonState::Up;
    self->event(ev);
    // The event goes out before the menu opens. The record is Impl's own copy, so its left-click
    // choice holds as it was at creation.
    bool open = e->button == 3 || (e->button == 1 && self->record.menu_on_left_click);
    if (open && self->menu) gtk_menu_popup_at_pointer(GTK_MENU(self->menu), reinterpret_cast<GdkEvent*>(e));
    return TRUE;
  }
};

Result<std::unique_ptr<TrayState>> TrayState::create(const TrayRecord& record, TrayHandlers handlers) {
  auto tray = std::make_unique<TrayState>();
  tray->impl = std::make_unique<Impl>();
  Impl& t = *tray->impl;
  t.handlers = std::move(handlers);
  t.record = record;
  // Widening to size_t before multiplying keeps large sizes from wrapping in 32 bits. A 32 by 32
  // icon must bring exactly 4096 bytes.
  if (record.icon_width == 0 || record.icon_height == 0 ||
      record.icon_rgba.size() != size_t{record.icon_width} * record.icon_height * 4)
    return err("the tray icon is not a whole RGBA picture");

  t.menu = gtk_menu_new();
  // A new menu has a floating reference; sinking it makes this one ours, to be dropped in the
  // destructor.
  g_object_ref_sink(t.menu);
  for (const auto& item : record.menu) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    t.item_ids.push_back(std::make_unique<std::pair<Impl*, std::string>>(&t, item.id));
    g_signal_connect(mi, "activate", G_CALLBACK(Impl::on_item), t.item_ids.back().get());
    gtk_menu_shell_append(GTK_MENU_SHELL(t.menu), mi);
  }
  gtk_widget_show_all(t.menu);

  // The pixbuf uses the bytes in place without copying them, so it gets a copy of its own, freed
  // by its destroy callback, and does not depend on the record's lifetime.
  auto* pixels = static_cast<guchar*>(g_memdup2(record.icon_rgba.data(), record.icon_rgba.size()));
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(record.icon_width), static_cast<int>(record.icon_height),
      static_cast<int>(record.icon_width * 4), [](guchar* p, gpointer) { g_free(p); }, nullptr);
  // The destructor builds the icon's file name with the same fallback; the two must stay alike or
  // the file and its directory are left behind.
  const std::string id = record.id.empty() ? "pelno-tray" : record.id;
  if (status_notifier_watcher_present()) {
    // The indicator takes its icon from a file.
    gchar* dir = g_dir_make_tmp("pelno-tray-XXXXXX", nullptr);
    // Without a directory icon_dir stays empty, no picture is written, and the destructor has
    // nothing to remove.
    if (dir) {
      t.icon_dir = dir;
      g_free(dir);
      std::string file = t.icon_dir + "/" + id + ".png";
      gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    t.indicator = app_indicator_new_with_path(id.c_str(), id.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                              t.icon_dir.c_str());
    app_indicator_set_title(t.indicator, record.tooltip.c_str());
    app_indicator_set_menu(t.indicator, GTK_MENU(t.menu));
    app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_ACTIVE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    log::info(kLogTarget, "tray: StatusNotifier indicator");
  } else {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    t.status_icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    gtk_status_icon_set_tooltip_text(t.status_icon, record.tooltip.c_str());
    gtk_status_icon_set_title(t.status_icon, record.tooltip.c_str());
    gtk_status_icon_set_visible(t.status_icon, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(t.status_icon, "button-press-event", G_CALLBACK(Impl::on_press), &t);
    g_signal_connect(t.status_icon, "button-release-event", G_CALLBACK(Impl::on_release), &t);
    log::info(kLogTarget, "tray: XEmbed status icon");
  }
  // The status icon holds its own reference, and the indicator reads the file, so ours can go.
  g_object_unref(pixbuf);
  return tray;
}

// Also runs when create() refuses the icon, with the pointers still null. The item pairs are
// members and die after this body, thus after our reference to the menu is dropped.
TrayState::~TrayState() {
  if (!impl) return;
  if (impl->indicator) g_object_unref(impl->indicator);
  if (impl->status_icon) g_object_unref(impl->status_icon);
  if (impl->menu) g_object_unref(impl->menu);
  if (!impl->icon_dir.empty()) {
    std::string file = impl->icon_dir + "/" + (impl->record.id.empty() ? "pelno-tray" : impl->record.id) + ".png";
    // The file goes first, since g_rmdir removes only an empty directory.
    g_unlink(file.c_str());
    g_rmdir(impl->icon_dir.c_str());
  }
}

}  // namespace fw::gtk
