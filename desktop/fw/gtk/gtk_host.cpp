#include "fw/gtk/gtk_host.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fw/gtk/tray.hpp"
#include "fw/gtk/window.hpp"
#include "fw/log.hpp"
#include "fw/page_bridge.hpp"
#include "fw/gtk/log_target.hpp"

namespace fw::gtk {
namespace {

gboolean run_job(gpointer p) {
  auto* job = static_cast<std::function<void()>*>(p);
  try {
    (*job)();
  } catch (const std::exception& e) {
    log::error(kLogTarget, "a job on the event loop failed: {}", e.what());
  }
  return G_SOURCE_REMOVE;
}

void free_job(gpointer p) { delete static_cast<std::function<void()>*>(p); }

// Answers one request of the scheme from the page server.
void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* host = static_cast<GtkHost*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  PageResponse resp;
  if (!uri || !bridge::is_own_origin(uri) || !host->options().pages) {
    resp = {404, "text/plain", "not found", {}};
  } else {
    const char* path = webkit_uri_scheme_request_get_path(request);
    try {
      resp = host->options().pages(path && *path ? path : "/");
    } catch (const std::exception& e) {
      log::error(kLogTarget, "serving {} failed: {}", uri, e.what());
      resp = {500, "text/plain", "internal error", {}};
    }
  }
  GBytes* bytes = g_bytes_new(resp.body.data(), resp.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(resp.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(resp.status), nullptr);
  if (!resp.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, resp.content_type.c_str());
  // The header set replaces what the response would say of itself, so it
  // carries the content type too (else the page's fetch sees none).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!resp.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", resp.content_type.c_str());
  for (const auto& [name, value] : resp.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

WebKitWebView* answer_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* host = static_cast<GtkHost*>(data);
  return WEBKIT_WEB_VIEW(host->automation_view());
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* host = static_cast<GtkHost*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, host->options().automation_name.c_str());
  unsigned major = 1, minor = 0, micro = 0;
  std::sscanf(host->options().automation_version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(answer_create_web_view), host);
  log::info(kLogTarget, "automation session started");
}

}  // namespace

void run_on_loop_and_wait(GtkHost& host, std::function<void()> job) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  host.run_on_loop([&] {
    job();
    std::lock_guard lk(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done; });
}

GtkHost::GtkHost(GtkHostOptions options) : options_(std::move(options)), loop_thread_(std::this_thread::get_id()) {}

GtkHost::~GtkHost() {
  if (web_context_) g_object_unref(web_context_);
}

Result<std::shared_ptr<GtkHost>> GtkHost::create(GtkHostOptions options) {
  // Wayland can neither place windows nor keep them on top: X11 (XWayland
  // on a Wayland desktop). GDK's own scale handling serves the DPI.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return err("cannot open the X11 display (is DISPLAY set?)");
  std::shared_ptr<GtkHost> host(new GtkHost(std::move(options)));
  host->setup_web_context();
  host->set_default_icon();
  return host;
}

void GtkHost::set_default_icon() {
  const auto& o = options_;
  if (o.default_icon_width == 0 || o.default_icon_height == 0 ||
      o.default_icon_rgba.size() != size_t{o.default_icon_width} * o.default_icon_height * 4)
    return;
  auto* pixels = static_cast<guchar*>(g_memdup2(o.default_icon_rgba.data(), o.default_icon_rgba.size()));
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(
      pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(o.default_icon_width),
      static_cast<int>(o.default_icon_height), static_cast<int>(o.default_icon_width * 4),
      [](guchar* p, gpointer) { g_free(p); }, nullptr);
  // Every window made from now on carries it as its _NET_WM_ICON.
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
}

void GtkHost::setup_web_context() {
  // The web process rasterises the pages' layers on the processor instead
  // of through GL: the pages are small, and under software GL the GPU
  // painter's caches and textures cost the web process about 45 MiB for
  // the same pictures. A value set from outside is kept.
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  // The web process keeps what a day of messages leaves in its heap (the
  // collector and the allocator give memory back only under pressure, and
  // the default limit is the machine's memory): with a limit of 120 MB it
  // is under light pressure from about 40 MB on, so every 30 s it collects
  // and drops its caches. Strict pressure (dropping what is on show, to
  // be drawn again) only near the limit.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, 120);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.95);
  WebKitWebContext* ctx =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  web_context_ = ctx;
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Web content runs confined (bubblewrap), even though it is only ours.
  webkit_web_context_set_sandbox_enabled(ctx, TRUE);
  webkit_web_context_register_uri_scheme(ctx, bridge::kScheme.data(), serve_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, bridge::kScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, bridge::kScheme.data());
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

void GtkHost::run(std::function<void()> on_ready) {
  run_on_loop(std::move(on_ready));
  gtk_main();
}

void GtkHost::quit() {
  run_on_loop([] { gtk_main_quit(); });
}

void GtkHost::run_on_loop(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(fn)), free_job);
}

bool GtkHost::on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

void GtkHost::emit(const std::string& event, const Json& payload) {
  std::string json = bridge::payload_text(payload);
  std::weak_ptr<GtkHost> self = weak_from_this();
  run_on_loop([self, event, json = std::move(json)] {
    auto h = self.lock();
    if (!h) return;
    for (const auto& w : h->windows()) static_cast<HostWindow&>(*w).deliver_event(event, json);
  });
}

void GtkHost::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  if (auto w = window(label)) w->emit(event, payload);
}

void GtkHost::send_channel(const std::string& label, uint64_t id, const Json& message) {
  std::string json = bridge::payload_text(message);
  std::weak_ptr<GtkHost> self = weak_from_this();
  run_on_loop([self, label, id, json = std::move(json)] {
    auto h = self.lock();
    if (!h) return;
    if (auto w = h->window(label)) static_cast<HostWindow&>(*w).deliver_channel(id, json);
  });
}

std::shared_ptr<Window> GtkHost::window(const std::string& label) const {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> GtkHost::windows() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& label : order_) {
    auto it = windows_.find(label);
    if (it != windows_.end()) out.push_back(it->second);
  }
  return out;
}

void* GtkHost::automation_view() const {
  auto w = window("main");
  return w ? static_cast<HostWindow&>(*w).view() : nullptr;
}

Result<std::shared_ptr<Window>> GtkHost::create_window(const WindowRecord& record) {
  return call([&]() -> Result<std::shared_ptr<Window>> {
    if (record.label.empty()) return err("a window needs a label");
    if (window(record.label)) return err("a window labelled `" + record.label + "` already exists");
    // Every window shares the web process of the first one, except under
    // automation: there every view is created as automated (a related view
    // cannot be), so that the test driver sees each window.
    WebKitWebView* related = nullptr;
    bool automated = false;
    if (options_.automation) {
      automated = true;
    } else {
      for (const auto& w : windows()) {
        related = static_cast<HostWindow&>(*w).view();
        if (related) break;
      }
    }
    auto w = std::make_shared<HostWindow>(weak_from_this(), record);
    {
      std::lock_guard lk(mu_);
      windows_[record.label] = w;
      order_.push_back(record.label);
    }
    w->build(related, automated);
    return std::shared_ptr<Window>(w);
  });
}

void GtkHost::forget_window(const std::string& label) {
  std::lock_guard lk(mu_);
  windows_.erase(label);
  std::erase(order_, label);
}

void GtkHost::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard lk(mu_);
  invoke_ = std::move(handler);
}

void GtkHost::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lk(mu_);
  window_events_ = std::move(handler);
}

void GtkHost::dispatch_call(const std::string& label, const std::string& json_text,
                            std::function<void(Result<Json>)> answer) {
  auto call = bridge::read_call(json_text);
  if (!call) {
    answer(err(call.error()));
    return;
  }
  InvokeHandler handler;
  {
    std::lock_guard lk(mu_);
    handler = invoke_;
  }
  if (!handler) {
    answer(err("Command " + call->cmd + " not found"));
    return;
  }
  try {
    handler(CallContext{label, std::string(bridge::kOrigin)}, call->cmd, call->args, answer);
  } catch (const std::exception& e) {
    log::error(kLogTarget, "command {} failed: {}", call->cmd, e.what());
    answer(err(std::string("command failed: ") + e.what()));  // ignored when it was answered already
  }
}

void GtkHost::deliver_window_event(Window& window, const WindowEvent& event) {
  WindowEventHandler handler;
  {
    std::lock_guard lk(mu_);
    handler = window_events_;
  }
  if (!handler) return;
  try {
    handler(window, event);
  } catch (const std::exception& e) {
    log::error(kLogTarget, "the window-event handler failed: {}", e.what());
  }
}

Result<void> GtkHost::create_tray(const TrayRecord& record, TrayHandlers handlers) {
  return call([&]() -> Result<void> {
    PELNO_TRY(tray, TrayState::create(record, std::move(handlers)));
    std::lock_guard lk(mu_);
    tray_ = std::move(*tray);
    return {};
  });
}

void GtkHost::exit(int code) {
  // Services and tasks are not stopped first: the process ends here.
  std::fflush(nullptr);
  ::_exit(code);
}

void GtkHost::restart() {
  std::vector<char*> args;
  for (auto& a : options_.argv) args.push_back(a.data());
  if (args.empty()) args.push_back(const_cast<char*>("pelno-desktop"));
  args.push_back(nullptr);
  std::fflush(nullptr);
  const std::string exe = options_.executable.empty() ? std::string("/proc/self/exe") : options_.executable;
  ::execv(exe.c_str(), args.data());
  log::error(kLogTarget, "restart failed: {}", std::strerror(errno));
}

}  // namespace fw::gtk
