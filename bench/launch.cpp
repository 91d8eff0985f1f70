// Launch benchmark: the program from its start to its main page's
// load-finished, and its idle memory (RSS and PSS of all its processes),
// against a bare WebKitGTK one-window program built beside it. Prints the
// ratios (goal: at most 1.1 on both).
//
//   bench_launch [RUNS]
//
// Needs an X display; without DISPLAY it runs itself inside
// scripts/xvfb-session (display $PELNO_DISPLAY, default: a free one).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Memory {
  double rss_mib = 0;
  double pss_mib = 0;
  int processes = 0;
};

struct Sample {
  double launch_ms = 0;
  Memory memory;
};

fs::path self_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

int parent_of(int pid) {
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

// The process and all its descendants.
std::vector<int> process_tree(int root) {
  std::vector<int> all;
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

Memory measure(int root) {
  Memory m;
  for (int pid : process_tree(root)) {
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

void end_tree(int root) {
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
int start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd) {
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

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

constexpr auto kIdle = std::chrono::seconds(3);

Sample run_program(const fs::path& bin, int run) {
  fs::path root = fs::temp_directory_path() / ("pelno-bench-launch-" + std::to_string(getpid()) + "-" + std::to_string(run));
  fs::create_directories(root / "data" / "com.pelno.desktop");
  fs::create_directories(root / "tmp");
  int port = 29000 + (getpid() % 1000) * 4 + run % 4;
  std::ofstream(root / "data" / "com.pelno.desktop" / "config.json")
      << "{\"local_port\": " << port << ", \"file_port\": " << port << ", \"auto_play\": false}";
  std::vector<std::string> env = {"XDG_DATA_HOME=" + (root / "data").string(), "TMPDIR=" + (root / "tmp").string()};
  fs::path log = root / "tmp" / ("pelno-" + std::to_string(getuid())) / "pelno_desktop.log";
  auto t0 = Clock::now();
  int pid = start({bin.string()}, env, -1);
  Sample s;
  bool loaded = wait_until(
      [&] {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("window main loaded") != std::string::npos;
      },
      std::chrono::seconds(30));
  s.launch_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!loaded) s.launch_ms = -1;
  std::this_thread::sleep_for(kIdle);
  s.memory = measure(pid);
  end_tree(pid);
  fs::remove_all(root);
  return s;
}

Sample run_bare(const fs::path& bin) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return {};
  auto t0 = Clock::now();
  int pid = start({bin.string()}, {}, pipefd[1]);
  close(pipefd[1]);
  Sample s;
  std::string got;
  pollfd p{pipefd[0], POLLIN, 0};
  while (got.find("loaded") == std::string::npos && poll(&p, 1, 30000) > 0) {
    char buf[64];
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  s.launch_ms = got.find("loaded") != std::string::npos
                    ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count()
                    : -1;
  close(pipefd[0]);
  std::this_thread::sleep_for(kIdle);
  s.memory = measure(pid);
  end_tree(pid);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Summary {
  double launch_ms, rss, pss;
  int processes;
};

Summary summarise(const std::vector<Sample>& samples) {
  std::vector<double> l, r, p;
  for (const auto& s : samples) {
    l.push_back(s.launch_ms);
    r.push_back(s.memory.rss_mib);
    p.push_back(s.memory.pss_mib);
  }
  return {median(l), median(r), median(p), samples.empty() ? 0 : samples.back().memory.processes};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (!std::getenv("DISPLAY")) {
    const char* display = std::getenv("PELNO_DISPLAY");
    std::string script = std::string(PELNO_SOURCE_DIR) + "/scripts/xvfb-session";
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string n = std::to_string(runs);
    execl("/bin/bash", "bash", script.c_str(), "--display", display ? display : "auto", "--", self.c_str(), n.c_str(),
          static_cast<char*>(nullptr));
    std::perror("bench_launch: cannot start the virtual display");
    return 1;
  }
  fs::path program = fs::path(PELNO_BINARY_DIR) / "pelno-desktop";
  fs::path bare = self_dir() / "launch_bare";
  if (!fs::exists(program) || !fs::exists(bare)) {
    std::fprintf(stderr, "bench_launch: needs %s and %s (GTK build)\n", program.c_str(), bare.c_str());
    return 1;
  }
  std::vector<Sample> ours, base;
  for (int i = 0; i < runs; ++i) {
    base.push_back(run_bare(bare));
    ours.push_back(run_program(program, i));
  }
  Summary o = summarise(ours), b = summarise(base);
  std::printf("launch to load-finished (median of %d): program %.0f ms, bare %.0f ms, ratio %.2f\n", runs, o.launch_ms,
              b.launch_ms, b.launch_ms > 0 ? o.launch_ms / b.launch_ms : 0);
  std::printf("idle memory after %lld s, all processes (program %d, bare %d):\n", static_cast<long long>(kIdle.count()),
              o.processes, b.processes);
  std::printf("  RSS: program %.1f MiB, bare %.1f MiB, ratio %.2f\n", o.rss, b.rss, b.rss > 0 ? o.rss / b.rss : 0);
  std::printf("  PSS: program %.1f MiB, bare %.1f MiB, ratio %.2f\n", o.pss, b.pss, b.pss > 0 ? o.pss / b.pss : 0);
  std::printf("goal: at most 1.10 on each ratio\n");
  return 0;
}
