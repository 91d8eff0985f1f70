// The bare host the bubble benchmark compares against: a phone's message
// on its shortest way to the screen through WebKitGTK. Two windows set up
// as the program's (processor painting, sandbox, undecorated, see-through):
// a 380 x 96 bar and a hidden 300 x 88 bubble whose view shares the bar's
// web process. A POST on the loopback port named by the first argument is
// answered 200 "ok"; its body goes to both pages as one script each (the
// bar shows the message as its preview line, the bubble shows title and
// message), and the bubble window is shown beside the bar for 3000 ms
// (its card cleared before the window is hidden).
// Prints "listening" on standard output once the port is open and both
// pages have loaded.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "web_context.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kBarW = 380, kBarH = 96, kBubbleW = 300, kBubbleH = 88;

const char* kBarPage =
    "<!doctype html><html><head><meta charset=utf-8><title>bar</title></head>"
    "<body style='margin:0;font:13px sans-serif;background:transparent'>"
    "<div style='margin:6px;height:84px;border-radius:16px;background:#fff;position:relative'>"
    "<div id=preview style='position:absolute;left:84px;right:44px;top:34px;white-space:nowrap;overflow:hidden'>"
    "</div></div>"
    "<script>function show(m){document.getElementById('preview').textContent=String(m.message)}</script>"
    "</body></html>";

const char* kBubblePage =
    "<!doctype html><html><head><meta charset=utf-8><title>bubble</title></head>"
    "<body style='margin:0;font:13px sans-serif;background:transparent'>"
    "<div id=card style='display:none;margin:4px;height:80px;border-radius:14px;background:#fff;padding:8px'>"
    "<div id=title style='font-weight:600'></div><div id=message></div></div>"
    "<script>function show(m){document.getElementById('title').textContent=String(m.title);"
    "document.getElementById('message').textContent=String(m.message);"
    "document.getElementById('card').style.display='block'}"
    "function hide(){document.getElementById('card').style.display='none'}</script>"
    "</body></html>";

struct Host {
  GtkWidget* bar = nullptr;
  GtkWidget* bubble = nullptr;
  WebKitWebView* bar_view = nullptr;
  WebKitWebView* bubble_view = nullptr;
  guint hide_timer = 0;
  int loaded = 0;
};

Host host;

GtkWidget* make_window(const char* title, int w, int h) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), title);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, rgba);
  gtk_widget_set_app_paintable(win, TRUE);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), w, h);
  return win;
}

void run(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

gboolean unmap_bubble(gpointer) {
  host.hide_timer = 0;
  gtk_widget_hide(host.bubble);
  return G_SOURCE_REMOVE;
}

// The card goes first and the window 100 ms later, so that the window's
// last picture is an empty one: a window shown again shows its last
// picture until the page paints anew.
gboolean hide_bubble(gpointer) {
  run(host.bubble_view, "hide()");
  host.hide_timer = g_timeout_add(100, unmap_bubble, nullptr);
  return G_SOURCE_REMOVE;
}

// On the main loop: the message (a JSON object) to both pages.
gboolean deliver(gpointer data) {
  auto* body = static_cast<std::string*>(data);
  const std::string script = "show(" + *body + ")";
  delete body;
  run(host.bar_view, script);
  run(host.bubble_view, script);
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(host.bar), &x, &y);
  gtk_window_move(GTK_WINDOW(host.bubble), x + kBarW + 8, y);
  gtk_widget_show(host.bubble);
  if (host.hide_timer) g_source_remove(host.hide_timer);
  host.hide_timer = g_timeout_add(3000, hide_bubble, nullptr);
  return G_SOURCE_REMOVE;
}

// On the service's thread: reads one request, answers it, hands the body on.
gboolean on_run(GThreadedSocketService*, GSocketConnection* connection, GObject*, gpointer) {
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  std::string got;
  char buf[4096];
  size_t head_end = std::string::npos, want = 0;
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
      const char* cl = strcasestr(got.c_str(), "content-length:");
      want = cl ? std::strtoul(cl + 15, nullptr, 10) : 0;
    }
    if (head_end != std::string::npos && got.size() >= head_end + 4 + want) break;
  }
  if (head_end == std::string::npos) return FALSE;
  const char* ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  g_output_stream_write_all(out, ok, std::strlen(ok), nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  g_idle_add(deliver, new std::string(got.substr(head_end + 4, want)));
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || ++host.loaded != 2) return;
  std::fputs("listening\n", stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  if (argc < 2) {
    std::fputs("usage: bubble_bare PORT\n", stderr);
    return 2;
  }
  WebKitWebContext* ctx = web_context_like_program();
  webkit_web_context_set_sandbox_enabled(ctx, TRUE);
  const GdkRGBA clear{0, 0, 0, 0};

  host.bar = make_window("bare bar", kBarW, kBarH);
  host.bar_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(ctx));
  webkit_web_view_set_background_color(host.bar_view, &clear);
  gtk_container_add(GTK_CONTAINER(host.bar), GTK_WIDGET(host.bar_view));
  g_signal_connect(host.bar, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  host.bubble = make_window("bare bubble", kBubbleW, kBubbleH);
  gtk_window_set_keep_above(GTK_WINDOW(host.bubble), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(host.bubble), TRUE);
  gtk_window_set_focus_on_map(GTK_WINDOW(host.bubble), FALSE);
  host.bubble_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", host.bar_view, nullptr));
  webkit_web_view_set_background_color(host.bubble_view, &clear);
  gtk_container_add(GTK_CONTAINER(host.bubble), GTK_WIDGET(host.bubble_view));
  gtk_widget_show(GTK_WIDGET(host.bubble_view));

  g_signal_connect(host.bar_view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(host.bubble_view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  webkit_web_view_load_html(host.bar_view, kBarPage, "about:blank");
  webkit_web_view_load_html(host.bubble_view, kBubblePage, "about:blank");

  GSocketService* service = g_threaded_socket_service_new(4);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, static_cast<guint16>(std::atoi(argv[1])));
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                     nullptr, nullptr, &error)) {
    std::fprintf(stderr, "bubble_bare: cannot listen: %s\n", error->message);
    return 1;
  }
  g_object_unref(address);
  g_object_unref(loopback);
  g_signal_connect(service, "run", G_CALLBACK(on_run), nullptr);
  g_socket_service_start(service);

  gtk_widget_show_all(host.bar);
  gtk_main();
  return 0;
}
