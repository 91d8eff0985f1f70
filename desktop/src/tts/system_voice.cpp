/*
 * Turns one text into sound by running child processes, and turns how they ended into status
 * events and a result. speak_with_system_voice picks the runner and starts it on the blocking
 * pool; EspeakRunner::run then goes through run_process up to three times: voice listing,
 * rendering, playing. The steps share only the temporary WAV file and the remembered voice. An
 * error result means a step could not be set up, while a process that ran and failed comes back as
 * an outcome with a non-zero exit code, so callers must check both.
 */
#include "tts/system_voice.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <exception>
#include <sstream>

#include <fmt/format.h>

#include "fw/base64.hpp"
#include "fw/text.hpp"
#include "fw/fd.hpp"
#include "tts/speech.hpp"

extern char** environ;

namespace pelno::tts {

int espeak_amplitude(uint8_t volume) { return std::min<int>(volume, 100); }

// Reads the listing row by row and stops at the first exact "cmn". A language such as "yue" is
// only remembered as the fallback, so a later "cmn" row still wins.
std::optional<std::string> pick_chinese_voice(std::string_view listing) {
  std::istringstream in{std::string(listing)};
  std::string line;
  std::optional<std::string> first;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {  // "Pty Language Age/Gender VoiceName File Other Languages"
      header = false;
      continue;
    }
    std::istringstream cols(line);
    std::string pty, language, age, name, file;
    // Rows with fewer than five columns, blank ones included, are skipped.
    if (!(cols >> pty >> language >> age >> name >> file)) continue;
    if (file.rfind("mb/", 0) == 0) continue;  // MBROLA voices need extra data
    if (language == "cmn") return language;
    if (!first) first = language;
  }
  return first;
}

EspeakRunner::EspeakRunner(std::string program, std::vector<std::string> player, std::filesystem::path temp_dir)
    : program_(std::move(program)), player_(std::move(player)), temp_dir_(std::move(temp_dir)) {}

// The text is not among the arguments; it goes to standard input. Volume 150 with voice "cmn"
// gives: -v cmn -a 100 -b 1 -w <wav> --stdin. Without a voice, -v is left out and espeak-ng uses
// its default.
std::vector<std::string> EspeakRunner::argv_for(const SpeechJob& job, const std::optional<std::string>& voice,
                                                const std::filesystem::path& wav) const {
  std::vector<std::string> argv{program_};
  if (voice) {
    argv.push_back("-v");
    argv.push_back(*voice);
  }
  argv.push_back("-a");
  argv.push_back(std::to_string(espeak_amplitude(job.volume)));
  argv.push_back("-b");
  argv.push_back("1");  // the input is UTF-8
  argv.push_back("-w");
  argv.push_back(wav.string());
  argv.push_back("--stdin");
  return argv;
}

// The mutex is held while the listing runs, so concurrent first callers wait for one answer
// instead of each starting a process.
std::optional<std::string> EspeakRunner::voice() {
  std::lock_guard lk(voice_mu_);
  if (!voice_known_) {
    auto listing = run_process({program_, "--voices=zh"}, "");
    if (listing && listing->exit_code == 0) voice_ = pick_chinese_voice(listing->stdout_bytes);
    // Only a listing that could not be run is tried again at the next utterance. One that ran but
    // exited non-zero is remembered as "no voice".
    voice_known_ = listing.ok();
  }
  return voice_;
}

namespace {

// A private, empty file for the rendered audio, removed with this object.
class TempWav {
 public:
  explicit TempWav(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::path base = dir.empty() ? std::filesystem::temp_directory_path(ec) : dir;
    // The error is not checked here: if the directory is unusable, creating the file below fails
    // and reports it.
    std::filesystem::create_directories(base, ec);
    std::string tmpl = (base / "pelno-voice-XXXXXX.wav").string();
    // The 4 is the length of the ".wav" suffix that follows the X's. The call creates the file and
    // writes the chosen name into tmpl.
    int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
    if (fd < 0) {
      error_ = fw::os_error_text(errno);
      return;
    }
    ::close(fd);
    path_ = tmpl;
  }
  ~TempWav() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempWav(const TempWav&) = delete;
  TempWav& operator=(const TempWav&) = delete;
  const std::filesystem::path& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path path_;
  std::string error_;
};

// A WAV file holds more than its 44-byte header when there is audio in it.
constexpr std::uintmax_t kWavHeader = 44;

}  // namespace

// The WAV file must outlive the player, so it is a local removed on every return path. A failed
// rendering is returned as it is and the player is not started.
fw::Result<ProcessOutcome> EspeakRunner::run(const SpeechJob& job) {
  auto v = voice();
  TempWav wav(temp_dir_);
  if (wav.path().empty()) return fw::err(wav.error());
  auto rendered = run_process(argv_for(job, v, wav.path()), job.text + "\n");
  if (!rendered || rendered->exit_code != 0) return rendered;
  std::error_code ec;
  // On failure file_size returns the largest value, which would pass the size test, so ec must be
  // checked as well.
  if (std::filesystem::file_size(wav.path(), ec) <= kWavHeader || ec) {
    ProcessOutcome silent = *rendered;
    silent.exit_code = 1;
    if (fw::trim(silent.stderr_bytes).empty()) silent.stderr_bytes = "espeak-ng 没有生成音频";
    return silent;
  }
  std::vector<std::string> play = player_;
  play.push_back(wav.path().string());
  return run_process(play, "");
}

namespace {

bool make_pipe(fw::UniqueFd& read_end, fw::UniqueFd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  read_end.reset(p[0]);
  write_end.reset(p[1]);
  return true;
}

// Keeps a write to a pipe whose reader has gone from killing the process:
// SIGPIPE is blocked on this thread and a pending one is swallowed.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  // The pending signal is taken before the old mask returns; in the other order it would be
  // delivered at once. The zero time-out keeps this from waiting.
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      timespec zero{0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_;
  sigset_t old_;
};

// The espeak-ng runner of an application, built on first use (it keeps
// the voice it found).
struct DefaultVoice {
  std::once_flag once;
  std::shared_ptr<EspeakRunner> runner;
};

}  // namespace

fw::Result<ProcessOutcome> run_process(const std::vector<std::string>& argv, std::string_view input) {
  if (argv.empty()) return fw::err(fw::os_error_text(EINVAL));
  fw::UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w))
    return fw::err(fw::os_error_text(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  // The duplicates on 0, 1 and 2 stay open across exec; everything from 3 up is closed in the
  // child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // A child inherits the signal mask and ignored signals, so both are reset to give it normal
  // SIGPIPE behaviour.
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp returns the error number itself and does not report through errno.
  int rc = posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fw::err(fw::os_error_text(rc));

  // The parent must drop its copies of the child's ends: while it held out_w or err_w, the reads
  // below would never see end of file.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  // Without this, a large write could block while the child blocks on its own full output pipe,
  // and neither would go on.
  for (fw::UniqueFd* f : {&in_w, &out_r, &err_r}) fw::set_nonblocking(f->get(), true);

  ProcessOutcome outcome;
  {
    SigpipeGuard guard;
    size_t written = 0;
    // With no input the pipe is closed at once, so the child reads end of file.
    if (input.empty()) in_w.reset();
    char buf[4096];
    while (in_w.get() >= 0 || out_r.get() >= 0 || err_r.get() >= 0) {
      pollfd fds[3];
      int n = 0;
      if (in_w.get() >= 0) fds[n++] = {in_w.get(), POLLOUT, 0};
      if (out_r.get() >= 0) fds[n++] = {out_r.get(), POLLIN, 0};
      if (err_r.get() >= 0) fds[n++] = {err_r.get(), POLLIN, 0};
      if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == in_w.get()) {
          ssize_t w = ::write(in_w.get(), input.data() + written, input.size() - written);
          if (w > 0) written += static_cast<size_t>(w);
          // Closing after the last byte tells the child its input is complete. A child that
          // stopped reading also ends the writing, but is not an error here; its exit code
          // decides.
          if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in_w.reset();
          continue;
        }
        fw::UniqueFd& src = fds[i].fd == out_r.get() ? out_r : err_r;
        std::string& sink = &src == &out_r ? outcome.stdout_bytes : outcome.stderr_bytes;
        ssize_t r = ::read(src.get(), buf, sizeof buf);
        if (r > 0) {
          sink.append(buf, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          src.reset();
        }
      }
    }
  }
  // Every descriptor is closed here, so a child still running cannot block
  // on a full pipe; wait for it.
  in_w.reset();
  out_r.reset();
  err_r.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fw::err(fw::os_error_text(errno));
  }
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child killed by SIGKILL (9) gives 137.
    outcome.exit_code = 128 + WTERMSIG(status);
  } else {
    outcome.exit_code = -1;
  }
  return outcome;
}

namespace {

// sox heads its messages with the program's name and their level:
// "play FAIL sox: ..." gives "sox: ...", any other line nothing.
std::optional<std::string_view> sox_failure(std::string_view line) {
  // In "play FAIL sox: x" head is 4, so the message starts at 4 + 6 = 10. A space before the match
  // means the first word is not a lone program name, and the line is refused.
  const size_t head = line.find(" FAIL ");
  if (head == std::string_view::npos || head == 0 || line.substr(0, head).find(' ') != std::string_view::npos)
    return std::nullopt;
  return fw::trim(line.substr(head + 6));
}

}  // namespace

std::string failure_line(std::string_view stderr_text) {
  std::optional<std::string_view> last, failed;
  while (!stderr_text.empty()) {
    const size_t nl = stderr_text.find('\n');
    const std::string_view line = fw::trim(stderr_text.substr(0, nl));
    stderr_text = nl == std::string_view::npos ? std::string_view() : stderr_text.substr(nl + 1);
    if (line.empty()) continue;
    last = line;
    // Later failure lines replace earlier ones, and any of them outranks a plain last line.
    if (auto f = sox_failure(line); f && !f->empty()) failed = f;
  }
  return std::string(failed.value_or(last.value_or("")));
}

fw::Result<void> speak_with_system_voice(const fw::AppHandle& app, const std::string& text, uint8_t volume) {
  app.emit("tts-status", "播放中（系统语音）");
  auto fail = [&](std::string error) -> fw::Result<void> {
    app.emit("tts-status", error);
    return fw::err(std::move(error));
  };

  std::shared_ptr<SystemVoiceRunner> runner = tts_settings(app).get().system_voice;
  if (!runner) {
    auto& fallback = app.state<DefaultVoice>();
    // One runner serves all later utterances, which keeps the voice lookup from being repeated.
    std::call_once(fallback.once, [&] {
      fallback.runner =
          std::make_shared<EspeakRunner>("espeak-ng", EspeakRunner::default_player(), app.paths().temp_dir);
    });
    runner = fallback.runner;
  }
  SpeechJob job{text, volume};

  // A job that throws (or is dropped by the pool) did not complete.
  std::optional<fw::Result<ProcessOutcome>> outcome;
  try {
    // The lambda holds its own reference to the runner and a copy of the job, so neither depends
    // on this frame.
    outcome.emplace(app.runtime().run_blocking([runner, job] { return runner->run(job); }));
  } catch (const std::exception& e) {
    return fail(fmt::format("系统语音任务取消: {}", e.what()));
  } catch (...) {
    return fail("系统语音任务取消: unknown error");
  }
  if (!*outcome) return fail(fmt::format("调用系统语音失败: {}", outcome->error()));
  const ProcessOutcome& done = outcome->value();
  if (done.exit_code != 0) {
    // A voice that says nothing on failure is known by its exit status.
    const std::string what = failure_line(fw::utf8_lossy(done.stderr_bytes));
    if (what.empty()) return fail(fmt::format("系统语音合成失败: 退出码 {}", done.exit_code));
    return fail(fmt::format("系统语音合成失败: {}", what));
  }
  // Only success ends with an empty status; each failure leaves its error text as the last one.
  app.emit("tts-status", "");
  return {};
}

}  // namespace pelno::tts
