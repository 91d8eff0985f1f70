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
// Needs an X display; without DISPLAY it runs itself inside
// scripts/xvfb-session (display $PELNO_DISPLAY, default: a free one).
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
  fs::path bin = fs::path(PELNO_BINARY_DIR) / "pelno-desktop";
  if (!fs::exists(bin)) {
    std::fprintf(stderr, "bench_bubble: needs %s (GTK build)\n", bin.c_str());
    return 1;
  }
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
