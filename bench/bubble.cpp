// A phone's message on its way to the screen, in the real program on an X
// display (consent given, no speech):
//   - from the post to the bubble's own picture on the screen (the first
//     pixels of the bubble window; a picture of the previous notice seen
//     first is counted as stale), and to the message in the main page's
//     list (the bar's preview text changes on the screen); median and p95;
//   - memory growth per 1,000 messages with their bubbles, the program's
//     own process and the web process apart;
//   - the same posts to a reference (bench/bubble/bare.cpp): a bare
//     WebKitGTK bar and bubble fed each message as one script, the bubble
//     window shown beside the bar; ratios are our time over the
//     reference's (higher = slower).
//
//   bench_bubble [MESSAGES] [FLOOD]      (defaults 30 and 2000)
//
// And what a long day of messages leaves in the web process (PSS, the
// process's own share of what it holds): after a warm-up of WARM messages
// and a rest, MORE messages posted back to back and the same rest again;
// for ordinary messages, for messages a keyword filter drops, and for
// 4 KB messages. Beside it the same figures of a bare WebKit page with the
// same limits (50 rows, 5 waiting notices) fed each message's event
// script the way the program hands events to its pages. Then the same for
// ordinary messages posted at a person's pace, one every 10 ms and one
// every 100 ms (where each message is answered to the page on its own,
// not in batches of up to 100), RUNS times each:
//
//   bench_bubble memory [WARM] [MORE] [REST_S] [RUNS]   (defaults 1000, 6000, 30, 1)
//   bench_bubble paced PACE_MS [WARM] [MORE] [REST_S] [RUNS]   (the paced runs alone)
//
// PELNO_BENCH_PROGRAM=<file> runs that build of the program instead of the
// one beside this benchmark (an earlier build, for a before and after).
//
// Needs an X display; without DISPLAY it runs itself inside
// scripts/xvfb-session (display $PELNO_DISPLAY, default: a free one).
#include "fw/json.hpp"
#include "fw/page_bridge.hpp"
#include "launch/harness.hpp"

using namespace bench;

namespace {

const std::string kBubbleTitle = "Pelno 通知";

// The pixels of `r` that differ from the root colour `bg`, as a share.
double painted_share(const std::vector<uint32_t>& px, uint32_t bg) {
  if (px.empty()) return 0;
  size_t n = 0;
  for (uint32_t p : px) n += p != bg;
  return static_cast<double>(n) / static_cast<double>(px.size());
}

double mib_rss(int pid) { return memory_of({pid}).rss_mib; }

// The web processes below the program (the WebKit page processes).
std::vector<int> web_processes(int root) {
  std::vector<int> out;
  for (int pid : process_tree(root))
    if (command_of(pid).find("WebKitWebProces") != std::string::npos) out.push_back(pid);
  return out;
}

// ---- memory over a day of messages ----

enum class Kind { Ordinary, Filtered, Long };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Ordinary: return "ordinary messages";
    case Kind::Filtered: return "messages the keyword filter drops";
    case Kind::Long: return "4 KB messages";
  }
  return "";
}

// The title and text of message `i`: short ones like a chat's, or about
// 4 KB of mixed Chinese and Latin text; each differs from the others.
std::pair<std::string, std::string> message_of(Kind k, int i) {
  std::string title = "联系人 " + std::to_string(i % 97);
  std::string text = "第 " + std::to_string(i) + " 条消息 " + std::string(static_cast<size_t>(i % 7 + 1), 'x');
  if (k == Kind::Long) {
    const std::string piece = " 今天下午三点开会 meeting at three";
    while (text.size() + piece.size() <= 4096) text += piece;
  }
  return {title, text};
}

// The PSS of the web processes below `root`, and the part of it that is
// their anonymous memory (the heaps, where what a page keeps lies; the rest
// is mapped files, whose share moves as other processes map or let go of
// the same libraries and fonts).
struct WebMemory {
  double pss = 0, anon = 0;
};

WebMemory web_memory(int root) {
  WebMemory m;
  for (int w : web_processes(root)) {
    std::ifstream in("/proc/" + std::to_string(w) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string key;
      long kb = 0;
      if (!(fields >> key >> kb)) continue;
      if (key == "Pss:") m.pss += kb / 1024.0;
      if (key == "Pss_Anon:") m.anon += kb / 1024.0;
    }
  }
  return m;
}

struct Growth {
  WebMemory before, after;
  int sent = 0;
};

void print_growth(const char* who, Kind k, const Growth& g, int rest_s, int pace_ms = 0) {
  const double per = g.sent > 0 ? 1000.0 / g.sent : 0;
  const double pss = g.after.pss - g.before.pss, anon = g.after.anon - g.before.anon;
  char how[48] = "back to back";
  if (pace_ms > 0) std::snprintf(how, sizeof how, "one every %d ms", pace_ms);
  std::printf(
      "  %-9s %-34s %d more, %s, %d s at rest: web PSS %6.1f -> %6.1f MiB, %+5.1f (%+.2f per 1,000); "
      "its anonymous part %6.1f -> %6.1f, %+5.1f (%+.2f per 1,000)\n",
      who, kind_name(k), g.sent, how, rest_s, g.before.pss, g.after.pss, pss, pss * per, g.before.anon, g.after.anon,
      anon, anon * per);
  std::fflush(stdout);
}

// Runs `send(i)` for i in [from, from + n): back to back, or each at its
// own instant `pace` apart (a late one goes at once; the rest keep their
// instants).
template <class F>
int paced(int from, int n, std::chrono::milliseconds pace, F send) {
  int done = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (pace.count() > 0) std::this_thread::sleep_until(t0 + pace * i);
    done += send(from + i) ? 1 : 0;
  }
  return done;
}

// The program with its own settings file (the harness's launch, with the
// keyword filter set as asked).
Program launch_program(const fs::path& bin, const std::string& tag, bool filter) {
  Program p;
  p.root = fs::temp_directory_path() / ("pelno-bench-" + tag + "-" + std::to_string(getpid()));
  fs::remove_all(p.root);
  fs::path data = p.root / "data" / "com.pelno.desktop";
  fs::create_directories(data);
  fs::create_directories(p.root / "tmp");
  p.port = free_tcp_port();
  std::ofstream(data / "config.json") << "{\"local_port\": " << p.port << ", \"file_port\": " << p.port
                                      << ", \"pair_code\": \"" << p.pair_code << "\", \"auto_play\": false, "
                                      << "\"keywords\": \"没有这个词\", \"keywords_enabled\": "
                                      << (filter ? "true" : "false") << "}";
  std::ofstream(data / "legal.json") << "{\"accepted\": true}";
  std::vector<std::string> env = {"XDG_DATA_HOME=" + (p.root / "data").string(),
                                  "XDG_CONFIG_HOME=" + (p.root / "config").string(),
                                  "TMPDIR=" + (p.root / "tmp").string()};
  p.log = p.root / "tmp" / ("pelno-" + std::to_string(getuid())) / "pelno_desktop.log";
  p.pid = start({bin.string()}, env, -1);
  return p;
}

std::optional<Growth> program_growth(const fs::path& bin, Kind k, int warm, int more, int rest_s,
                                     std::chrono::milliseconds pace) {
  Program p;
  // The free port drawn for the program may be taken by another process
  // before the program binds it: then a new one is drawn.
  for (int attempt = 0;; ++attempt) {
    p = launch_program(bin, "memory", k == Kind::Filtered);
    bool listening = false;
    wait_until(
        [&] {
          listening = p.logged("本地接收服务已启动");
          return listening || p.logged("本地接收服务启动失败");
        },
        std::chrono::seconds(30));
    if (listening && wait_until([&] { return p.logged("window main loaded"); }, std::chrono::seconds(30))) break;
    p.end();
    if (attempt == 2) {
      std::fprintf(stderr, "bench_bubble: the program did not start listening and load its main page\n");
      return std::nullopt;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto post = [&](int from, int n) {
    return paced(from, n, pace, [&](int i) {
      auto [title, text] = message_of(k, i);
      return p.post(title, text, "day-" + std::to_string(i));
    });
  };
  Growth g;
  post(0, warm);
  std::this_thread::sleep_for(std::chrono::seconds(rest_s));
  g.before = web_memory(p.pid);
  g.sent = post(warm, more);
  std::this_thread::sleep_for(std::chrono::seconds(rest_s));
  g.after = web_memory(p.pid);
  int status = 0;
  if (waitpid(p.pid, &status, WNOHANG) == p.pid || web_processes(p.pid).empty()) {
    std::fprintf(stderr, "bench_bubble: the program or its web process ended during the run (status %d); its log:\n",
                 status);
    std::ifstream in(p.log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s\n", all.substr(all.size() > 4000 ? all.size() - 4000 : 0).c_str());
    p.pid = -1;
    p.end();
    return std::nullopt;
  }
  p.end();
  return g;
}

// The bare page: a host of its own that evaluates each line it reads.
struct Reference {
  int pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;

  static std::optional<Reference> start(const fs::path& bin) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return std::nullopt;
    Reference r;
    r.pid = fork();
    if (r.pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    r.to = fdopen(in[1], "w");
    r.from = fdopen(out[0], "r");
    return r;
  }

  bool read_line(const std::string& want) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, from))
      if (std::string(buf).rfind(want, 0) == 0) return true;
    return false;
  }

  void feed(const std::string& script, bool flush = false) {
    std::fputs(script.c_str(), to);
    std::fputc('\n', to);
    if (flush) std::fflush(to);
  }

  // Waits until the host has read every script written so far.
  bool drained() {
    feed("count");
    std::fflush(to);
    return read_line("fed ");
  }

  void end() {
    if (to) std::fclose(to);
    if (from) std::fclose(from);
    if (pid > 0) end_tree(pid);
  }
};

std::optional<Growth> reference_growth(const fs::path& bin, Kind k, int warm, int more, int rest_s,
                                       std::chrono::milliseconds pace) {
  auto r = Reference::start(bin);
  if (!r || !r->read_line("loaded")) {
    std::fprintf(stderr, "bench_bubble: the reference page did not load\n");
    if (r) r->end();
    return std::nullopt;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto feed = [&](int from, int n) {
    paced(from, n, pace, [&](int i) {
      auto [title, text] = message_of(k, i);
      // The program's own event: the record its intake makes of a message.
      fw::Json payload;
      payload["id"] = "day-" + std::to_string(i);
      payload["title"] = title;
      payload["message"] = text;
      payload["time"] = now;
      payload["package"] = "com.example.chat";
      r->feed(fw::bridge::event_script("new-message", payload), pace.count() > 0);
      return true;
    });
    r->drained();
    return n;
  };
  Growth g;
  feed(0, warm);
  std::this_thread::sleep_for(std::chrono::seconds(rest_s));
  g.before = web_memory(r->pid);
  g.sent = feed(warm, more);
  std::this_thread::sleep_for(std::chrono::seconds(rest_s));
  g.after = web_memory(r->pid);
  r->end();
  return g;
}

// The growth of the program's web process (anonymous part) over the paced
// runs at `pace_ms`, RUNS times, beside the reference's, with min / median
// / max.
void paced_runs(const fs::path& bin, const fs::path& reference, int pace_ms, int warm, int more, int rest_s, int runs) {
  const std::chrono::milliseconds pace(pace_ms);
  std::vector<double> ours, theirs;
  for (int run = 0; run < runs; ++run) {
    if (auto g = program_growth(bin, Kind::Ordinary, warm, more, rest_s, pace)) {
      print_growth("program", Kind::Ordinary, *g, rest_s, pace_ms);
      ours.push_back(g->after.anon - g->before.anon);
    }
    if (!fs::exists(reference)) continue;
    if (auto g = reference_growth(reference, Kind::Ordinary, warm, more, rest_s, pace)) {
      print_growth("reference", Kind::Ordinary, *g, rest_s, pace_ms);
      theirs.push_back(g->after.anon - g->before.anon);
    }
  }
  auto span = [](std::vector<double> v) {
    if (v.empty()) return std::string("n/a");
    char buf[64];
    std::snprintf(buf, sizeof buf, "%+.1f / %+.1f / %+.1f", *std::min_element(v.begin(), v.end()), median(v),
                  *std::max_element(v.begin(), v.end()));
    return std::string(buf);
  };
  std::printf(
      "  one every %d ms, %d runs: web anonymous memory after %d more and %d s at rest, min / median / max: "
      "program %s MiB (goal at most +6 per 6,000), reference %s MiB\n",
      pace_ms, runs, more, rest_s, span(ours).c_str(), span(theirs).c_str());
  std::fflush(stdout);
}

int memory_bench(const fs::path& bin, int argc, char** argv) {
  const bool paced_only = std::string(argv[1]) == "paced";
  const int shift = paced_only ? 1 : 0;
  const int pace_ms = paced_only && argc > 2 ? std::max(1, std::atoi(argv[2])) : 0;
  const int warm = argc > 2 + shift ? std::max(0, std::atoi(argv[2 + shift])) : 1000;
  const int more = argc > 3 + shift ? std::max(1, std::atoi(argv[3 + shift])) : 6000;
  const int rest_s = argc > 4 + shift ? std::max(0, std::atoi(argv[4 + shift])) : 30;
  const int runs = argc > 5 + shift ? std::max(1, std::atoi(argv[5 + shift])) : 1;
  const fs::path reference = fs::path(PELNO_BINARY_DIR) / "bench" / "bubble_reference";
  std::printf("web process memory: %d messages to warm up, then %d more, %d s at rest after each:\n", warm, more,
              rest_s);
  std::fflush(stdout);
  if (paced_only) {
    paced_runs(bin, reference, pace_ms, warm, more, rest_s, runs);
    return 0;
  }
  const std::chrono::milliseconds back_to_back{0};
  for (Kind k : {Kind::Ordinary, Kind::Filtered, Kind::Long}) {
    if (auto g = program_growth(bin, k, warm, more, rest_s, back_to_back)) print_growth("program", k, *g, rest_s);
    if (k == Kind::Filtered) continue;  // the bare page has no filter
    if (!fs::exists(reference)) continue;
    if (auto g = reference_growth(reference, k, warm, more, rest_s, back_to_back))
      print_growth("reference", k, *g, rest_s);
  }
  for (int pace_ms_each : {10, 100}) paced_runs(bin, reference, pace_ms_each, warm, more, rest_s, runs);
  return 0;
}

struct Latencies {
  std::vector<double> to_bubble, to_list;
  int stale = 0, missed = 0;
};

// Posts `count` messages to `poster`'s port one at a time, each once the
// bubble window (titled `bubble_title`, of process `pid`) of the last has
// gone, and times each to the bubble's own picture and to the change of
// the `preview` strip.
Latencies one_at_a_time(ScreenView& screen, const Program& poster, int pid, const std::string& bubble_title,
                        Rect preview, uint32_t bg, int count) {
  Latencies l;
  std::vector<uint32_t> previous_bubble;
  for (int i = 0; i < count; ++i) {
    // The bubble of the last message has gone.
    wait_until([&] { return !screen.window_of(pid, bubble_title); }, std::chrono::seconds(10),
               std::chrono::milliseconds(20));
    // The shell tells the bubble page of the hiding 200 ms after it hid the
    // window; a notice posted before that would be taken down by it.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const auto bar_before = screen.grab(preview);
    const std::string text =
        "第 " + std::to_string(i + 1) + " 条消息 " + std::string(static_cast<size_t>(i % 7 + 1), 'x');
    auto t0 = Clock::now();
    if (!poster.post("联系人 " + std::to_string(i + 1), text, "bubble-" + std::to_string(i))) {
      ++l.missed;
      continue;
    }
    std::optional<double> bubble_at, list_at;
    std::vector<uint32_t> last_bubble;
    wait_until(
        [&] {
          // A new preview line changes a few hundred pixels of the strip.
          if (!list_at && same_share(screen.grab(preview), bar_before) < 0.999) list_at = ms_since(t0);
          if (auto r = screen.window_of(pid, bubble_title)) {
            auto px = screen.grab(*r);
            if (painted_share(px, bg) > 0.02) {
              if (!bubble_at) {
                if (!previous_bubble.empty() && same_share(px, previous_bubble) == 1.0) {
                  // The old notice came first: a window shown again shows
                  // its last picture, pixel for pixel, until it is painted
                  // anew (two notices' pictures differ only in their text).
                  ++l.stale;
                  bubble_at = -1;
                } else {
                  bubble_at = ms_since(t0);
                }
              }
              last_bubble = std::move(px);
            }
          }
          return bubble_at && list_at && ms_since(t0) > 1000;  // a second in: the slide-in is over
        },
        std::chrono::seconds(10), std::chrono::milliseconds(1));
    if (bubble_at && *bubble_at >= 0) l.to_bubble.push_back(*bubble_at);
    if (list_at) l.to_list.push_back(*list_at);
    if (!bubble_at || !list_at) ++l.missed;
    if (!last_bubble.empty()) previous_bubble = std::move(last_bubble);
  }
  return l;
}

// The bar's preview line: right of the ball and its badge, left of the
// button column.
Rect preview_of(Rect bar) { return {bar.x + 80, bar.y, std::max(1, bar.w - 120), bar.h}; }

// The reference: the bare host (built beside this benchmark) fed the same
// posts; its figures, or none when it could not be started.
std::optional<Latencies> reference(ScreenView& screen, uint32_t bg, int count) {
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path() / "bubble_bare";
  if (!fs::exists(bin)) return std::nullopt;
  int pipefd[2];
  if (pipe(pipefd) != 0) return std::nullopt;
  fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
  Program bare;
  bare.port = free_tcp_port();
  bare.pid = start({bin.string(), std::to_string(bare.port)}, {}, pipefd[1]);
  close(pipefd[1]);
  std::string got;
  const bool up = wait_until(
      [&] {
        char buf[64];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        return got.find("listening") != std::string::npos;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(20));
  close(pipefd[0]);
  std::optional<Latencies> out;
  if (up) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (auto bar = screen.window_of(bare.pid, "bare bar"))
      out = one_at_a_time(screen, bare, bare.pid, "bare bubble", preview_of(*bar), bg, count);
  }
  end_tree(bare.pid);
  return out;
}

double ratio(double ours, double ref) { return ref > 0 ? ours / ref : 0; }

}  // namespace

int main(int argc, char** argv) {
  ensure_display(argc, argv, PELNO_SOURCE_DIR);
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int flood = argc > 2 ? std::max(0, std::atoi(argv[2])) : 2000;
  const char* other = std::getenv("PELNO_BENCH_PROGRAM");
  fs::path bin = other && *other ? fs::path(other) : fs::path(PELNO_BINARY_DIR) / "pelno-desktop";
  if (!fs::exists(bin)) {
    std::fprintf(stderr, "bench_bubble: needs %s (GTK build)\n", bin.c_str());
    return 1;
  }
  if (argc > 1 && (std::string(argv[1]) == "memory" || std::string(argv[1]) == "paced"))
    return memory_bench(bin, argc, argv);
  ScreenView screen;
  Program p = Program::launch(bin, "bubble");
  if (!wait_until([&] { return p.logged("window main loaded"); }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "bench_bubble: the program did not load its main page\n");
    p.end();
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto main_rect = screen.window_of(p.pid, kBubbleTitle, true);
  if (!main_rect) {
    std::fprintf(stderr, "bench_bubble: no main window on the screen\n");
    p.end();
    return 1;
  }
  const uint32_t bg = screen.grab({0, 0, 1, 1}).at(0);
  const Latencies l = one_at_a_time(screen, p, p.pid, kBubbleTitle, preview_of(*main_rect), bg, count);
  std::printf("%d messages, one at a time, each after the last bubble had gone:\n", count);
  std::printf("  post to the bubble's own picture on screen: median %.0f ms, p95 %.0f ms\n", median(l.to_bubble),
              percentile(l.to_bubble, 0.95));
  std::printf("  post to the message in the bar's preview:   median %.0f ms, p95 %.0f ms\n", median(l.to_list),
              percentile(l.to_list, 0.95));
  std::printf("  bubbles that showed the previous notice first: %d; bubble or preview not seen within 10 s: %d\n",
              l.stale, l.missed);
  std::fflush(stdout);

  if (flood > 0) {
    auto webs = web_processes(p.pid);
    const double own0 = mib_rss(p.pid);
    double web0 = 0;
    for (int w : webs) web0 += mib_rss(w);
    int sent = 0;
    for (int i = 0; i < flood; ++i)
      sent += p.post("批量", "第 " + std::to_string(i) + " 条批量消息", "flood-" + std::to_string(i));
    // Let the last bubbles and the list catch up.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const double own1 = mib_rss(p.pid);
    double web1 = 0;
    for (int w : webs) web1 += mib_rss(w);
    const double per = sent > 0 ? 1000.0 / sent : 0;
    std::printf("%d messages posted back to back (bubbles queued as the page does):\n", sent);
    std::printf("  own process RSS: %.1f -> %.1f MiB, %+.1f MiB per 1,000 messages\n", own0, own1, (own1 - own0) * per);
    std::printf("  web process RSS: %.1f -> %.1f MiB, %+.1f MiB per 1,000 messages\n", web0, web1, (web1 - web0) * per);
  }
  p.end();

  if (auto ref = reference(screen, bg, count)) {
    std::printf("the same posts to a bare WebKitGTK bar and bubble (reference):\n");
    std::printf("  post to the bubble's picture: median %.0f ms, p95 %.0f ms; ratio of medians %.2f\n",
                median(ref->to_bubble), percentile(ref->to_bubble, 0.95),
                ratio(median(l.to_bubble), median(ref->to_bubble)));
    std::printf("  post to the preview line:     median %.0f ms, p95 %.0f ms; ratio of medians %.2f\n",
                median(ref->to_list), percentile(ref->to_list, 0.95), ratio(median(l.to_list), median(ref->to_list)));
    std::printf("  bubbles that showed the previous notice first: %d; not seen within 10 s: %d\n", ref->stale,
                ref->missed);
  } else {
    std::printf("reference: bubble_bare could not be started\n");
  }
  return 0;
}
