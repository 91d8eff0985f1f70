#pragma once
// One running copy of the program per data folder. Each copy keeps the
// stores in memory and saves them whole, so two copies on one folder would
// overwrite each other's saves; they would also fight over the service
// port. The copy that starts first locks "pelno-desktop.lock" in the data
// folder (flock: the kernel drops the lock when the process ends, also when
// it crashes, so a lock left behind never blocks) and listens on the socket
// "pelno-desktop.sock" beside it. A later start on the same folder finds the
// lock held, asks the running copy over that socket to show its window, and
// ends without touching the folder or the log. Another data folder
// ($XDG_DATA_HOME of another user or of a test) is another lock: its copy
// runs.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace pelno::shell {

inline constexpr std::string_view kInstanceLockName = "pelno-desktop.lock";
inline constexpr std::string_view kInstanceSocketName = "pelno-desktop.sock";
// How long a later start waits for the running copy's answer. The running
// copy answers once its window exists, so a later start that comes while
// the first is still starting waits for that.
inline constexpr std::chrono::milliseconds kInstancePatience{20000};

// The running copy's hold on its data folder: the locked file and the
// listening socket. Releasing it stops the answers, removes the socket and
// unlocks the folder (the process's end does the same, minus the removal).
class InstanceHold {
 public:
  InstanceHold(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  ~InstanceHold();
  InstanceHold(const InstanceHold&) = delete;
  InstanceHold& operator=(const InstanceHold&) = delete;

  // Starts answering later starts, on a thread of its own: a request of
  // this user's runs `on_show`, then is answered. Requests that came
  // earlier wait in the socket's queue until then. Once only.
  void serve(std::function<void()> on_show);
  // Whether later starts can reach this copy (its socket could be made).
  bool reachable() const { return listen_fd_ >= 0; }

 private:
  void answer_loop(const std::function<void()>& on_show);

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_read_ = -1;
  int stop_write_ = -1;
  std::filesystem::path socket_path_;
  std::thread thread_;
};

struct InstanceClaim {
  enum class Outcome {
    kFirst,       // this copy holds the folder (`hold`)
    kShownOther,  // another copy holds it and was asked to show its window
    kNoAnswer,    // another copy holds it but did not answer in time (`error`)
    kUnguarded,   // the lock cannot be used (an unreadable folder): run as before (`error`)
  };
  Outcome outcome = Outcome::kUnguarded;
  std::unique_ptr<InstanceHold> hold;
  // kNoAnswer and kUnguarded: why. kFirst: why later starts cannot reach
  // this copy (empty when they can).
  std::string error;
};

// Takes the data folder for this copy (creating the folder when missing),
// or, when another copy holds it, asks that copy to show its window,
// trying again until `patience` is over (the other copy may still be
// starting, or just ending: then the lock comes free and this copy takes
// it). Never blocks beyond `patience`.
InstanceClaim claim_data_folder(const std::filesystem::path& data_dir,
                                std::chrono::milliseconds patience = kInstancePatience);

}  // namespace pelno::shell
