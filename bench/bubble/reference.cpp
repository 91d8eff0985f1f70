// The reference page of the bubble benchmark's memory figures: one GTK
// window with one WebKitGTK web view showing a bare page with the program's
// limits (the newest 50 messages as rows, at most 5 notices waiting, each
// shown 3000 ms). Every line on standard input is a script, evaluated in
// the page the way the program hands an event to its pages; the scripts
// the benchmark writes are those of the program's `new-message` events.
// Prints "loaded" when the page has loaded, "fed N" after N scripts.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "web_context.hpp"

#include <cstdio>
#include <string>

namespace {

const char* kPage = R"(<!doctype html><html><head><meta charset=utf-8><title>reference</title>
<style>body{margin:0;font:13px sans-serif}.row{padding:4px;border-bottom:1px solid #ddd}
#bubble{position:fixed;right:0;top:0;width:300px;background:#fff;box-shadow:0 2px 8px #0004}</style></head>
<body><div id=bubble hidden><b id=bt></b><div id=bm></div></div><div id=list></div><script>
const MAX_ROWS = 50, MAX_WAITING = 5, SHOW_MS = 3000
const list = document.getElementById('list')
const queue = []
let busy = false
function row(m) {
  const d = document.createElement('div')
  d.className = 'row'
  const t = document.createElement('b')
  t.textContent = m.title
  const b = document.createElement('div')
  b.textContent = m.message
  d.append(t, b)
  return d
}
function showNext() {
  const bubble = document.getElementById('bubble')
  if (queue.length === 0) { busy = false; bubble.hidden = true; return }
  busy = true
  const n = queue.shift()
  document.getElementById('bt').textContent = n.title
  document.getElementById('bm').textContent = n.message
  bubble.hidden = false
  setTimeout(showNext, SHOW_MS)
}
window.__PELNO__ = Object.freeze({
  event(name, text) {
    if (name !== 'new-message') return
    const m = JSON.parse(text)
    list.prepend(row(m))
    while (list.childElementCount > MAX_ROWS) list.lastElementChild.remove()
    queue.push({ title: String(m.title), message: String(m.message) })
    while (queue.length > MAX_WAITING) queue.shift()
    if (!busy) showNext()
  },
})
</script></body></html>)";

WebKitWebView* view = nullptr;
long fed = 0;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::fputs("loaded\n", stdout);
  std::fflush(stdout);
}

gboolean on_input(GIOChannel* in, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize len = 0;
  GIOStatus st = g_io_channel_read_line(in, &line, &len, nullptr, nullptr);
  if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR) {
    g_free(line);
    return G_SOURCE_REMOVE;
  }
  if (line) {
    std::string script(line, len);
    g_free(line);
    while (!script.empty() && (script.back() == '\n' || script.back() == '\r')) script.pop_back();
    if (script == "count") {
      std::printf("fed %ld\n", fed);
      std::fflush(stdout);
    } else if (!script.empty()) {
      webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
      ++fed;
    }
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);  // as the program runs its pages
  WebKitWebContext* ctx = web_context_like_program();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "reference");
  gtk_window_set_default_size(GTK_WINDOW(window), 380, 480);
  view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(ctx));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(view, kPage, "about:blank");
  gtk_widget_show_all(window);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, nullptr);
  gtk_main();
  return 0;
}
