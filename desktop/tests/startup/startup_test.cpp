// The start-up steps that need no host: the log file with its fall-backs,
// the logger's first record, the context thread and the command routing.
#include "shell/startup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "fw/plugin_commands.hpp"
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <sstream>

#include "testkit/temp_dir.hpp"
#include "testkit/test_app.hpp"
#include "fw/log.hpp"

namespace pelno::shell {
namespace {

namespace fs = std::filesystem;

// Reads in binary so the bytes compare exactly. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using testkit::TempDir;

// Collects the lines that open_log_file reports while no log exists yet. The sink holds a pointer
// to this object, which must stay in place and outlive it; each line is copied because a
// string_view does not own its text.
struct Captured {
  std::vector<std::string> lines;
  LineSink sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

// The primary file is opened for appending, so the lines of earlier runs survive. The caller gets
// a raw descriptor and has to close it.
TEST(StartupLog, AppendsToAnExistingPrimaryFile) {
  TempDir dir;
  std::ofstream(dir.path() / "pelno_desktop.log") << "earlier run\n";
  Captured err;
  auto log = open_log_file(dir.path(), err.sink());
  ASSERT_TRUE(log) << log.error();
  EXPECT_FALSE(log->fallback);
  EXPECT_EQ(log->primary, dir.path() / "pelno_desktop.log");
  ASSERT_EQ(::write(log->fd, "next\n", 5), 5);
  ::close(log->fd);
  EXPECT_EQ(read_file(dir.path() / "pelno_desktop.log"), "earlier run\nnext\n");
  EXPECT_TRUE(err.lines.empty());
}

TEST(StartupLog, FallsBackToAFreshFileWhenThePrimaryCannotBeOpened) {
  TempDir dir;
  // A directory under the log's name cannot be opened for writing, even by root, which makes this
  // a dependable way to force the fallback.
  fs::create_directory(dir.path() / "pelno_desktop.log");
  std::ofstream(dir.path() / "pelno_desktop_fallback.log") << "stale\n";
  Captured err;
  auto log = open_log_file(dir.path(), err.sink());
  ASSERT_TRUE(log) << log.error();
  EXPECT_TRUE(log->fallback);
  // `primary` keeps the path that was wanted, not the one in use; the logger's first record later
  // names it.
  EXPECT_EQ(log->primary, dir.path() / "pelno_desktop.log");
  ::close(log->fd);
  // Unlike the primary, the fallback starts empty: the stale line is gone.
  EXPECT_EQ(read_file(dir.path() / "pelno_desktop_fallback.log"), "");
  ASSERT_EQ(err.lines.size(), 1u);
  EXPECT_EQ(err.lines[0],
            "无法打开日志文件 " + (dir.path() / "pelno_desktop.log").string() + ": Is a directory (os error 21)");
}

// The directory blocks the primary, so the fallback is needed, and the link under the fallback's
// name is then the obstacle to clear.
TEST(StartupLog, DeletesAnUnusableFallbackAndCreatesItOnceMore) {
  TempDir dir;
  fs::create_directory(dir.path() / "pelno_desktop.log");
  // A link is never written through: the first creation fails, the link
  // goes, the second creation makes a plain file.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "pelno_desktop_fallback.log");
  Captured err;
  auto log = open_log_file(dir.path(), err.sink());
  ASSERT_TRUE(log) << log.error();
  ::close(log->fd);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "pelno_desktop_fallback.log")));
  // The link's target was never created, which shows that neither attempt followed the link.
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  EXPECT_EQ(err.lines.size(), 1u);  // nothing for the failed first creation
}

// What another user can leave under the log's name in a shared temp folder
// is never written to, never emptied and never waited on: the fallback,
// a fresh file of this user's, takes the lines.
TEST(StartupLog, TakesOnlyAPlainFileOfItsOwnWithOneLink) {
  struct Case {
    const char* name;
    // Sets up the obstacle inside the case's own folder, before the log is opened. It may use the
    // file `victim`, which exists by then.
    std::function<void(const fs::path& dir)> plant;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "pelno_desktop.log").c_str(), 0666), 0); }},
      {"a hard link", [](const fs::path& d) { fs::create_hard_link(d / "victim", d / "pelno_desktop.log"); }},
      {"a symbolic link", [](const fs::path& d) { fs::create_symlink(d / "victim", d / "pelno_desktop.log"); }},
      {"a hard link, and another as the fallback",
       [](const fs::path& d) {
         // With both names taken by links to `victim`, the fallback has to be unlinked and made
         // anew. Emptying it in place would wipe `victim`, since a hard link is the same file.
         fs::create_hard_link(d / "victim", d / "pelno_desktop.log");
         fs::create_hard_link(d / "victim", d / "pelno_desktop_fallback.log");
       }},
      {"another user's file",
       [](const fs::path& d) {
         std::ofstream(d / "pelno_desktop.log") << "theirs\n";
         ASSERT_EQ(::chown((d / "pelno_desktop.log").c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root may give a file to another user, so other accounts skip this one case and still
    // run the rest.
    if (std::string_view(c.name) == "another user's file" && ::geteuid() != 0) continue;  // needs chown
    TempDir dir;
    std::ofstream(dir.path() / "victim") << "someone else's\n";
    c.plant(dir.path());
    Captured err;
    auto log = open_log_file(dir.path(), err.sink());  // a FIFO would hang here for good
    ASSERT_TRUE(log) << log.error();
    EXPECT_TRUE(log->fallback);
    ASSERT_EQ(::write(log->fd, "line\n", 5), 5);
    struct stat st {};
    // Asks about the open descriptor, not the name, so the checks hold for the very file that
    // takes the lines.
    ASSERT_EQ(::fstat(log->fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    ::close(log->fd);
    EXPECT_EQ(read_file(dir.path() / "victim"), "someone else's\n");
    EXPECT_EQ(read_file(dir.path() / "pelno_desktop_fallback.log"), "line\n");
    // The one line is about the primary. Replacing an unusable fallback adds none, as the case
    // with two hard links shows.
    EXPECT_EQ(err.lines.size(), 1u);
  }
}

// Started with standard input and error closed, the program opens them on
// /dev/null before anything else takes their numbers.
TEST(StartupLog, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  // The descriptors are closed in a child process, so the test runner keeps its own. The child
  // reports through its exit code and leaves by _exit, which keeps it from running the remaining
  // tests or the parent's exit handlers.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(0);
    ::close(2);
    ensure_standard_fds();
    int code = 0;
    for (int fd : {0, 2}) {
      char target[64] = {};
      // readlink writes no closing zero; the zeroed buffer and the length of one less than its
      // size provide it.
      if (::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1) <= 0 ||
          std::string_view(target) != "/dev/null")
        code |= 1 << fd;
    }
    // open hands out the lowest free number, so a result of 0 to 2 would mean that a standard
    // descriptor was left closed. A failed open, -1, sets the same bit.
    int next = ::open("/dev/null", O_RDONLY);
    if (next <= 2) code |= 8;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code means something only if the child ended by itself and was not killed by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 stdin, 4 stderr not on /dev/null; 8 a later open got 0-2";
}

TEST(StartupLog, FailsWhenNeitherFileCanBeCreated) {
  TempDir dir;
  fs::create_directory(dir.path() / "pelno_desktop.log");
  fs::create_directory(dir.path() / "pelno_desktop_fallback.log");
  // A file inside keeps the directory from being removed as an empty one would be, so the second
  // creation fails as well.
  std::ofstream(dir.path() / "pelno_desktop_fallback.log" / "keep") << "x";
  Captured err;
  auto log = open_log_file(dir.path(), err.sink());
  ASSERT_FALSE(log);
  EXPECT_TRUE(log.error().starts_with("无法创建日志文件 " + (dir.path() / "pelno_desktop_fallback.log").string()))
      << log.error();
  // Only the primary's failure goes to the sink; the fallback's comes back as the returned error.
  EXPECT_EQ(err.lines.size(), 1u);
}

// The process-wide logger is installed once per process: one test.
TEST(StartupLog, FirstRecordNamesThePrimaryPathAndDebugIsDropped) {
  TempDir dir;
  fs::create_directory(dir.path() / "pelno_desktop.log");
  Captured err;
  auto log = open_log_file(dir.path(), err.sink());
  ASSERT_TRUE(log);
  // The logger takes over the opened log, so the test does not close the descriptor. The lines go
  // to the fallback file, while the first record names the primary path.
  install_file_logger(std::move(*log));
  fw::log::debug("desktop_lib", "not written");
  fw::log::info("desktop_lib::local", "second");
  // The file is read with the logger still installed, so each record must have reached it by the
  // time its call returns.
  EXPECT_EQ(read_file(dir.path() / "pelno_desktop_fallback.log"),
            "[INFO desktop_lib] 日志系统初始化，日志文件: " + (dir.path() / "pelno_desktop.log").string() +
                "\n[INFO desktop_lib::local] second\n");
}

TEST(StartupContext, BuildsTheContextOnItsOwnThread) {
  auto ctx = build_context_on_thread(context::embedded_assets());
  ASSERT_TRUE(ctx) << ctx.error();
  // The version is spelled out here and again in the updater test, so both have to follow when the
  // context's version changes.
  EXPECT_EQ((*ctx)->version, "2.0.5");
  EXPECT_EQ((*ctx)->main_window.label, "main");
}

// The `plugin:` prefix alone decides the table, and a miss in one is not retried in the other.
// `plugin:whoami` fails although the program's table has `whoami`, and `app|name` fails although
// the plugin table has `plugin:app|name`. The error text tells the two misses apart.
TEST(StartupDispatch, PluginKeysGoToThePluginTableAndOtherNamesToTheProgramsTable) {
  testkit::TestApp t;
  auto ctx = build_context_on_thread(context::embedded_assets());
  ASSERT_TRUE(ctx);
  auto plugins = std::make_shared<fw::CommandTable>();
  // Plugin commands are stored under their full name, prefix included, so the handler must not
  // strip it before the lookup.
  plugins->add_with_context("plugin:app|name", fw::CommandKind::Sync,
                            [](const fw::AppHandle&, const fw::CallContext& c,
                               const fw::Json&) -> fw::Result<fw::Json> { return fw::Json("plugin for " + c.label); });
  auto own = std::make_shared<fw::CommandTable>();
  own->add_with_context("whoami", fw::CommandKind::Sync,
                        [](const fw::AppHandle&, const fw::CallContext& c, const fw::Json&) -> fw::Result<fw::Json> {
                          // Returning label and origin proves that the caller's context arrives
                          // unchanged at the command.
                          return fw::Json(c.label + "@" + c.origin);
                        });
  auto handler = make_invoke_handler(t.handle(), *ctx, plugins, own);
  struct Case {
    std::string cmd;
    std::string want;  // "ok:" or "err:" and the text
  };
  for (const Case& c : std::vector<Case>{
           {"plugin:app|name", "ok:plugin for main"},
           {"whoami", "ok:main@pelno://localhost"},
           {"plugin:whoami", "err:Command plugin:whoami not allowed by ACL"},
           {"app|name", "err:Command app|name not found"},
       }) {
    std::string got;
    int answers = 0;
    // The callback writes to locals of this round and is checked right after the call, so it must
    // run before the handler returns. That holds for these Sync commands and for refused names;
    // the count catches a second answer as well as a missing one.
    handler(fw::CallContext{"main", "pelno://localhost"}, c.cmd, fw::Json::object(), [&](fw::Result<fw::Json> r) {
      ++answers;
      got = r ? "ok:" + r->get<std::string>() : "err:" + r.error();
    });
    EXPECT_EQ(answers, 1) << c.cmd;
    EXPECT_EQ(got, c.want) << c.cmd;
  }
}

// The hook sees the compiled-in updater settings and what it changes is
// what the updater commands use: here a plain-HTTP address, refused before
// anything is fetched.
TEST(StartupUpdater, SettingsHookChangesTheUpdatersSettings) {
  testkit::TestApp t;
  auto ctx = build_context_on_thread(context::embedded_assets());
  ASSERT_TRUE(ctx);
  int calls = 0;
  fw::updater::UpdaterSettings seen;
  // The hook runs once, while the table is being built and before any command is invoked.
  auto table = plugin_command_table(**ctx, "/opt/pelno/pelno-desktop", [&](fw::updater::UpdaterSettings& s) {
    ++calls;
    // Copied before the changes below, so `seen` holds the settings as they were handed to the
    // hook.
    seen = s;
    s.endpoints = {"http://127.0.0.1:9/latest.json"};
    s.fetch.ca_file = "/nonexistent/ca.pem";
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fw::Json(seen.endpoints), (*ctx)->plugin_config["updater"]["endpoints"]);
  EXPECT_EQ(seen.pubkey, (*ctx)->plugin_config["updater"]["pubkey"]);
  EXPECT_EQ(seen.current_version, "2.0.5");
  EXPECT_EQ(seen.executable, "/opt/pelno/pelno-desktop");
  EXPECT_TRUE(seen.fetch.ca_file.empty()) << "release settings trust the system's authorities";

  // The answer may come from another thread, so the test blocks on a future. Waiting also keeps
  // `answered` alive until the callback has run.
  std::promise<fw::Result<fw::Json>> answered;
  table.invoke(t.handle(), fw::CallContext{"main", "pelno://localhost"}, "plugin:updater|check", fw::Json::object(),
               [&](fw::Result<fw::Json> r) { answered.set_value(std::move(r)); });
  auto r = answered.get_future().get();
  ASSERT_FALSE(r);
  // The refused address is the one the hook put in, which proves that the check used the changed
  // settings and not the copy from the context.
  EXPECT_EQ(r.error(), "update addresses must use HTTPS; refused http://127.0.0.1:9/latest.json");
}

// The script is only searched for these texts, not run, so rewording it, even just its quotes
// around a scheme, can fail this test.
TEST(StartupOpener, PageScriptOpensOnlyOutsideLinksThroughTheOpener) {
  const std::string_view s = fw::opener_click_script();
  EXPECT_NE(s.find("plugin:opener|open_url"), std::string_view::npos);
  for (const char* scheme : {"'http:'", "'https:'", "'mailto:'", "'tel:'"})
    EXPECT_NE(s.find(scheme), std::string_view::npos) << scheme;
  EXPECT_NE(s.find("_blank"), std::string_view::npos);
}

// The main page learns a stored consent before its script runs; anything
// but `accepted` true (or a store that cannot be read) tells it nothing.
TEST(MainPageStartScripts, TellThePageOnlyOfAStoredAcceptance) {
  const struct {
    const char* file;  // nullptr: no "legal.json"
    bool told;
  } cases[] = {
      {R"({"accepted": true})", true},
      {R"({"accepted": false})", false},
      {R"({})", false},
      {R"({"accepted": "true"})", false},
      {R"({"accepted": 1})", false},
      {"[true]", false},
      {"not json", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    testkit::TestApp t;
    auto app = t.handle();
    if (c.file) {
      // An output stream does not create missing folders, so the store's folder has to exist
      // before the file is written.
      fs::create_directories(app.stores().dir());
      std::ofstream(app.stores().dir() / "legal.json") << c.file;
    }
    const auto scripts = main_page_start_scripts(app);
    if (c.told) {
      ASSERT_EQ(scripts.size(), 1u) << c.file;
      // The whole text is compared because the page reads this exact global name and field; a
      // change here needs the same change in the page's script.
      EXPECT_EQ(scripts[0], "window.__PELNO_START__ = Object.freeze({ consentAccepted: true });");
    } else {
      EXPECT_TRUE(scripts.empty()) << (c.file ? c.file : "(no file)");
    }
  }
}

}  // namespace
}  // namespace pelno::shell
