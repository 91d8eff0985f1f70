// Shared parts of the benchmarks that run the real program on an X display:
// process trees and what they cost (CPU, wake-ups, memory), starting the
// program with a data folder of its own, posting a phone's message, and
// reading a window's pixels as the X server shows them.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline int parent_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  char state;
  int ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// The process and all its descendants (the WebKit processes are children).
inline std::vector<int> process_tree(int root) {
  DIR* d = opendir("/proc");
  if (!d) return {root};
  std::vector<std::pair<int, int>> pairs;
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid > 0) pairs.emplace_back(pid, parent_of(pid));
  }
  closedir(d);
  std::set<int> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : pairs)
      if (tree.count(ppid) && !tree.count(pid)) grew = tree.insert(pid).second || grew;
  }
  return {tree.begin(), tree.end()};
}

inline std::string command_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

struct Memory {
  double rss_mib = 0;
  double pss_mib = 0;
  int processes = 0;
};

inline Memory memory_of(const std::vector<int>& pids) {
  Memory m;
  for (int pid : pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string key;
      long kb = 0;
      if (!(fields >> key >> kb)) continue;  // the header line
      if (key == "Rss:") m.rss_mib += kb / 1024.0, any = true;
      if (key == "Pss:") m.pss_mib += kb / 1024.0;
    }
    if (any) m.processes++;
  }
  return m;
}

// CPU time (user + system, in clock ticks) of the processes.
inline long long cpu_ticks(const std::vector<int>& pids) {
  long long total = 0;
  for (int pid : pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    // state is field 3; utime and stime are fields 14 and 15.
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::atoll(field.c_str());
      if (i == 15) stime = std::atoll(field.c_str());
    }
    total += utime + stime;
  }
  return total;
}

// Wake-ups of every thread of the processes, by thread: its voluntary
// context switches (each time it slept and was woken again). Switches
// forced on a running thread by the scheduler are no wake-ups and depend
// on what else the machine runs, so they are left out.
inline std::map<int, long long> voluntary_switches(const std::vector<int>& pids) {
  std::map<int, long long> by_thread;
  for (int pid : pids) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name + "/status");
      std::string line;
      long long n = 0;
      while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n += std::atoll(line.c_str() + line.find(':') + 1);
      by_thread[std::atoi(e->d_name)] = n;
    }
    closedir(d);
  }
  return by_thread;
}

// The wake-ups between two counts: of the threads seen both times, and all
// of those that started in between (a thread that ended is not seen).
inline long long wakeups_between(const std::map<int, long long>& before, const std::map<int, long long>& after) {
  long long total = 0;
  for (const auto& [tid, n] : after) {
    auto it = before.find(tid);
    total += it == before.end() ? n : std::max(0LL, n - it->second);
  }
  return total;
}

// CPU use (percent of one core) and wake-ups a second over `span`, for the
// whole tree and for the root process alone.
struct Activity {
  double cpu_percent = 0;
  double wakeups = 0;
  double own_cpu_percent = 0;
  double own_wakeups = 0;
};

inline Activity activity_over(int root, std::chrono::milliseconds span) {
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  auto tree = process_tree(root);
  std::vector<int> own{root};
  const long long c0 = cpu_ticks(tree), oc0 = cpu_ticks(own);
  const auto w0 = voluntary_switches(tree), ow0 = voluntary_switches(own);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  const double secs = ms_since(t0) / 1000.0;
  Activity a;
  a.cpu_percent = 100.0 * static_cast<double>(cpu_ticks(tree) - c0) / hz / secs;
  a.wakeups = static_cast<double>(wakeups_between(w0, voluntary_switches(tree))) / secs;
  a.own_cpu_percent = 100.0 * static_cast<double>(cpu_ticks(own) - oc0) / hz / secs;
  a.own_wakeups = static_cast<double>(wakeups_between(ow0, voluntary_switches(own))) / secs;
  return a;
}

inline void end_tree(int root) {
  auto tree = process_tree(root);
  kill(root, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(root, nullptr, WNOHANG) == root) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(root, SIGKILL);
  waitpid(root, nullptr, 0);
  for (int pid : tree)
    if (pid != root) kill(pid, SIGKILL);
}

// Starts `argv` with `env` added; its standard output into `out_fd` (-1: /dev/null).
inline int start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd) {
  int pid = fork();
  if (pid == 0) {
    for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
    int null = open("/dev/null", O_WRONLY);
    dup2(out_fd >= 0 ? out_fd : null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

inline int free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The program with a data folder of its own (consent given unless told
// otherwise), its log file and its message port on loopback.
struct Program {
  fs::path root;
  int pid = -1;
  int port = 0;
  std::string pair_code = "246810";
  fs::path log;

  static Program launch(const fs::path& bin, const std::string& tag, bool consent = true,
                        std::vector<std::string> env = {}) {
    Program p;
    p.root = fs::temp_directory_path() / ("pelno-bench-" + tag + "-" + std::to_string(getpid()));
    fs::remove_all(p.root);
    fs::path data = p.root / "data" / "com.pelno.desktop";
    fs::create_directories(data);
    fs::create_directories(p.root / "tmp");
    p.port = free_tcp_port();
    std::ofstream(data / "config.json") << "{\"local_port\": " << p.port << ", \"file_port\": " << p.port
                                        << ", \"pair_code\": \"" << p.pair_code
                                        << "\", \"auto_play\": false, \"keywords_enabled\": false}";
    if (consent) std::ofstream(data / "legal.json") << "{\"accepted\": true}";
    env.push_back("XDG_DATA_HOME=" + (p.root / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (p.root / "config").string());
    env.push_back("TMPDIR=" + (p.root / "tmp").string());
    p.log = p.root / "tmp" / ("pelno-" + std::to_string(getuid())) / "pelno_desktop.log";
    p.pid = start({bin.string()}, env, -1);
    return p;
  }

  bool logged(const std::string& text) const {
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
  }

  // Posts one message as a phone does; true on "200".
  bool post(const std::string& title, const std::string& message, const std::string& id) const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return false;
    }
    std::string body = "{\"title\": " + json_text(title) + ", \"message\": " + json_text(message) +
                       ", \"package\": \"com.example.chat\", \"id\": " + json_text(id) +
                       ", \"pair_code\": " + json_text(pair_code) + "}";
    std::string req = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(fd, req.data(), req.size());
    char buf[256];
    std::string got;
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return got.rfind("HTTP/1.1 200", 0) == 0;
  }

  void end() {
    if (pid > 0) end_tree(pid);
    pid = -1;
    fs::remove_all(root);
  }
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The X server's view of the screen: the program's windows and the pixels
// on the screen inside them (as composited: the root window's contents).
class ScreenView {
 public:
  // Windows come and go while they are looked at: a request about one that
  // has just gone fails, which is no reason to end the benchmark.
  ScreenView() : dpy_(XOpenDisplay(nullptr)) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~ScreenView() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  ScreenView(const ScreenView&) = delete;
  ScreenView& operator=(const ScreenView&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // The mapped, not fully transparent client window of process `pid` whose
  // title is (or, with `not_title`, is not) `title`.
  std::optional<Rect> window_of(int pid, const std::string& title, bool not_title = false) {
    std::optional<Rect> found;
    visit(DefaultRootWindow(dpy_), 0, [&](Window w) {
      if (found || pid_of(w) != pid) return;
      XWindowAttributes at;
      if (!XGetWindowAttributes(dpy_, w, &at) || at.map_state != IsViewable) return;
      if (faded(w)) return;
      if ((name_of(w) == title) == not_title) return;
      int ax = 0, ay = 0;
      Window child;
      XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &ax, &ay, &child);
      found = Rect{ax, ay, at.width, at.height};
    });
    return found;
  }

  // The screen's pixels inside `r` (clipped to the screen).
  std::vector<uint32_t> grab(Rect r) {
    const int sw = DisplayWidth(dpy_, DefaultScreen(dpy_)), sh = DisplayHeight(dpy_, DefaultScreen(dpy_));
    const int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
    const int x1 = std::min(sw, r.x + r.w), y1 = std::min(sh, r.y + r.h);
    if (x1 <= x0 || y1 <= y0) return {};
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x0, y0, static_cast<unsigned>(x1 - x0),
                            static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
    if (!img) return {};
    std::vector<uint32_t> px;
    px.reserve(static_cast<size_t>((x1 - x0) * (y1 - y0)));
    for (int y = 0; y < y1 - y0; ++y)
      for (int x = 0; x < x1 - x0; ++x) px.push_back(static_cast<uint32_t>(XGetPixel(img, x, y)) & 0xFFFFFFu);
    XDestroyImage(img);
    return px;
  }

 private:
  template <class F>
  void visit(Window w, int depth, F&& fn) {
    fn(w);
    if (depth >= 3) return;
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, w, &root, &parent, &kids, &n)) return;
    for (unsigned i = 0; i < n; ++i) visit(kids[i], depth + 1, fn);
    if (kids) XFree(kids);
  }

  long cardinal(Window w, const char* prop, long fallback) {
    Atom a = XInternAtom(dpy_, prop, True);
    if (a == None) return fallback;
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    long v = fallback;
    if (XGetWindowProperty(dpy_, w, a, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data && n == 1)
      v = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return v;
  }

  int pid_of(Window w) { return static_cast<int>(cardinal(w, "_NET_WM_PID", -1)); }
  bool faded(Window w) { return cardinal(w, "_NET_WM_WINDOW_OPACITY", -1) == 0; }

  std::string name_of(Window w) {
    Atom a = XInternAtom(dpy_, "_NET_WM_NAME", True), utf8 = XInternAtom(dpy_, "UTF8_STRING", True);
    std::string out;
    if (a == None || utf8 == None) return out;
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, w, a, 0, 256, False, utf8, &type, &format, &n, &after, &data) == Success && data)
      out.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return out;
  }

  Display* dpy_;
};

// Share of the pixels of `a` that equal those of `b` (0 when sizes differ).
inline double same_share(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  size_t same = 0;
  for (size_t i = 0; i < a.size(); ++i) same += a[i] == b[i];
  return static_cast<double>(same) / static_cast<double>(a.size());
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

inline double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Re-runs this benchmark inside a virtual X session when there is no display.
inline void ensure_display(int argc, char** argv, const char* source_dir) {
  if (std::getenv("DISPLAY")) return;
  const char* display = std::getenv("PELNO_DISPLAY");
  std::string script = std::string(source_dir) + "/scripts/xvfb-session";
  std::vector<std::string> args = {
      "bash", script, "--display", display ? display : "auto", "--", fs::read_symlink("/proc/self/exe").string()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  execv("/bin/bash", cargs.data());
  std::perror("bench: cannot start the virtual display");
  std::exit(1);
}

}  // namespace bench
