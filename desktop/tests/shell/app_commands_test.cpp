// The small commands: LAN info, staging of dropped files, opening files and
// URLs, start at log-on, the store-package query.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "config/config.hpp"
#include "context/grants.hpp"
#include "fw/text.hpp"
#include "shell/app_commands.hpp"
#include "lan/discovery.hpp"
#include "lan/service.hpp"
#include "shell_fixture.hpp"
#include "testkit/temp_dir.hpp"

namespace shell_test {
namespace {

namespace fs = std::filesystem;

// The opener and autostart used here are the test app's recording doubles, so a test can read back
// what was asked of them or make them fail. The staging folder's path comes from the code under
// test on each call, so the tests follow wherever it puts the folder.
class AppCommands : public ShellTest {
 protected:
  testkit::RecordingOpener& opener() { return t_.opener(); }
  testkit::RecordingAutostart& autostart() { return t_.autostart(); }
  fs::path staging() { return pelno::shell::staging_dir(app()); }

  // Reads in binary so the bytes compare exactly. A file that cannot be opened also gives an empty
  // string, so an expected empty content has to be checked by another means, such as the file's
  // size.
  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Compares the whole answer as text, so a missing, extra or reordered key fails too. The keys of
// `want` are inserted in byte order, which gives the wanted text whether the Json type sorts its
// keys or keeps insertion order.
TEST_F(AppCommands, LanInfoKeysInByteOrder) {
  auto cfg = pelno::config::load_config(app());
  cfg.local_port = 0;
  cfg.pair_code = "012345";
  // Saved as "cloud" on purpose: the answer must still say "local", both in `mode` and in the
  // connect string.
  cfg.mode = "cloud";
  ASSERT_TRUE(pelno::config::write_config(app(), cfg));
  app().state<pelno::lan::ServiceSettings>().bind_address = "127.0.0.1";
  // Port 0 lets the system pick a free port, so the test cannot clash with a running program. The
  // picked number has to be read back while the service still runs.
  pelno::lan::start_local_service(app(), 0);
  const uint16_t listening = pelno::lan::local_service_port(app());
  ASSERT_NE(listening, 0);
  auto r = call("get_lan_info");
  // Stopped before the first check of `r`, because a failing ASSERT returns from the test at once
  // and would leave the service running.
  pelno::lan::stop_local_service(app());
  ASSERT_TRUE(r);
  const std::string ip = "127.0.0.1";  // where the service listens
  const std::string server = "http://" + ip + ":" + std::to_string(listening);
  fw::Json want = fw::Json::object();
  want["connect_string"] = "PELNO|local|" + server + "|012345";
  want["ip"] = ip;
  want["listening"] = true;
  want["mode"] = "local";
  want["pair_code"] = "012345";
  want["port"] = listening;
  want["server"] = server;
  want["service_error"] = "";
  EXPECT_EQ(r->dump(), want.dump());
}

// While the service does not listen nothing is offered to connect to: the
// configured port is given as not listened on, with the reason of the
// failed start.
TEST_F(AppCommands, LanInfoSaysWhenTheServiceDoesNotListen) {
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `a` is still zero, so the system chooses one. getsockname below writes the chosen
  // port back into `a`, and this socket keeps it occupied until it is closed.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t taken = ntohs(a.sin_port);

  auto cfg = pelno::config::load_config(app());
  cfg.local_port = taken;
  cfg.pair_code = "012345";
  ASSERT_TRUE(pelno::config::write_config(app(), cfg));
  // Before any start there is no failure to report, so `service_error` is empty although
  // `listening` is false. That tells "not started" from "could not start".
  auto before = call("get_lan_info");  // not started yet
  ASSERT_TRUE(before);
  EXPECT_EQ(before->at("listening"), false);
  EXPECT_EQ(before->at("service_error"), "");

  // The service must bind the same loopback address the holder has, or the two sockets might not
  // collide.
  app().state<pelno::lan::ServiceSettings>().bind_address = "127.0.0.1";
  pelno::lan::start_local_service(app(), taken);
  ASSERT_FALSE(pelno::lan::local_service_running(app()));
  auto r = call("get_lan_info");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("listening"), false);
  // The configured port is still given, but `server` and `connect_string` are empty, so a page has
  // no address to show that would not answer.
  EXPECT_EQ(r->at("port"), taken);
  EXPECT_EQ(r->at("server"), "");
  EXPECT_EQ(r->at("connect_string"), "");
  EXPECT_EQ(r->at("pair_code"), "012345");
  EXPECT_NE(r->at("service_error").get<std::string>().find("Address already in use"), std::string::npos) << r->dump();

  // Once the port is free, the next start listens and the reason is gone.
  ::close(holder);
  // There is no stop between the failed start and this one: a failed start must leave the service
  // able to start again. The holder never accepted a connection, so its port is free as soon as it
  // is closed.
  pelno::lan::start_local_service(app(), taken);
  auto after = call("get_lan_info");
  pelno::lan::stop_local_service(app());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at("listening"), true);
  EXPECT_EQ(after->at("port"), taken);
  EXPECT_EQ(after->at("service_error"), "");
  EXPECT_EQ(after->at("connect_string"), "PELNO|local|http://127.0.0.1:" + std::to_string(taken) + "|012345");
}

// A phone can only use the port the service listens on: with local_port 0
// the system picks one, and a port saved after the start is not listened on.
TEST_F(AppCommands, LanInfoGivesThePortTheServiceListensOn) {
  // The first round leaves the saved port at 0, the second saves 18800 over the running service;
  // both must report the port really listened on. 18800 has to come last, since the check after
  // the loop expects it to be the saved port.
  for (uint16_t configured : {uint16_t{0}, uint16_t{18800}}) {
    SCOPED_TRACE(configured);
    auto cfg = pelno::config::load_config(app());
    cfg.local_port = 0;
    cfg.pair_code = "012345";
    ASSERT_TRUE(pelno::config::write_config(app(), cfg));
    app().state<pelno::lan::ServiceSettings>().bind_address = "127.0.0.1";
    pelno::lan::start_local_service(app(), 0);
    const uint16_t listening = pelno::lan::local_service_port(app());
    ASSERT_NE(listening, 0);
    cfg.local_port = configured;  // saved while the service runs
    ASSERT_TRUE(pelno::config::write_config(app(), cfg));

    auto r = call("get_lan_info");
    // Each round ends its own service, so the next start binds anew and the check after the loop
    // sees it stopped.
    pelno::lan::stop_local_service(app());
    ASSERT_TRUE(r);
    const std::string server = "http://127.0.0.1:" + std::to_string(listening);
    EXPECT_EQ(r->at("port"), listening);
    EXPECT_EQ(r->at("server"), server);
    EXPECT_EQ(r->at("connect_string"), "PELNO|local|" + server + "|012345");
  }
  // Not running (stopped): the configured port, not listened on.
  auto r = call("get_lan_info");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("port"), 18800);
  EXPECT_EQ(r->at("listening"), false);
  EXPECT_EQ(r->at("connect_string"), "");
}

// Follows one file from the page's Base64 to disk: "aGVsbG8=" is "hello", and the ":", "\" and "?"
// of the dropped name each become "_".
TEST_F(AppCommands, StagesADroppedFile) {
  // Queues 7 as the next random number; it shows up in the staged name as "-7_", right before the
  // cleaned name.
  t_.random().push({7});
  auto r = call("save_temp_file", {{"filename", "a:b\\c?.txt"}, {"data", "aGVsbG8="}});
  ASSERT_TRUE(r) << r.error();
  const fs::path p = r->get<std::string>();
  EXPECT_EQ(p.parent_path(), staging());
  const std::string name = p.filename().string();
  // The first "_" ends the prefix, so the rest is the cleaned name. This works only while the
  // prefix itself holds no "_".
  EXPECT_EQ(name.substr(name.find('_') + 1), "a_b_c_.txt");
  EXPECT_NE(name.find("-7_"), std::string::npos);
  EXPECT_EQ(read_file(p), "hello");

  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Dropped files may be private, so neither the file nor its folder may be open to group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(staging().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AppCommands, StagedNamesNeverLeaveTheFolder) {
  // Each name must end up as a plain file directly in the staging folder. The empty data decodes
  // to zero bytes, so the file exists with size 0 and is not refused.
  for (const char* hostile : {"../../etc/passwd", "/etc/passwd", "..", "a/../../b", "\\..\\x", "", "*|<>\""}) {
    SCOPED_TRACE(hostile);
    auto r = pelno::shell::save_temp_file(app(), hostile, "");
    ASSERT_TRUE(r) << r.error();
    const fs::path p = *r;
    EXPECT_EQ(p.parent_path(), staging());
    EXPECT_TRUE(fs::is_regular_file(p));
    EXPECT_EQ(fs::file_size(p), 0u);
  }
  // Dots are kept and only the separators are replaced: "../x/y" becomes ".._x_y", which is a
  // single path component and can no longer climb.
  EXPECT_EQ(pelno::shell::clean_staged_name("../x/y"), ".._x_y");
  EXPECT_EQ(pelno::shell::clean_staged_name("a/b\\c:d*e?f\"g<h>i|j"), "a_b_c_d_e_f_g_h_i_j");
  // An empty name gives the prefix and one "_".
  auto empty = pelno::shell::save_temp_file(app(), "", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(fs::path(*empty).filename().string().back(), '_');
}

TEST_F(AppCommands, LongNamesAreStagedShortened) {
  // 80 CJK characters (244 bytes with the extension) are legal on their
  // own; with the staging prefix they would pass 255 bytes.
  std::string name;
  // Each "文" takes 3 bytes in UTF-8, so 80 of them are 240 bytes and ".txt" makes 244. The second
  // name in the loop is 3 + 244 + 244 = 491 bytes, too long even without a prefix.
  for (int i = 0; i < 80; ++i) name += "文";
  name += ".txt";
  for (const std::string& dropped : {name, "会" + name + name}) {
    SCOPED_TRACE(dropped.size());
    auto r = pelno::shell::save_temp_file(app(), dropped, "aGk=");
    ASSERT_TRUE(r) << r.error();
    const fs::path p = *r;
    EXPECT_EQ(p.parent_path(), staging());
    EXPECT_EQ(read_file(p), "hi");
    const std::string staged = p.filename().string();
    EXPECT_LE(staged.size(), 255u);
    // A cut at a fixed byte count could split a 3-byte character, so the result must still be
    // valid UTF-8.
    EXPECT_TRUE(fw::is_valid_utf8(staged));
    const std::string kept = staged.substr(staged.find('_') + 1);
    EXPECT_TRUE(kept.ends_with(".txt")) << staged;
    // Takes the 4 bytes of ".txt" off the kept name and asks whether the dropped name begins with
    // the rest; rfind from position 0 is a prefix test. So the middle is what gets cut, not the
    // start or the extension.
    EXPECT_EQ(dropped.rfind(kept.substr(0, kept.size() - 4), 0), 0u) << "the start is kept: " << staged;
  }
}

TEST_F(AppCommands, ATempFolderWhoseNameIsNotUtf8IsNotUsed) {
  testkit::TempDir root;
  // The byte e9 is "é" in Latin-1 but is not valid UTF-8 alone. The staged path goes back to the
  // page as a JSON string, which could not carry it, so the folder is refused before it is made.
  testkit::TestApp latin1(root / "caf\xe9");
  auto r = pelno::shell::save_temp_file(latin1.handle(), "a.txt", "aGk=");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("创建临时目录失败: 临时目录名不是有效的 UTF-8: ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(pelno::shell::staging_dir(latin1.handle())));
}

TEST_F(AppCommands, NulInANameIsAWriteError) {
  // The length 3 is given so that the string keeps its NUL; built from the literal alone it would
  // be just "a". A system call would likewise stop at the NUL and use a shorter name, hence the
  // error.
  auto r = pelno::shell::save_temp_file(app(), std::string("a\0b", 3), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("写入临时文件失败: ", 0), 0u);
}

// The strict decoder's cases are the framework's (tests/fw/base64_test.cpp).
TEST_F(AppCommands, StrictBase64) {
  // Counts the folder's entries before and after, with a folder not yet made counting as none, to
  // show that a failed decode leaves no file behind. The ":" of "data:" is outside the Base64
  // alphabet.
  const size_t before = fs::exists(staging()) ? std::distance(fs::directory_iterator(staging()), {}) : 0;
  auto r = call("save_temp_file", {{"filename", "x"}, {"data", "data:aGVsbG8="}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Base64 解码失败: ", 0), 0u) << r.error();
  const size_t after = fs::exists(staging()) ? std::distance(fs::directory_iterator(staging()), {}) : 0;
  EXPECT_EQ(before, after);
}

TEST_F(AppCommands, StagingFolderMustBeOurs) {
  // A link planted where the folder should be is refused.
  fs::create_directories(staging().parent_path());
  const fs::path elsewhere = t_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  // The link leads to a real folder, so a check that merely follows it would find a directory and
  // be satisfied. The empty `elsewhere` below proves nothing was written through it.
  fs::create_directory_symlink(elsewhere, staging());
  auto r = pelno::shell::save_temp_file(app(), "x", "aGk=");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("创建临时目录失败: ", 0), 0u);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // Removes the link itself, not the folder it leads to, which frees the path for the next half of
  // the test.
  fs::remove(staging());

  // A folder of ours that others could read is closed to 0700.
  fs::create_directory(staging());
  ::chmod(staging().c_str(), 0755);
  // The mode was set with chmod because the mode given at creation is narrowed by the umask.
  // Staging must succeed here and tighten the folder, not refuse it.
  ASSERT_TRUE(pelno::shell::save_temp_file(app(), "x", "aGk="));
  struct stat st {};
  ASSERT_EQ(::stat(staging().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AppCommands, DeleteOnlyInsideTheStagingFolder) {
  auto staged = pelno::shell::save_temp_file(app(), "drop.bin", "aGk=");
  ASSERT_TRUE(staged);
  const fs::path outside = t_.root() / "keep.txt";
  std::ofstream(outside) << "keep";
  fs::create_directories(staging() / "sub");

  // Every path here is answered with null, just like a real deletion, so the answer cannot show
  // whether something was removed. The exists checks after the loop do that.
  for (const std::string& p :
       {outside.string(), (staging() / ".." / "keep.txt").string(), std::string("keep.txt"), staging().string(),
        (staging() / "sub").string(), std::string(""), (staging() / "missing").string()}) {
    SCOPED_TRACE(p);
    auto r = call("delete_temp_file", {{"path", p}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, fw::Json());
  }
  EXPECT_TRUE(fs::exists(outside));
  // A folder inside the staging folder is not deleted either, although its path lies in bounds.
  EXPECT_TRUE(fs::exists(staging() / "sub"));
  EXPECT_TRUE(fs::exists(*staged));

  ASSERT_TRUE(call("delete_temp_file", {{"path", *staged}}));
  EXPECT_FALSE(fs::exists(*staged));

  // A link put in place of the folder leads nowhere.
  const fs::path elsewhere = t_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "victim") << "v";
  fs::remove_all(staging());
  fs::create_directory_symlink(elsewhere, staging());
  // As text this path is inside the staging folder, but it resolves to `elsewhere`. A check of the
  // path's prefix alone would delete the victim.
  ASSERT_TRUE(call("delete_temp_file", {{"path", (staging() / "victim").string()}}));
  EXPECT_TRUE(fs::exists(elsewhere / "victim"));
}

TEST_F(AppCommands, OpenFile) {
  const fs::path f = t_.root() / "file.txt";
  std::ofstream(f) << "x";
  ASSERT_TRUE(call("open_file", {{"path", f.string()}}));
  ASSERT_TRUE(call("open_file", {{"path", t_.root().string()}}));  // a folder opens too
  EXPECT_EQ(opener().opened(), (std::vector<std::string>{"path:" + f.string(), "path:" + t_.root().string()}));

  // A missing path gets its own message with the path in it, unlike a failure of the opener, whose
  // reason is passed on behind a different prefix.
  auto r = call("open_file", {{"path", "/no/such/file"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "文件不存在: /no/such/file");

  opener().fail_with("no handler");
  r = call("open_file", {{"path", f.string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "打开文件失败: no handler");
}

TEST_F(AppCommands, OpenUrlOnlyInScope) {
  for (const char* url :
       {"https://example.com/a?b=c", "http://x", "mailto:a@b.c", "tel:123", "HTTPS://X", "tel:*31#"}) {
    SCOPED_TRACE(url);
    ASSERT_TRUE(call("open_url", {{"url", url}}));
  }
  // An allowed scheme is not enough: a bare "https:" and URLs holding a space, tab or newline are
  // refused too. The error repeats the URL unchanged.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "https:", "", "/bin/sh",
                          "https://x\n--flag", "smb://host/share", "http://a b/--help", "https://x\t-y"}) {
    SCOPED_TRACE(url);
    auto r = call("open_url", {{"url", url}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("打开 URL 失败: Not allowed to open url ") + url);
  }
  // Only the six admitted URLs reached the opener; the refused ones were stopped before it.
  EXPECT_EQ(opener().opened().size(), 6u);
  opener().fail_with("nope");
  auto r = call("open_url", {{"url", "https://x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "打开 URL 失败: nope");
}

// The program's own command and the opener plugin's admit the same URLs.
TEST_F(AppCommands, OpenUrlAdmitsWhatTheOpenerPluginAdmits) {
  // Only agreement is checked, with no expected result per URL. A rule changed in just one of the
  // two places fails here, for instance on blanks at either end, a DEL byte or non-ASCII text.
  const auto authority = pelno::context::Authority::build();
  for (const char* url : {"https://", "http://a b/--help", "tel:*31#", "mailto:", "https://x\x7f", "HTTP://X",
                          "https://\xe4\xb8\xad", " https://x", "https://x "}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(static_cast<bool>(call("open_url", {{"url", url}})), static_cast<bool>(authority.check_open_url(url)));
  }
}

TEST_F(AppCommands, Autostart) {
  EXPECT_EQ(*call("get_autostart"), fw::Json(false));
  ASSERT_TRUE(call("set_autostart", {{"enabled", true}}));
  EXPECT_EQ(*call("get_autostart"), fw::Json(true));
  ASSERT_TRUE(call("set_autostart", {{"enabled", false}}));
  EXPECT_EQ(*call("get_autostart"), fw::Json(false));

  // From here both directions fail, each with its own prefix before the same reason. The state
  // read afterwards must still be off, so a failed enable is not remembered as done.
  autostart().fail_with("read-only");
  auto r = call("set_autostart", {{"enabled", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "启用开机自启失败: read-only");
  r = call("set_autostart", {{"enabled", false}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "禁用开机自启失败: read-only");
  EXPECT_EQ(*call("get_autostart"), fw::Json(false));
  EXPECT_EQ(*call("ismsix"), fw::Json(false));
}

// A finish notice that no speech waits for is answered with null and has no error, and a repeated
// one is accepted as well.
TEST_F(AppCommands, TtsFinishedWithNothingWaiting) {
  auto r = call("tts_finished");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, fw::Json());
  EXPECT_TRUE(call("tts_finished"));
}

}  // namespace
}  // namespace shell_test
