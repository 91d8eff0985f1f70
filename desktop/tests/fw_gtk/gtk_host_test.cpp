// The GTK host in a real X session (run through scripts/xvfb-session): the
// loop runs on the main thread, the tests on a thread of their own, so
// every window operation here is marshalled onto the loop.
#include "fw/gtk/gtk_host.hpp"

#include <gtest/gtest.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "fw/gtk/tooltip_hold.hpp"
#include "support/wait.hpp"

namespace fw::gtk {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<GtkHost> g_host;
// How long a page's request for its events waits here: short, so that the
// tests see the quiet spells after it as well.
constexpr std::chrono::milliseconds kPullHold{150};

// A page that reports back through commands: "ready" once loaded, every
// event it gets as "got_event", and on the event "do" it makes the call it
// names and reports the answer as "result".
const char* kPage = R"(<!doctype html><html><body><script>
const post = (cmd, args) => window.webkit.messageHandlers.pelno.postMessage({ cmd, args });
window.__PELNO__ = {
  event(name, json) {
    if (name !== 'do') { post('got_event', { name, json }); return; }
    const call = JSON.parse(json);
    if (call.raw !== undefined) {
      window.webkit.messageHandlers.pelno.postMessage(call.raw)
        .then((v) => post('result', { ok: JSON.parse(v) }), (e) => post('result', { err: String(e.message) }));
    } else if (call.fetch) {
      fetch(call.fetch).then((r) => post('result', { ok: { status: r.status, type: r.headers.get('content-type'),
        by: r.headers.get('x-served-by') } }), (e) => post('result', { err: String(e) }));

    } else if (call.play) {
      // A short WAV clip, started without any input of the user's.
      const n = 800, v = new DataView(new ArrayBuffer(44 + 2 * n));
      const put = (o, s) => [...s].forEach((c, i) => v.setUint8(o + i, c.charCodeAt(0)));
      put(0, 'RIFF'); v.setUint32(4, 36 + 2 * n, true); put(8, 'WAVEfmt '); v.setUint32(16, 16, true);
      v.setUint16(20, 1, true); v.setUint16(22, 1, true); v.setUint32(24, 8000, true); v.setUint32(28, 16000, true);
      v.setUint16(32, 2, true); v.setUint16(34, 16, true); put(36, 'data'); v.setUint32(40, 2 * n, true);
      for (let i = 0; i < n; i++) v.setInt16(44 + 2 * i, 3000 * Math.sin(i / 3), true);
      const clip = new Audio(URL.createObjectURL(new Blob([v.buffer], { type: 'audio/wav' })));
      // Held, as the pages hold theirs: an element no script refers to can
      // be collected before it starts, and its play() then never settles.
      window.__clip = clip;
      clip.play().then(() => post('result', { ok: 'playing' }), (e) => post('result', { err: e.name }));
    } else if (call.clip) {
      const c = window.__clip;
      post('result', { ok: c && { ready: c.readyState, network: c.networkState, paused: c.paused,
        error: c.error && c.error.code, visibility: document.visibilityState, focus: document.hasFocus() } });
    } else if (call.navigate) {
      location.href = call.navigate;
      setTimeout(() => post('result', { ok: location.href }), 300);
    } else {
      post(call.cmd, call.args).then((v) => post('result', { ok: JSON.parse(v) }), (e) => post('result', { err: String(e.message) }));
    }
  },
};
document.addEventListener('mousedown', () => post('got_event', { name: 'mousedown', json: 'null' }));
post('ready', { start: window.__PELNO_START__ ?? null });
</script></body></html>)";

// The same page with a bridge that pulls its events: it asks the host for
// them at load, after each answer that held some and at each ring, one
// request at a time, and hands each batch to window.__PELNO__; every event
// it reports says whether it came in a pulled batch.
std::string pulling_page() {
  const std::string page = kPage;
  const std::string head = "<!doctype html><html><body>";
  return head + R"(<script>
let asking = false, again = false;
function next() {
  if (asking) { again = true; return; }
  asking = true;
  again = false;
  window.webkit.messageHandlers.pelno.postMessage({ cmd: 'plugin:event|next', args: {} }).then((text) => {
    asking = false;
    const batch = JSON.parse(text);
    for (const [kind, target, json] of batch) {
      window.__pulled = true;
      if (kind === 'e') window.__PELNO__.event(target, json);
      window.__pulled = false;
    }
    if (batch.length > 0 || again) next();
  });
}
window.__PELNO_RING__ = next;
next();
</script>)" +
         page.substr(head.size()) + R"(<script>
const scripted = window.__PELNO__;
window.__PELNO__ = {
  event(name, json) {
    if (name === 'do') return scripted.event(name, json);
    post('got_event', { name, json, pulled: window.__pulled === true });
  },
};
</script>)";
}

// A page that draws one marked box and holds back its frames: while held,
// every frame asked for (by the host's wait for painting, see
// HostWindow::await_painting) is reported as "got_event" with the page's
// width, and runs only once the event {release} lets the frames go.
// {hold} holds them again.
const char* kShapedPage = R"(<!doctype html><html><body style="margin:0">
<div id="box" data-shape style="position:absolute;left:20px;top:10px;width:100px;height:50px;background:#fff"></div>
<script>
const post = (cmd, args) => window.webkit.messageHandlers.pelno.postMessage({ cmd, args });
const frame = window.requestAnimationFrame.bind(window);
let held = [];
window.requestAnimationFrame = (cb) => {
  if (!held) return frame(cb);
  held.push(cb);
  post('got_event', { name: 'frame_asked', width: innerWidth });
  return 0;
};
window.__PELNO__ = {
  event(name, json) {
    const a = JSON.parse(json);
    if (a.hold) held = held || [];
    if (a.release) {
      const waiting = held || [];
      held = null;
      waiting.forEach((cb) => frame(cb));
    }
  },
};
post('ready', {});
</script></body></html>)";

struct Call {
  std::string label;
  std::string origin;
  std::string cmd;
  Json args;
};

// Every report of the pages, and what the tests want done with other calls.
class Recorder {
 public:
  void handle(const CallContext& ctx, const std::string& cmd, const Json& args, Answer answer) {
    if (cmd == "ready" || cmd == "got_event" || cmd == "result") {
      {
        std::lock_guard lk(mu_);
        calls_.push_back({ctx.label, ctx.origin, cmd, args});
      }
      cv_.notify_all();
      answer(Json());
      return;
    }
    std::function<void(const CallContext&, const Json&, Answer)> fn;
    {
      std::lock_guard lk(mu_);
      auto it = commands_.find(cmd);
      if (it != commands_.end()) fn = it->second;
    }
    if (fn)
      fn(ctx, args, std::move(answer));
    else
      answer(err("Command " + cmd + " not found"));
  }

  void on(const std::string& cmd, std::function<void(const CallContext&, const Json&, Answer)> fn) {
    std::lock_guard lk(mu_);
    commands_[cmd] = std::move(fn);
  }

  // Takes the first report `cmd` of window `label`. A page's first load
  // (and its first sound, which starts GStreamer) can take long on a busy
  // machine: the wait is a generous one.
  std::optional<Call> take(const std::string& label, const std::string& cmd,
                           std::chrono::milliseconds wait = testsupport::kGenerousWait) {
    std::unique_lock lk(mu_);
    std::optional<Call> out;
    cv_.wait_for(lk, wait, [&] {
      for (auto it = calls_.begin(); it != calls_.end(); ++it) {
        if (it->label == label && it->cmd == cmd) {
          out = *it;
          calls_.erase(it);
          return true;
        }
      }
      return false;
    });
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Call> calls_;
  std::map<std::string, std::function<void(const CallContext&, const Json&, Answer)>> commands_;
};

Recorder g_rec;

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, WindowEvent>> seen;
  bool off_loop = false;
  // Run inside the handler, on the loop, for every event (set by a test).
  std::function<void(Window&, const WindowEvent&)> hook;

  std::optional<WindowEvent> wait(const std::string& label, WindowEventKind kind, std::chrono::milliseconds ms) {
    std::unique_lock lk(mu);
    std::optional<WindowEvent> out;
    cv.wait_for(lk, ms, [&] {
      for (auto it = seen.begin(); it != seen.end(); ++it)
        if (it->first == label && it->second.kind == kind) {
          out = it->second;
          seen.erase(it);
          return true;
        }
      return false;
    });
    return out;
  }
};

Events g_events;

std::shared_ptr<Window> open(const std::string& label, WindowRecord r = {}) {
  r.label = label;
  if (r.page.empty()) r.page = "bridge.html";
  r.title = label;
  if (!r.position) r.position = LogicalPosition{50, 50};
  if (r.inner_size.width == 800) r.inner_size = {240, 120};
  auto w = g_host->create_window(r);
  EXPECT_TRUE(w) << (w ? "" : w.error());
  if (!w) return nullptr;
  EXPECT_TRUE(g_rec.take(label, "ready")) << label << " did not load";
  return *w;
}

// An undecorated 200 x 100 window at `at` for real pointer input, once the
// window manager's first placement of it has come and gone.
std::shared_ptr<Window> open_for_pointer(const std::string& label, LogicalPosition at) {
  WindowRecord r;
  r.position = at;
  r.inner_size = {200, 100};
  r.decorations = false;
  auto w = open(label, r);
  if (w) g_events.wait(label, WindowEventKind::Moved, 200ms);  // settle
  return w;
}

// Whether the X server holds a viewable window of that title: what a real
// pointer can reach, whatever GTK has only asked for so far.
bool viewable(const std::string& title) {
  return std::system(("xdotool search --onlyvisible --name '^" + title + "$' >/dev/null 2>&1").c_str()) == 0;
}

// Makes the page of `label` call `cmd` with `args`; the page's answer.
Json page_calls(const std::string& label, const Json& call) {
  g_host->emit_to(label, "do", call);
  auto r = g_rec.take(label, "result");
  return r ? r->args : Json("no answer");
}

TEST(GtkHost, PageCallsReachTheHandlerWithTheirWindowAndAnswersComeBackIntact) {
  open("bridge-a");
  g_rec.on("echo", [](const CallContext& ctx, const Json& args, Answer answer) {
    answer(Json{{"label", ctx.label}, {"origin", ctx.origin}, {"args", args}});
  });
  const std::string hostile = "q\" b\\ \xE2\x80\xA8 </script> \xE4\xB8\xAD";
  Json r = page_calls("bridge-a", {{"cmd", "echo"}, {"args", {{"text", hostile}}}});
  EXPECT_EQ(r, Json({{"ok", {{"label", "bridge-a"}, {"origin", "pelno://localhost"}, {"args", {{"text", hostile}}}}}}));
}

TEST(GtkHost, EveryCallIsAnsweredExactlyOnce) {
  open("bridge-b");
  g_rec.on("fails", [](const CallContext&, const Json&, Answer answer) { answer(err("保存配置失败: disk")); });
  g_rec.on("drops", [](const CallContext&, const Json&, Answer) {});
  g_rec.on("twice", [](const CallContext&, const Json&, Answer answer) {
    answer(Json(1));
    answer(Json(2));
  });
  g_rec.on("later", [](const CallContext&, const Json&, Answer answer) {
    std::thread([answer] {
      std::this_thread::sleep_for(20ms);
      answer(Json("from a thread"));
    }).detach();
  });
  EXPECT_EQ(page_calls("bridge-b", {{"cmd", "fails"}, {"args", Json::object()}}),
            Json({{"err", "保存配置失败: disk"}}));
  EXPECT_EQ(page_calls("bridge-b", {{"cmd", "drops"}, {"args", Json::object()}}),
            Json({{"err", "the command ended without an answer"}}));
  EXPECT_EQ(page_calls("bridge-b", {{"cmd", "twice"}, {"args", Json::object()}}), Json({{"ok", 1}}));
  EXPECT_EQ(page_calls("bridge-b", {{"cmd", "later"}, {"args", Json::object()}}), Json({{"ok", "from a thread"}}));
  EXPECT_EQ(page_calls("bridge-b", {{"cmd", "unknown"}, {"args", Json::object()}}),
            Json({{"err", "Command unknown not found"}}));
  for (const Json& raw : {Json(42), Json("text"), Json::object(), Json({{"cmd", 7}})}) {
    Json r = page_calls("bridge-b", {{"raw", raw}});
    ASSERT_TRUE(r.contains("err")) << raw.dump() << " -> " << r.dump();
    EXPECT_TRUE(r["err"].get<std::string>().starts_with("invalid command message")) << r.dump();
  }
}

TEST(GtkHost, EventsArriveIntactAndEmitToReachesOneWindowOnly) {
  open("events-a");
  open("events-b");
  const Json payload = {{"title", "He said \"hi\" \\ \xE2\x80\xA8\xE2\x80\xA9 </script><script>x()</script>"},
                        {"n", 3},
                        {"list", {nullptr, true, "\xF0\x9F\x94\x94"}}};
  g_host->emit("new-message", payload);
  for (const char* label : {"events-a", "events-b"}) {
    auto got = g_rec.take(label, "got_event");
    ASSERT_TRUE(got) << label;
    EXPECT_EQ(got->args["name"], "new-message");
    EXPECT_EQ(Json::parse(got->args["json"].get<std::string>()), payload);
  }
  g_host->emit_to("events-b", "only-b", Json("x"));
  auto b = g_rec.take("events-b", "got_event");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->args["name"], "only-b");
  EXPECT_FALSE(g_rec.take("events-a", "got_event", 300ms)) << "emit_to reached another window";
}

TEST(GtkHost, APageThatPullsItsEventsGetsEachInOrderInAnswersAndOthersStillGetScripts) {
  WindowRecord pulling;
  pulling.page = "pulling.html";
  open("pull-a", pulling);
  open("script-b");
  const std::string hostile = "He said \"hi\" \\ \xE2\x80\xA8 </script><script>x()</script> \xF0\x9F\x94\x94";
  constexpr int kEvents = 250;  // more than one answer carries
  for (int i = 0; i < kEvents; ++i) g_host->emit("new-message", {{"n", i}, {"title", hostile}});
  for (const auto& [label, pulled] : {std::pair{"pull-a", true}, std::pair{"script-b", false}}) {
    for (int i = 0; i < kEvents; ++i) {
      auto got = g_rec.take(label, "got_event");
      ASSERT_TRUE(got) << label << " event " << i;
      EXPECT_EQ(got->args["name"], "new-message");
      EXPECT_EQ(Json::parse(got->args["json"].get<std::string>()), Json({{"n", i}, {"title", hostile}})) << label;
      EXPECT_EQ(got->args.value("pulled", false), pulled) << label << " event " << i;
    }
  }
  // Commands are answered while a request for events waits.
  g_rec.on("echo-pull", [](const CallContext&, const Json& args, Answer answer) { answer(args); });
  EXPECT_EQ(page_calls("pull-a", {{"cmd", "echo-pull"}, {"args", {{"k", 1}}}}), Json({{"ok", {{"k", 1}}}}));
  // After a quiet spell longer than a request waits (kPullHold here) no
  // request waits: the host rings, and the events still come pulled, in
  // order, a burst as well as a single one.
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(3 * kPullHold);
    const int n = round == 0 ? 1 : 150;
    for (int i = 0; i < n; ++i) g_host->emit_to("pull-a", "after-rest", Json(i));
    for (int i = 0; i < n; ++i) {
      auto got = g_rec.take("pull-a", "got_event");
      ASSERT_TRUE(got) << "round " << round << " event " << i;
      EXPECT_EQ(got->args["name"], "after-rest");
      EXPECT_EQ(got->args["json"], Json(i).dump());
      EXPECT_TRUE(got->args.value("pulled", false)) << "round " << round << " event " << i;
    }
  }
}

TEST(GtkHost, APageThatPullsItsEventsPlaysSoundOnAnEventWithoutAGestureOfTheUser) {
  // A pulled event runs outside any script of the host's, which WebKit
  // would count as a gesture: the page's own sound must still play.
  WindowRecord r;
  r.page = "pulling.html";
  r.position = LogicalPosition{1000, 400};
  open("pulled-sound", r);
  const Json played = page_calls("pulled-sound", {{"play", true}});
  EXPECT_EQ(played, Json({{"ok", "playing"}}))
      << "the clip then: " << page_calls("pulled-sound", {{"clip", true}}).dump();
}

TEST(GtkHost, StartScriptsRunBeforeThePageInTheirWindowOnly) {
  WindowRecord told;
  told.label = "start-told";
  told.page = "bridge.html";
  told.title = told.label;
  told.inner_size = {240, 120};
  told.start_scripts = {"window.__PELNO_START__ = { mark: 'first' };"};
  WindowRecord plain = told;
  plain.label = plain.title = "start-plain";
  plain.start_scripts.clear();
  auto a = g_host->create_window(told);
  auto b = g_host->create_window(plain);
  ASSERT_TRUE(a && b);
  auto ready_a = g_rec.take("start-told", "ready");
  auto ready_b = g_rec.take("start-plain", "ready");
  ASSERT_TRUE(ready_a && ready_b);
  EXPECT_EQ(ready_a->args, Json::parse(R"({"start": {"mark": "first"}})"));
  EXPECT_EQ(ready_b->args, Json::parse(R"({"start": null})"));
  (void)(*a)->hide();
  (void)(*b)->hide();
}

TEST(GtkHost, NavigationAwayFromOurOriginIsRefused) {
  open("nav");
  Json r = page_calls("nav", {{"navigate", "http://127.0.0.1:9/elsewhere"}});
  EXPECT_EQ(r, Json({{"ok", "pelno://localhost/bridge.html"}}));
}

TEST(GtkHost, ServedFilesCarryTheirContentTypeBesideTheirOwnHeaders) {
  open("served");
  auto served = [](const char* path) {
    Json r = page_calls("served", {{"fetch", path}});
    return r.contains("ok") ? std::tuple(r["ok"]["status"], r["ok"]["type"], r["ok"]["by"])
                            : std::tuple(Json(), r, Json());
  };
  EXPECT_EQ(served("/bridge.html"), std::tuple(Json(200), Json("text/html"), Json("test")));
  EXPECT_EQ(served("/nothing"), std::tuple(Json(404), Json("text/plain"), Json()));
}

// The pages play the speech clips on the program's events, not on a click.
TEST(GtkHost, PagesPlaySoundWithoutAGestureOfTheUser) {
  // Where no window of an earlier test can cover it: WebKit holds back the
  // media of a page it takes for hidden.
  WindowRecord r;
  r.position = LogicalPosition{1000, 620};
  open("sound", r);
  const Json played = page_calls("sound", {{"play", true}});
  EXPECT_EQ(played, Json({{"ok", "playing"}})) << "the clip then: " << page_calls("sound", {{"clip", true}}).dump();
}

TEST(GtkHost, GeometryWritesReadBackAtOnceAndEventsFollowRealChanges) {
  WindowRecord r;
  r.position = LogicalPosition{100, 100};
  r.inner_size = {200, 100};
  r.resizable = false;
  r.decorations = false;
  auto w = open("geo", r);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->set_position(PhysicalPosition{300, 150}));
  auto pos = w->outer_position();
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, (PhysicalPosition{300, 150}));
  auto moved = g_events.wait("geo", WindowEventKind::Moved, testsupport::kGenerousWait);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->position, (PhysicalPosition{300, 150}));
  ASSERT_TRUE(w->set_position(PhysicalPosition{300, 150}));
  EXPECT_FALSE(g_events.wait("geo", WindowEventKind::Moved, 300ms)) << "a move to the same place is no move";

  ASSERT_TRUE(w->set_size(LogicalSize{260, 90}));
  EXPECT_EQ(*w->inner_size(), (PhysicalSize{260, 90}));
  auto resized = g_events.wait("geo", WindowEventKind::Resized, testsupport::kGenerousWait);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->size, (PhysicalSize{260, 90}));
  EXPECT_EQ(*w->outer_size(), (PhysicalSize{260, 90}));
  EXPECT_FALSE(w->set_size(LogicalSize{0, 10}));

  EXPECT_EQ(*w->scale_factor(), 1.0);
  auto mon = w->current_monitor();
  ASSERT_TRUE(mon && *mon);
  EXPECT_EQ((*mon)->position, (PhysicalPosition{0, 0}));
  EXPECT_EQ((*mon)->size, (PhysicalSize{1280, 800}));
  std::lock_guard lk(g_events.mu);
  EXPECT_FALSE(g_events.off_loop) << "a window event was delivered off the loop thread";
}

// A handler that resizes the window from inside its Moved event (as the
// bubble cancel does): the record keeps that size, not the older one the
// same configure carried, and the real resize comes back as an event.
TEST(GtkHost, ASizeWrittenInsideAMovedHandlerIsKeptAndReported) {
  WindowRecord r;
  r.position = LogicalPosition{120, 120};
  r.inner_size = {200, 100};
  r.resizable = false;
  r.decorations = false;
  auto w = open("shrink", r);
  ASSERT_TRUE(w);
  g_events.wait("shrink", WindowEventKind::Resized, 300ms);  // settle
  {
    std::lock_guard lk(g_events.mu);
    g_events.hook = [](Window& win, const WindowEvent& e) {
      if (win.label() == "shrink" && e.kind == WindowEventKind::Moved) (void)win.set_size(LogicalSize{72, 96});
    };
  }
  ASSERT_TRUE(w->set_position(PhysicalPosition{260, 180}));
  ASSERT_TRUE(g_events.wait("shrink", WindowEventKind::Moved, testsupport::kGenerousWait));
  auto resized = g_events.wait("shrink", WindowEventKind::Resized, testsupport::kGenerousWait);
  {
    std::lock_guard lk(g_events.mu);
    g_events.hook = nullptr;
  }
  ASSERT_TRUE(resized) << "the resize made inside the handler never came back as an event";
  EXPECT_EQ(resized->size, (PhysicalSize{72, 96}));
  EXPECT_EQ(*w->outer_size(), (PhysicalSize{72, 96}));
}

// The window manager reads a window's icon from _NET_WM_ICON: width,
// height, then one ARGB value a pixel.
TEST(GtkHost, WindowsCarryTheDefaultIcon) {
  auto w = open("iconwin");
  ASSERT_TRUE(w);
  const std::string want = "= 2, 2, 4294901760, 4278255360, 4278190335, 2164260863";
  std::string seen;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        seen.clear();
        if (FILE* p = popen("xprop -name iconwin -f _NET_WM_ICON 32c ' = $0+' _NET_WM_ICON 2>/dev/null", "r")) {
          char buf[512];
          while (fgets(buf, sizeof buf, p)) seen += buf;
          pclose(p);
        }
        return seen.find(want) != std::string::npos;
      },
      [&] { return seen; }));
}

// The position of the X window titled `title` as the X server has it, as
// "x,y" (empty when there is none).
std::string x_position(const std::string& title) {
  const std::string cmd = "xwininfo -name '" + title + "' 2>/dev/null";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  auto field = [&](const std::string& key) -> std::string {
    auto at = out.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    while (at < out.size() && out[at] == ' ') ++at;
    return out.substr(at, out.find('\n', at) - at);
  };
  const std::string x = field("Absolute upper-left X:"), y = field("Absolute upper-left Y:");
  return x.empty() || y.empty() ? "" : x + "," + y;
}

// Real pointer input (xdotool): a press in the window, then start_dragging,
// then the pointer moves; the window manager moves the window with it.
TEST(GtkHost, StartDraggingMovesTheWindowWithThePointer) {
  auto w = open_for_pointer("drag", LogicalPosition{400, 300});
  ASSERT_TRUE(w);
  // As in the program, the drag is asked for once the page has the press.
  ASSERT_EQ(std::system("xdotool mousemove 450 320 mousedown 1"), 0);
  ASSERT_TRUE(g_rec.take("drag", "got_event")) << "the page did not get the press";
  ASSERT_TRUE(w->start_dragging());
  // The window manager follows the pointer from its grab on, which may come
  // well after the call on a busy machine: a motion before it is lost, so
  // each step is sent again (one pixel aside and back) until the X server
  // has the window where the step puts it.
  std::string seen;
  auto step_to = [&](int x, int y, const std::string& want) {
    return testsupport::wait_until(
        [&] {
          const std::string cmd = "xdotool mousemove " + std::to_string(x + 1) + " " + std::to_string(y) +
                                  " mousemove " + std::to_string(x) + " " + std::to_string(y);
          if (std::system(cmd.c_str()) != 0) return false;
          seen = x_position("drag");
          return seen == want;
        },
        [&] { return seen; });
  };
  ::testing::AssertionResult followed = step_to(480, 340, "430,320");
  if (followed) followed = step_to(510, 360, "460,340");
  ASSERT_EQ(std::system("xdotool mouseup 1"), 0);
  ASSERT_TRUE(followed) << "the window did not follow the pointer";
  // The moves reach the handler (the last one may come after the release).
  std::optional<PhysicalPosition> last;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        while (auto e = g_events.wait("drag", WindowEventKind::Moved, 50ms)) last = e->position;
        return last == PhysicalPosition{460, 340};
      },
      [&] { return last ? std::to_string(last->x) + "," + std::to_string(last->y) : std::string("no move"); }));
  EXPECT_EQ(*w->outer_position(), (PhysicalPosition{460, 340}));
}

// A click that has let go before the page's drag call arrives moves
// nothing, and the window does not follow the pointer afterwards.
TEST(GtkHost, StartDraggingAfterTheButtonIsUpLeavesTheWindowInPlace) {
  auto w = open_for_pointer("click", LogicalPosition{420, 420});
  ASSERT_TRUE(w);
  ASSERT_EQ(std::system("xdotool mousemove 470 440 click 1"), 0);
  ASSERT_TRUE(w->start_dragging());
  ASSERT_EQ(std::system("xdotool mousemove 520 480; sleep 0.1; xdotool mousemove 600 520"), 0);
  EXPECT_FALSE(g_events.wait("click", WindowEventKind::Moved, 500ms)) << "the window followed the pointer";
  EXPECT_EQ(*w->outer_position(), (PhysicalPosition{420, 420}));
}

// A file dragged from another window (a plain GTK drag source offering
// text/uri-list) onto a window reaches its page as the drag events, with
// local paths and window-relative positions.
TEST(GtkHost, NativeFileDropsBecomeDragEventsOfThatWindow) {
  WindowRecord r;
  r.position = LogicalPosition{600, 200};
  r.inner_size = {300, 200};
  r.decorations = false;
  ASSERT_TRUE(open("drop", r));
  open("other");
  GtkWidget* source = g_host->call([] {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "drag-source");
    gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(win), 100, 100);
    gtk_window_move(GTK_WINDOW(win), 100, 600);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(win), box);
    GtkTargetEntry uri{const_cast<char*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &uri, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint) {
                       const char* list = "file:///tmp/a%20b.txt\r\nfile:///tmp/%E4%B8%AD.png\r\n";
                       gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                              reinterpret_cast<const guchar*>(list), static_cast<gint>(strlen(list)));
                     }),
                     nullptr);
    gtk_widget_show_all(win);
    return win;
  });
  ASSERT_TRUE(testsupport::wait_until([] { return viewable("drag-source"); }));
  ASSERT_EQ(std::system(
                "xdotool mousemove 150 650 mousedown 1; sleep 0.1;"
                "for p in '170 640' '300 500' '500 350' '650 260' '660 270'; do xdotool mousemove $p; sleep 0.1; done;"
                "xdotool mouseup 1"),
            0);
  std::vector<std::pair<std::string, Json>> got;
  while (auto e = g_rec.take("drop", "got_event", 1500ms))
    got.emplace_back(e->args["name"], Json::parse(e->args["json"].get<std::string>()));
  g_host->call([source] {
    gtk_widget_destroy(source);
    return 0;
  });
  ASSERT_GE(got.size(), 2u);
  const std::vector<std::string> paths = {"/tmp/a b.txt", "/tmp/\xE4\xB8\xAD.png"};
  EXPECT_EQ(got.front().first, "pelno://drag-enter");
  EXPECT_EQ(got.front().second["paths"], Json(paths));
  EXPECT_EQ(got.back().first, "pelno://drag-drop");
  EXPECT_EQ(got.back().second["paths"], Json(paths));
  EXPECT_EQ(got.back().second["position"], Json({{"x", 60}, {"y", 70}}));
  for (size_t i = 1; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].first, "pelno://drag-over");
  EXPECT_FALSE(g_rec.take("other", "got_event", 100ms)) << "the drop reached another window";
}

// Click-through: with cursor events ignored a real click at the window
// does not reach its page; turned off, the page gets clicks again; and the
// setting holds when the window is realized anew.
// The extents of the X bounding shape of the window titled `title`
// ({x, y, w, h}); all zero when the shape is empty.
std::array<int, 4> shape_extents(const std::string& title) {
  return g_host->call([&] {
    std::array<int, 4> out{-1, -1, -1, -1};
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      GtkWidget* t = GTK_WIDGET(l->data);
      GdkWindow* gw = gtk_widget_get_window(t);
      if (!gw || title != gtk_window_get_title(GTK_WINDOW(t))) continue;
      int n = 0, order = 0;
      XRectangle* r = XShapeGetRectangles(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), ShapeBounding, &n, &order);
      int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      for (int i = 0; i < n; i++) {
        x0 = i ? std::min<int>(x0, r[i].x) : r[i].x;
        y0 = i ? std::min<int>(y0, r[i].y) : r[i].y;
        x1 = std::max(x1, r[i].x + r[i].width);
        y1 = std::max(y1, r[i].y + r[i].height);
      }
      if (r) XFree(r);
      out = {x0, y0, x1 - x0, y1 - y0};
    }
    g_list_free(all);
    return out;
  });
}

// Without a compositor the screen shows a window's clear pixels black, and
// WebKit has nothing to show before the page has drawn: the window's shape
// takes in what the page marks only once it has drawn it, at its first
// showing and after a resize alike.
TEST(GtkHostNoCompositor, AShapedWindowShowsOnlyWhatItsPageHasDrawn) {
  if (g_host->call([] { return gdk_screen_is_composited(gdk_screen_get_default()); }))
    GTEST_SKIP() << "the screen is composited: windows are not shaped";
  WindowRecord r;
  r.page = "shaped.html";
  r.position = LogicalPosition{100, 100};
  r.inner_size = {200, 100};
  r.decorations = false;
  r.transparent = true;
  auto w = open("shaped", r);
  ASSERT_TRUE(w);
  const std::array<int, 4> box{20, 10, 100, 50};
  const std::array<int, 4> empty{0, 0, 0, 0};

  // The page is measured and the host waits for its frames: nothing shows.
  ASSERT_TRUE(g_rec.take("shaped", "got_event")) << "the host did not wait for the page to draw";
  EXPECT_EQ(shape_extents("shaped"), empty) << "the window shows before its page has drawn";
  g_host->emit_to("shaped", "do", Json{{"release", true}});
  EXPECT_TRUE(testsupport::wait_until([&] { return shape_extents("shaped") == box; })) << "the drawn box does not show";

  // A new size: nothing shows until the page has drawn at that size.
  g_host->emit_to("shaped", "do", Json{{"hold", true}});
  ASSERT_TRUE(w->set_size(LogicalSize{300, 120}));
  std::optional<Call> asked;
  while ((asked = g_rec.take("shaped", "got_event")) && asked->args.value("width", 0) != 300) {
  }
  ASSERT_TRUE(asked) << "the host did not wait for the page to draw at its new size";
  EXPECT_EQ(shape_extents("shaped"), empty) << "the window shows before its page has drawn at its new size";
  g_host->emit_to("shaped", "do", Json{{"release", true}});
  EXPECT_TRUE(testsupport::wait_until([&] { return shape_extents("shaped") == box; }))
      << "the box drawn at the new size does not show";
  EXPECT_TRUE(w->hide());
}

TEST(GtkHost, IgnoredCursorEventsLetClicksThroughAcrossARealize) {
  // A window beneath, which takes the clicks that go through.
  WindowRecord below;
  below.position = LogicalPosition{680, 480};
  below.inner_size = {240, 140};
  ASSERT_TRUE(open("beneath", below));
  WindowRecord r;
  r.position = LogicalPosition{700, 500};
  r.inner_size = {200, 100};
  r.decorations = false;
  r.always_on_top = true;
  auto w = open("through", r);
  ASSERT_TRUE(w);
  auto click = [] { return std::system("xdotool mousemove 760 540 click 1"); };
  auto went_through = [] {
    return g_rec.take("beneath", "got_event", 2s) && !g_rec.take("through", "got_event", 300ms);
  };
  ASSERT_EQ(click(), 0);
  EXPECT_TRUE(g_rec.take("through", "got_event", 2s)) << "a plain window takes the click";
  ASSERT_TRUE(w->set_ignore_cursor_events(true));
  ASSERT_EQ(click(), 0);
  EXPECT_TRUE(went_through()) << "the click did not reach the window beneath";
  ASSERT_TRUE(w->set_ignore_cursor_events(false));
  ASSERT_EQ(click(), 0);
  EXPECT_TRUE(g_rec.take("through", "got_event", 2s)) << "the window takes clicks again";

  // A new map (the window manager takes the window on again) and a realize.
  ASSERT_TRUE(w->set_ignore_cursor_events(true));
  ASSERT_TRUE(w->hide());
  ASSERT_TRUE(w->show());
  ASSERT_TRUE(testsupport::wait_until([] { return viewable("through"); }));
  ASSERT_EQ(click(), 0);
  EXPECT_TRUE(went_through()) << "the click did not reach the window beneath after a new map";
  g_host->call([] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      GtkWidget* t = GTK_WIDGET(l->data);
      if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(t)), "through") != 0) continue;
      gtk_widget_hide(t);
      gtk_widget_unrealize(t);
      gtk_widget_show(t);
    }
    g_list_free(all);
    // The server has then taken the old window down and the new one up.
    gdk_display_sync(gdk_display_get_default());
    return 0;
  });
  ASSERT_TRUE(testsupport::wait_until([] { return viewable("through"); }));
  ASSERT_EQ(click(), 0);
  EXPECT_TRUE(went_through()) << "the click did not reach the window beneath after a realize";
}

TEST(GtkHost, ShowHideFocusAndClickThroughKeepTheWindowUsable) {
  auto w = open("flags");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->hide());
  EXPECT_FALSE(*w->is_visible());
  ASSERT_TRUE(w->set_ignore_cursor_events(true));
  ASSERT_TRUE(w->show());
  EXPECT_TRUE(*w->is_visible());
  ASSERT_TRUE(w->set_focus());
  ASSERT_TRUE(w->set_always_on_top(true));
  ASSERT_TRUE(w->set_skip_taskbar(true));
  ASSERT_TRUE(w->set_ignore_cursor_events(false));
  EXPECT_FALSE(*w->is_minimized());
  EXPECT_TRUE(g_host->window("flags"));
  EXPECT_FALSE(g_host->window("nobody"));
  EXPECT_FALSE(g_host->create_window(WindowRecord{.label = "flags"})) << "labels are unique";
}

// A press hides tooltips until the pointer moves: a tooltip that arrives
// after the press (as WebKit's does, from its web process) is not shown, nor
// one asked for after a resize (hold_at_pointer) while the pointer stays.
TEST(GtkHost, TooltipsWaitAfterAPressUntilThePointerMoves) {
  struct Seen {
    int asked = 0;  // queries that reached the widget's own answer
  };
  const std::vector<std::string> steps = g_host->call([] {
    std::vector<std::string> out;
    GtkWidget* win = gtk_window_new(GTK_WINDOW_POPUP);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(win), box);
    gtk_widget_set_size_request(box, 40, 20);
    gtk_widget_show_all(win);
    TooltipHold hold;
    hold.attach(box);
    Seen seen;
    // Stands for the view's own answer (WebKit's): it runs after the hold's.
    g_signal_connect(box, "query-tooltip",
                     G_CALLBACK(+[](GtkWidget* w, gint, gint, gboolean, GtkTooltip*, Seen* s) -> gboolean {
                       ++s->asked;
                       g_signal_stop_emission_by_name(w, "query-tooltip");
                       return FALSE;
                     }),
                     &seen);
    auto shown = [&](const char* step) {
      const int before = seen.asked;
      gboolean ignored = FALSE;
      g_signal_emit_by_name(box, "query-tooltip", 5, 5, FALSE, nullptr, &ignored);
      out.push_back(std::string(step) + (seen.asked > before ? ": asked" : ": held"));
    };
    auto send = [&](GdkEventType type, double x_root, double y_root) {
      GdkEvent* e = gdk_event_new(type);
      GdkWindow* gw = gtk_widget_get_window(box);
      if (type == GDK_BUTTON_PRESS) {
        e->button.window = GDK_WINDOW(g_object_ref(gw));
        e->button.button = 1;
        e->button.x_root = x_root;
        e->button.y_root = y_root;
      } else {
        e->motion.window = GDK_WINDOW(g_object_ref(gw));
        e->motion.x_root = x_root;
        e->motion.y_root = y_root;
      }
      gtk_widget_event(box, e);
      gdk_event_free(e);
    };
    shown("before");
    send(GDK_BUTTON_PRESS, 100, 50);
    shown("pressed");
    send(GDK_MOTION_NOTIFY, 100, 50);
    shown("motion in place");
    send(GDK_MOTION_NOTIFY, 101, 50);
    shown("moved");
    hold.hold_at_pointer();
    shown("resized");
    hold.detach();
    gtk_widget_destroy(win);
    return out;
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"before: asked", "pressed: held", "motion in place: held", "moved: asked",
                                             "resized: held"}));
}

}  // namespace
}  // namespace fw::gtk

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  using namespace fw;
  gtk::GtkHostOptions options;
  options.pages = [](const std::string& path) -> PageResponse {
    if (path == "/bridge.html") return {200, "text/html", fw::gtk::kPage, {{"X-Served-By", "test"}}};
    if (path == "/pulling.html") return {200, "text/html", fw::gtk::pulling_page(), {}};
    if (path == "/shaped.html") return {200, "text/html", fw::gtk::kShapedPage, {}};
    return {404, "text/plain", "not found", {}};
  };
  // A 2 x 2 default icon: red, green, blue, half-transparent white.
  options.default_icon_rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
  options.default_icon_width = options.default_icon_height = 2;
  options.pull_hold = fw::gtk::kPullHold;
  // A shape is never set before its page has drawn, however long that takes.
  options.shape_paint_wait = std::chrono::minutes(10);
  auto host = gtk::GtkHost::create(options);
  if (!host) {
    std::fprintf(stderr, "test_gtk: %s\n", host.error().c_str());
    return 1;
  }
  fw::gtk::g_host = *host;
  (*host)->set_invoke_handler([](const CallContext& ctx, const std::string& cmd, const Json& args, Answer answer) {
    fw::gtk::g_rec.handle(ctx, cmd, args, std::move(answer));
  });
  (*host)->set_window_event_handler([](fw::Window& w, const WindowEvent& e) {
    std::lock_guard lk(fw::gtk::g_events.mu);
    if (!fw::gtk::g_host->on_loop_thread()) fw::gtk::g_events.off_loop = true;
    fw::gtk::g_events.seen.emplace_back(w.label(), e);
    fw::gtk::g_events.cv.notify_all();
    if (fw::gtk::g_events.hook) fw::gtk::g_events.hook(w, e);
  });
  int rc = 1;
  (*host)->run([&] {
    std::thread([&] {
      rc = RUN_ALL_TESTS();
      std::fflush(nullptr);
      ::_exit(rc);  // GTK and WebKit keep their caches to the end of the process
    }).detach();
  });
  return rc;
}
