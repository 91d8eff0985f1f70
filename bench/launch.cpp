// Launch benchmark: the program (consent already given, as on every start
// but the first) against a bare WebKitGTK one-window program built beside
// it with the program's own web settings (processor painting included),
// both on the same X display, in pairs run back to back:
//   - start to the main page's load-finished, and to the window's first
//     complete picture on the screen (the pixels as the X server shows them,
//     equal to the settled picture from then on);
//   - idle memory (RSS and PSS of all processes);
//   - at rest: CPU use and wake-ups a second (voluntary context switches
//     of all threads), all processes and the program's own process apart;
//   - with a message left unread (the ball bounces): CPU use.
// Prints the medians, each ratio against the bare window as min / median /
// max over the pairs, and the goals.
//
//   bench_launch [RUNS] [IDLE_SECONDS]
//
// Needs an X display; without DISPLAY it runs itself inside
// scripts/xvfb-session (display $PELNO_DISPLAY, default: a free one).
// PELNO_BENCH_PROGRAM=<file> runs that build of the program instead of the
// one beside this benchmark (an earlier build, for a before and after).
// With PELNO_BENCH_FRAMES=<folder> it prints each distinct picture of the
// window it saw during a start, with its time, and writes it there (PPM).
#include "launch/harness.hpp"

using namespace bench;

namespace {

// Memory is read this long after the start; the rest is measured from
// kSettle on, once the start's after-work (caches, collectors) is over.
constexpr auto kIdle = std::chrono::seconds(3);
constexpr auto kSettle = std::chrono::seconds(10);
constexpr auto kUnreadSpan = std::chrono::milliseconds(16800);

struct Sample {
  double load_ms = -1;
  double paint_ms = -1;
  Memory memory;
  Activity rest;
  Activity unread;
};

fs::path self_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Watches the window from `t0` until `until()` holds and `settle` has passed
// since: the time of the first picture that equals (99 % of its pixels) the
// settled one and stays so.
double first_complete_paint(ScreenView& screen, Clock::time_point t0, const std::function<std::optional<Rect>()>& find,
                            const std::function<bool()>& until, std::chrono::milliseconds settle) {
  struct Frame {
    double at;
    std::vector<uint32_t> px;
    Rect r;
  };
  std::vector<Frame> frames;
  std::optional<Clock::time_point> done_at;
  const auto limit = t0 + std::chrono::seconds(30);
  while (Clock::now() < limit) {
    if (!done_at && until()) done_at = Clock::now();
    if (done_at && Clock::now() - *done_at >= settle) break;
    auto r = find();
    std::vector<uint32_t> px = r ? screen.grab(*r) : std::vector<uint32_t>{};
    if (frames.empty() || frames.back().px != px) frames.push_back({ms_since(t0), std::move(px), r.value_or(Rect{})});
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  if (frames.empty() || frames.back().px.empty()) return -1;
  const auto& last = frames.back().px;
  // PELNO_BENCH_FRAMES=<folder>: where the time went, frame by frame (each
  // picture as a PPM file and its likeness to the settled one).
  if (const char* dir = std::getenv("PELNO_BENCH_FRAMES"); dir && *dir) {
    static int launch = 0;
    ++launch;
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto& f = frames[i];
      std::printf("  frame %zu at %.0f ms: %dx%d, %.1f %% as settled\n", i, f.at, f.r.w, f.r.h,
                  100 * same_share(f.px, last));
      if (f.px.empty()) continue;
      auto path = fs::path(dir) / ("launch" + std::to_string(launch) + "-frame" + std::to_string(i) + ".ppm");
      if (FILE* out = std::fopen(path.c_str(), "wb")) {
        std::fprintf(out, "P6 %d %d 255\n", f.r.w, f.r.h);
        for (uint32_t v : f.px) {
          const unsigned char rgb[3] = {static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
                                        static_cast<unsigned char>(v)};
          std::fwrite(rgb, 1, 3, out);
        }
        std::fclose(out);
      }
    }
  }
  double first = frames.back().at;
  for (size_t i = frames.size(); i-- > 0;) {
    if (same_share(frames[i].px, last) < 0.99) break;
    first = frames[i].at;
  }
  return first;
}

Sample run_program(const fs::path& bin, int run, std::chrono::seconds idle_span) {
  ScreenView screen;
  auto t0 = Clock::now();
  Program p = Program::launch(bin, "launch-" + std::to_string(run));
  Sample s;
  std::optional<double> loaded;
  s.paint_ms = first_complete_paint(
      screen, t0, [&] { return screen.window_of(p.pid, "Pelno 通知", true); },
      [&] {
        if (!loaded && p.logged("window main loaded")) loaded = ms_since(t0);
        return loaded.has_value();
      },
      std::chrono::milliseconds(2500));
  s.load_ms = loaded.value_or(-1);
  std::this_thread::sleep_for(kIdle - std::chrono::milliseconds(2500));
  s.memory = memory_of(process_tree(p.pid));
  std::this_thread::sleep_for(kSettle - kIdle);
  s.rest = activity_over(p.pid, idle_span);
  if (p.post("bench", "a message left unread", "unread-1")) {
    std::this_thread::sleep_for(std::chrono::seconds(4));  // the bubble has come and gone
    // Two whole cycles of the ball's bursts and rests (2.8 s + 5.6 s), so
    // the figure is the steady average whatever the phase.
    s.unread = activity_over(p.pid, kUnreadSpan);
  }
  p.end();
  return s;
}

Sample run_bare(const fs::path& bin, std::chrono::seconds idle_span) {
  ScreenView screen;
  int pipefd[2];
  if (pipe(pipefd) != 0) return {};
  fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
  auto t0 = Clock::now();
  int pid = start({bin.string()}, {}, pipefd[1]);
  close(pipefd[1]);
  Sample s;
  std::string got;
  s.paint_ms = first_complete_paint(
      screen, t0, [&] { return screen.window_of(pid, "bare"); },
      [&] {
        char buf[64];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        if (s.load_ms < 0 && got.find("loaded") != std::string::npos) s.load_ms = ms_since(t0);
        return s.load_ms >= 0;
      },
      std::chrono::milliseconds(2500));
  close(pipefd[0]);
  std::this_thread::sleep_for(kIdle - std::chrono::milliseconds(2500));
  s.memory = memory_of(process_tree(pid));
  std::this_thread::sleep_for(kSettle - kIdle);
  s.rest = activity_over(pid, idle_span);
  end_tree(pid);
  return s;
}

template <class F>
double med(const std::vector<Sample>& v, F f) {
  std::vector<double> x;
  for (const auto& s : v) x.push_back(f(s));
  return median(x);
}

// The program's figure over the bare window's of the same run, run by run
// (each pair ran back to back, so a busy spell of the machine weighs on
// both): "min / median / max" of those ratios.
template <class F>
std::string paired(const std::vector<Sample>& ours, const std::vector<Sample>& base, F f) {
  std::vector<double> r;
  for (size_t i = 0; i < ours.size() && i < base.size(); ++i)
    if (f(ours[i]) > 0 && f(base[i]) > 0) r.push_back(f(ours[i]) / f(base[i]));
  if (r.empty()) return "n/a";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f / %.2f / %.2f", *std::min_element(r.begin(), r.end()), median(r),
                *std::max_element(r.begin(), r.end()));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  ensure_display(argc, argv, PELNO_SOURCE_DIR);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const auto idle_span = std::chrono::seconds(argc > 2 ? std::max(1, std::atoi(argv[2])) : 20);
  const char* other = std::getenv("PELNO_BENCH_PROGRAM");
  fs::path program = other && *other ? fs::path(other) : fs::path(PELNO_BINARY_DIR) / "pelno-desktop";
  fs::path bare = self_dir() / "launch_bare";
  if (!fs::exists(program) || !fs::exists(bare)) {
    std::fprintf(stderr, "bench_launch: needs %s and %s (GTK build)\n", program.c_str(), bare.c_str());
    return 1;
  }
  std::vector<Sample> ours, base;
  for (int i = 0; i < runs; ++i) {
    base.push_back(run_bare(bare, idle_span));
    ours.push_back(run_program(program, i, idle_span));
    const auto& o = ours.back();
    const auto& b = base.back();
    std::printf(
        "run %d: load %.0f/%.0f ms, first complete paint %.0f/%.0f ms, RSS %.0f/%.0f MiB, PSS %.0f/%.0f MiB;"
        " at rest: wake-ups a second %.2f/%.2f own process, %.1f/%.1f all, CPU %.2f/%.2f %% (program/bare)\n",
        i + 1, o.load_ms, b.load_ms, o.paint_ms, b.paint_ms, o.memory.rss_mib, b.memory.rss_mib, o.memory.pss_mib,
        b.memory.pss_mib, o.rest.own_wakeups, b.rest.own_wakeups, o.rest.wakeups, b.rest.wakeups, o.rest.cpu_percent,
        b.rest.cpu_percent);
    std::fflush(stdout);
  }
  auto load = [](const Sample& s) { return s.load_ms; };
  auto paint = [](const Sample& s) { return s.paint_ms; };
  auto rss = [](const Sample& s) { return s.memory.rss_mib; };
  auto pss = [](const Sample& s) { return s.memory.pss_mib; };
  std::printf(
      "program against the bare window, %d paired runs: medians, and the ratio of each pair as"
      " min / median / max\n",
      runs);
  std::printf("  start to load-finished:        %6.0f ms vs %6.0f ms, ratio %s\n", med(ours, load), med(base, load),
              paired(ours, base, load).c_str());
  std::printf("  start to first complete paint: %6.0f ms vs %6.0f ms, ratio %s (goal at most 1.10)\n", med(ours, paint),
              med(base, paint), paired(ours, base, paint).c_str());
  std::printf("  idle memory after %lld s, all processes (%d vs %d):\n", static_cast<long long>(kIdle.count()),
              ours.back().memory.processes, base.back().memory.processes);
  std::printf("    RSS %6.1f MiB vs %6.1f MiB, ratio %s (goal at most 1.10)\n", med(ours, rss), med(base, rss),
              paired(ours, base, rss).c_str());
  std::printf("    PSS %6.1f MiB vs %6.1f MiB, ratio %s (goal at most 1.10)\n", med(ours, pss), med(base, pss),
              paired(ours, base, pss).c_str());
  std::printf("  at rest over %lld s:\n", static_cast<long long>(idle_span.count()));
  std::printf("    CPU, all processes: %.2f %% vs %.2f %% of one core\n",
              med(ours, [](auto& s) { return s.rest.cpu_percent; }),
              med(base, [](auto& s) { return s.rest.cpu_percent; }));
  std::printf("    wake-ups (voluntary context switches) a second, all processes: %.1f vs %.1f\n",
              med(ours, [](auto& s) { return s.rest.wakeups; }), med(base, [](auto& s) { return s.rest.wakeups; }));
  std::printf("    wake-ups a second, own process: %.1f vs %.1f (goal at most 1.0)\n",
              med(ours, [](auto& s) { return s.rest.own_wakeups; }),
              med(base, [](auto& s) { return s.rest.own_wakeups; }));
  std::printf("  with a message unread (16.8 s): CPU, all processes: %.2f %% of one core (goal at most 5 %%)\n",
              med(ours, [](auto& s) { return s.unread.cpu_percent; }));
  return 0;
}
