// pelno-headless: the real services, intake and speech on the headless
// host, for integration tests and benchmarks.
//
//   pelno-headless --data-dir DIR [--discovery-port N] [--bind ADDR] [--record-toasts]
//
// The stores live in DIR (temp files in DIR/tmp, downloads in
// DIR/Downloads). It starts what the program starts at launch (the monitor
// start and the last-peer ticker), prints every emitted event as one JSON
// line {"event": ..., "payload": ...} on standard output, reads one command
// call per line on standard input ({"cmd": ..., "args": {...}}, optionally
// with an "id" that the answer repeats) and prints each answer as one line
// ({"ok": value} or {"err": text}). Once the start-up monitor start has run
// it prints {"ready": {"local_port": P, "discovery_port": Q}}. It ends on
// SIGTERM or SIGINT, or when standard input closes (after the answers still
// due, waiting at most 60 s for them).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "fw/app.hpp"
#include "fw/commands.hpp"
#include "fw/headless/headless.hpp"
#include "testkit/recording_plugins.hpp"
#include "fw/log.hpp"
#include "shell/commands.hpp"
#include "shell/file_logger.hpp"
#include "shell/startup.hpp"
#include "lan/discovery.hpp"
#include "lan/discovery_settings.hpp"
#include "lan/service.hpp"
#include "fw/platform/libnotify_plugin.hpp"

namespace {

namespace fs = std::filesystem;

std::mutex g_out_mu;

// One line on standard output, whole and flushed.
void print_line(const fw::Json& j) {
  std::string line = j.dump(-1, ' ', false, fw::Json::error_handler_t::replace);
  line += '\n';
  std::lock_guard lk(g_out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class StderrLogger final : public fw::log::Logger {
 public:
  bool enabled(fw::log::Level level) const override { return level <= fw::log::Level::Info; }
  void log(fw::log::Level level, std::string_view target, std::string_view message) override {
    std::string line = fmt::format("[{} {}] {}\n", pelno::shell::level_name(level), target, message);
    std::lock_guard lk(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  std::mutex mu_;
};

struct Options {
  fs::path data_dir;
  uint16_t discovery_port = 18766;
  std::string bind = "0.0.0.0";
  bool record_toasts = false;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "pelno-headless: %s\nusage: pelno-headless --data-dir DIR [--discovery-port N] [--bind ADDR] "
               "[--record-toasts]\n",
               why.c_str());
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--data-dir") {
      o.data_dir = value();
    } else if (a == "--discovery-port") {
      std::string v = value();
      char* end = nullptr;
      unsigned long n = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n > 65535) usage("bad port " + v);
      o.discovery_port = static_cast<uint16_t>(n);
    } else if (a == "--bind") {
      o.bind = value();
    } else if (a == "--record-toasts") {
      o.record_toasts = true;
    } else {
      usage("unknown argument " + a);
    }
  }
  if (o.data_dir.empty()) usage("--data-dir is required");
  return o;
}

// Answers still due to the caller.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  unsigned count = 0;
};

void handle_line(const fw::AppHandle& app, const fw::CommandTable& table, const std::shared_ptr<Pending>& pending,
                 const std::string& line) {
  fw::Json call = fw::Json::parse(line, nullptr, false);
  if (call.is_discarded() || !call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    print_line({{"err", "expected one JSON object {\"cmd\": name, \"args\": {...}} per line"}});
    return;
  }
  fw::Json id = call.contains("id") ? call["id"] : fw::Json();
  fw::Json args = call.contains("args") ? call["args"] : fw::Json::object();
  {
    std::lock_guard lk(pending->mu);
    pending->count++;
  }
  table.invoke(app, call["cmd"].get<std::string>(), args, [pending, id](fw::Result<fw::Json> r) {
    fw::Json out = fw::Json::object();
    if (!id.is_null()) out["id"] = id;
    if (r)
      out["ok"] = *r;
    else
      out["err"] = r.error();
    print_line(out);
    {
      std::lock_guard lk(pending->mu);
      pending->count--;
    }
    pending->cv.notify_all();
  });
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse_options(argc, argv);

  // Signals are taken through a descriptor: blocked here, before any
  // thread exists, so every thread inherits the mask.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  int sig_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);

  std::error_code ec;
  fw::Paths paths;
  paths.app_data_dir = opt.data_dir;
  paths.temp_dir = opt.data_dir / "tmp";
  paths.downloads_dir = opt.data_dir / "Downloads";
  for (const auto& d : {paths.app_data_dir, paths.temp_dir, paths.downloads_dir}) fs::create_directories(d, ec);

  fw::log::install(std::make_unique<StderrLogger>());
  fw::log::route_glib_log();

  // Events are delivered in order; a private marker event tells when all
  // those emitted before it have been printed.
  static constexpr const char* kFlushMarker = "\x01runner-flush";
  auto flushed = std::make_shared<std::promise<void>>();
  auto host = std::make_shared<fw::headless::HeadlessHost>();
  host->set_recording(false);  // every event goes out as a line; none is kept
  host->add_listener([flushed](const fw::headless::EmittedEvent& e) {
    if (e.event == kFlushMarker) {
      flushed->set_value();
      return;
    }
    print_line({{"event", e.event}, {"payload", e.payload}});
  });

  fw::AppParts parts;
  parts.host = host;
  parts.clock = std::make_shared<fw::SystemClock>();
  parts.random = std::make_shared<fw::SystemRandom>();
  parts.env = std::make_shared<fw::SystemEnv>();
  parts.paths = paths;
  if (opt.record_toasts)
    parts.notifications = std::make_shared<testkit::RecordingNotifications>();
  else
    parts.notifications = std::make_shared<fw::platform::LibnotifyNotifications>();
  // Nothing on screen and no desktop session to hand things to: opening,
  // start at log-on and dialogs are remembered, not carried out.
  parts.opener = std::make_shared<testkit::RecordingOpener>();
  parts.autostart = std::make_shared<testkit::RecordingAutostart>();
  parts.dialogs = std::make_shared<testkit::RecordingDialogs>();
  fw::AppHandle app(std::make_shared<fw::AppCore>(std::move(parts)));

  app.state<pelno::lan::ServiceSettings>().bind_address = opt.bind;
  app.state<pelno::lan::DiscoverySettings>().port = opt.discovery_port;

  const fw::CommandTable table = pelno::shell::build_command_table();

  // What the program's start starts: the monitor start and the ticker.
  pelno::shell::start_background_tasks(app, [app] {
    uint16_t disc = pelno::lan::wait_for_discovery_port(app, std::chrono::seconds(2));
    print_line({{"ready", {{"local_port", pelno::lan::local_service_port(app)}, {"discovery_port", disc}}}});
  });

  auto pending = std::make_shared<Pending>();
  std::string held;
  bool by_signal = false;
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {sig_fd, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      by_signal = true;
      break;
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    held.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = held.find('\n')) != std::string::npos) {
      std::string line = held.substr(0, nl);
      held.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      handle_line(app, table, pending, line);
    }
  }
  if (!by_signal) {
    if (held.find_first_not_of(" \t\r\n") != std::string::npos) handle_line(app, table, pending, held);
    std::unique_lock lk(pending->mu);
    pending->cv.wait_for(lk, std::chrono::seconds(60), [&] { return pending->count == 0; });
  }
  // Let the event lines already emitted reach standard output.
  host->emit(kFlushMarker, fw::Json());
  flushed->get_future().wait_for(std::chrono::seconds(5));
  {
    std::lock_guard lk(g_out_mu);
    std::fflush(stdout);
  }
  // The services are not stopped first, as in the program: the process ends.
  std::_Exit(0);
}
