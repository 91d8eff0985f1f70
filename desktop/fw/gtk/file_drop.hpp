#pragma once
// Files dropped on a web view (loop thread): a native drag of files becomes
// the page's pelno://drag-enter, drag-over, drag-leave and drag-drop
// events; any other drag is the web view's own.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "fw/host.hpp"
#include "fw/json.hpp"

namespace fw::gtk {

class FileDrop {
 public:
  // Hands an event and its payload to the page.
  using Emit = std::function<void(const char* event, const Json& payload)>;

  FileDrop() = default;
  FileDrop(const FileDrop&) = delete;
  FileDrop& operator=(const FileDrop&) = delete;
  ~FileDrop();

  void attach(WebKitWebView* view, Emit emit);

 private:
  void reset();
  static gboolean on_motion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, FileDrop* self);
  static void on_leave(GtkWidget*, GdkDragContext* ctx, guint time, FileDrop* self);
  static gboolean on_drop(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, FileDrop* self);
  static void on_data_received(GtkWidget*, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data, guint info,
                               guint time, FileDrop* self);

  Emit emit_;
  bool active_ = false;
  bool entered_ = false;
  bool have_data_ = false;
  bool want_drop_ = false;
  guint leave_source_ = 0;
  PhysicalPosition pos_;
  std::vector<std::string> paths_;
};

}  // namespace fw::gtk
