// One running copy per data folder: the lock, the request to show the
// running copy's window, and what a later start does when that copy is
// still starting, gone, or out of reach. The lock is per open file, so two
// claims in this one process behave as two copies do.
#include "shell/instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "testkit/temp_dir.hpp"

namespace pelno::shell {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;
using Outcome = InstanceClaim::Outcome;
using namespace std::chrono_literals;

// Long enough for any loaded machine: a claim that succeeds returns at once.
constexpr auto kGenerous = 20s;

struct Shows {
  std::atomic<int> count{0};
  std::function<void()> handler() {
    return [this] { ++count; };
  }
};

TEST(Instance, FirstStartTakesTheFolderAndALaterOneShowsItsWindowAndLeavesTheFolderAlone) {
  TempDir dir;
  const fs::path data = dir / "data" / "com.pelno.desktop";  // made by the claim
  InstanceClaim first = claim_data_folder(data, kGenerous);
  ASSERT_EQ(first.outcome, Outcome::kFirst) << first.error;
  ASSERT_TRUE(first.hold);
  EXPECT_TRUE(first.hold->reachable());
  EXPECT_EQ(first.error, "");
  EXPECT_TRUE(fs::is_regular_file(data / kInstanceLockName));
  EXPECT_EQ(fs::status(data / kInstanceSocketName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  Shows shows;
  first.hold->serve(shows.handler());
  std::ofstream(data / "config.json") << R"({"pair_code":"123456"})";
  const auto before = fs::last_write_time(data / "config.json");

  for (int round = 1; round <= 2; ++round) {
    InstanceClaim later = claim_data_folder(data, kGenerous);
    EXPECT_EQ(later.outcome, Outcome::kShownOther) << later.error;
    EXPECT_FALSE(later.hold);
    EXPECT_EQ(shows.count.load(), round);  // shown before it was answered
  }
  EXPECT_EQ(fs::last_write_time(data / "config.json"), before);
}

TEST(Instance, AnotherDataFolderIsAnotherCopy) {
  TempDir dir;
  InstanceClaim a = claim_data_folder(dir / "a", kGenerous);
  InstanceClaim b = claim_data_folder(dir / "b", kGenerous);
  EXPECT_EQ(a.outcome, Outcome::kFirst) << a.error;
  EXPECT_EQ(b.outcome, Outcome::kFirst) << b.error;
}

// The running copy answers once its window exists; a start that comes
// earlier waits for that answer, and one that waits longer than its
// patience ends without running.
TEST(Instance, ALaterStartWaitsForACopyThatIsStillStarting) {
  TempDir dir;
  InstanceClaim first = claim_data_folder(dir.path(), kGenerous);
  ASSERT_EQ(first.outcome, Outcome::kFirst) << first.error;

  InstanceClaim impatient = claim_data_folder(dir.path(), 200ms);
  EXPECT_EQ(impatient.outcome, Outcome::kNoAnswer);
  EXPECT_EQ(impatient.error, "no answer");  // its request, still queued, is dropped below

  auto waiting = std::async(std::launch::async, [&] { return claim_data_folder(dir.path(), kGenerous); });
  Shows shows;
  first.hold->serve(shows.handler());
  InstanceClaim later = waiting.get();
  EXPECT_EQ(later.outcome, Outcome::kShownOther) << later.error;
  EXPECT_EQ(shows.count.load(), 1);
}

// The lock ends with the copy that held it, however it ended; the socket
// it left behind is made anew.
TEST(Instance, ACopyThatEndedLeavesNothingThatBlocks) {
  TempDir dir;
  {
    InstanceClaim first = claim_data_folder(dir.path(), kGenerous);
    ASSERT_EQ(first.outcome, Outcome::kFirst);
  }
  EXPECT_FALSE(fs::exists(dir / kInstanceSocketName)) << "removed by the hold";
  EXPECT_EQ(claim_data_folder(dir.path(), kGenerous).outcome, Outcome::kFirst);

  // A copy that was killed: its lock held by another process until then,
  // and a socket with nobody behind it.
  const fs::path socket_path = dir / kInstanceSocketName;
  {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string lock_path = (dir / kInstanceLockName).string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(lock_path.c_str(), O_RDONLY);
    char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    (void)::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 'y');
  EXPECT_EQ(claim_data_folder(dir.path(), 200ms).outcome, Outcome::kNoAnswer) << "held while it runs";
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  InstanceClaim next = claim_data_folder(dir.path(), kGenerous);
  ASSERT_EQ(next.outcome, Outcome::kFirst) << next.error;
  EXPECT_TRUE(next.hold->reachable()) << next.error;
  Shows shows;
  next.hold->serve(shows.handler());
  EXPECT_EQ(claim_data_folder(dir.path(), kGenerous).outcome, Outcome::kShownOther);
  EXPECT_EQ(shows.count.load(), 1);
}

// A data folder whose path is too long for a socket address is reached
// through its descriptor.
TEST(Instance, ADeepDataFolderIsReachedAsWell) {
  TempDir dir;
  fs::path data = dir.path();
  while (data.string().size() < 200) data /= "a-folder-with-a-long-name";
  InstanceClaim first = claim_data_folder(data, kGenerous);
  ASSERT_EQ(first.outcome, Outcome::kFirst) << first.error;
  EXPECT_TRUE(first.hold->reachable()) << first.error;
  Shows shows;
  first.hold->serve(shows.handler());
  InstanceClaim later = claim_data_folder(data, kGenerous);
  EXPECT_EQ(later.outcome, Outcome::kShownOther) << later.error;
  EXPECT_EQ(shows.count.load(), 1);
}

// Only the request of a start that still waits for the answer shows the
// window; whatever else connects is dropped and the copy goes on answering.
TEST(Instance, OnlyAWaitingRequestShowsTheWindow) {
  TempDir dir;
  InstanceClaim first = claim_data_folder(dir.path(), kGenerous);
  ASSERT_EQ(first.outcome, Outcome::kFirst) << first.error;
  Shows shows;
  first.hold->serve(shows.handler());
  // (A start that gave up: ALaterStartWaitsForACopyThatIsStillStarting.)
  for (std::string_view junk : {"", "shaw\n", "show", "sh"}) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (dir / kInstanceSocketName).c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (!junk.empty()) {
      ASSERT_EQ(::send(s, junk.data(), junk.size(), MSG_NOSIGNAL), ssize_t(junk.size()));
    }
    ::shutdown(s, SHUT_WR);
    char buf[8];
    EXPECT_EQ(::recv(s, buf, sizeof buf, 0), 0) << junk;  // closed without an answer
    ::close(s);
  }
  EXPECT_EQ(shows.count.load(), 0);
  EXPECT_EQ(claim_data_folder(dir.path(), kGenerous).outcome, Outcome::kShownOther);
  EXPECT_EQ(shows.count.load(), 1);
}

// A folder that cannot hold the lock is no reason not to start: the copy
// runs as it did before, unguarded, and says why. It does not wait.
TEST(Instance, AnUnusableFolderLeavesTheStartUnguarded) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  const auto started = std::chrono::steady_clock::now();
  InstanceClaim claim = claim_data_folder(dir / "file" / "com.pelno.desktop", kGenerous);
  EXPECT_EQ(claim.outcome, Outcome::kUnguarded);
  EXPECT_FALSE(claim.hold);
  EXPECT_EQ(claim.error,
            (dir / "file" / "com.pelno.desktop" / kInstanceLockName).string() + ": Not a directory (os error 20)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace pelno::shell
