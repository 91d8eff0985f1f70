// The Linux opener and autostart layers, without a display.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fw/platform/gio_opener.hpp"
#include "fw/platform/gtk_dialogs.hpp"
#include "fw/platform/xdg_autostart.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_seams.hpp"

namespace {
namespace fs = std::filesystem;

// Stands in for the real launcher by recording each URI. The opener captures `this`, so a Launches
// object must stay in place and outlive the openers it hands out.
struct Launches {
  std::vector<std::string> uris;
  std::string fail;
  fw::platform::GioOpener opener() {
    return fw::platform::GioOpener([this](const std::string& uri) -> fw::Result<void> {
      // A refused launch returns before the URI is recorded. `fail` is read on each call, so a
      // test can set it after the opener was made.
      if (!fail.empty()) return fw::err(fail);
      uris.push_back(uri);
      return {};
    });
  }
};

TEST(GioOpener, UrlsGoUnchangedAsOneUri) {
  Launches l;
  auto opener = l.opener();
  // The shell characters in these strings would change the result if a URL ever went through a
  // shell or was split or encoded again.
  const std::string urls[] = {"https://example.com/a?b=1&c=$(touch /tmp/x);ls", "mailto:someone@example.com",
                              "tel:+8610000", "http://[::1]:8080/`id`"};
  for (const auto& u : urls) EXPECT_TRUE(opener.open_url(u)) << u;
  EXPECT_EQ(l.uris, std::vector<std::string>(std::begin(urls), std::end(urls)));

  // These must be turned down before the launcher is reached; the unchanged count below proves
  // that nothing was recorded for them.
  for (const char* bad : {"", "no scheme here", "/etc/passwd"}) EXPECT_FALSE(opener.open_url(bad)) << bad;
  EXPECT_FALSE(opener.open_url(std::string("https://a\0b", 11)));
  EXPECT_EQ(l.uris.size(), std::size(urls));

  l.fail = "no handler";
  auto r = opener.open_url("https://example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no handler");
}

TEST(GioOpener, PathsBecomeFileUris) {
  Launches l;
  auto opener = l.opener();
  struct Case {
    std::string path;
    // "#" and "?" have to be encoded or they would begin a fragment or a query, and "ü" becomes
    // its two UTF-8 bytes, %C3%BC. The last case also drops the trailing slash.
    std::string uri;
  } cases[] = {
      {"/tmp/a b/ü#?.txt", "file:///tmp/a%20b/%C3%BC%23%3F.txt"},
      {"/tmp/x;$(rm -rf ~)`id`", "file:///tmp/x%3B$(rm%20-rf%20~)%60id%60"},
      {"/home/u/Downloads/Pelno/", "file:///home/u/Downloads/Pelno"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(opener.open_path(c.path)) << c.path;
    EXPECT_EQ(l.uris.back(), c.uri) << c.path;
  }
  // A relative path is resolved against the current directory, because a file URI needs an
  // absolute one. GLib's own conversion supplies the expected value.
  auto rel = fw::platform::GioOpener::file_uri("some file.txt");
  ASSERT_TRUE(rel);
  char* expected = g_filename_to_uri((fs::current_path() / "some file.txt").c_str(), nullptr, nullptr);
  EXPECT_EQ(*rel, expected);
  g_free(expected);
  EXPECT_FALSE(opener.open_path(""));
}

TEST(GioOpener, GioRefusesASchemeWithoutHandler) {
  // Goes through the real GIO launcher, with a scheme nothing should be registered for, so no
  // program starts and the error comes from GIO itself.
  auto r = fw::platform::GioOpener::launch_with_gio("pelno-test-no-handler:thing");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  fw::platform::XdgAutostart plugin(const std::string& exe) const {
    // The configuration folder lies inside the temporary directory, so the tests leave the user's
    // real autostart entries alone.
    return fw::platform::XdgAutostart("com.pelno.desktop", "Pelno", exe, root_ / "config");
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The program a session would start from the entry's Exec line.
  static std::vector<std::string> exec_argv(const fs::path& entry) {
    // The layers are undone in the reverse order of writing: the key file's backslash escapes
    // first, then "%%", then the shell-style quotes. Another order would misread paths that
    // contain backslashes or percent signs.
    GKeyFile* kf = g_key_file_new();
    EXPECT_TRUE(g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr));
    char* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    g_key_file_free(kf);
    // A missing Exec key gives null, which turns into an empty line and then into an empty
    // argument list, so the comparison in the test fails instead of crashing.
    std::string line = exec ? exec : "";
    g_free(exec);
    // Field codes: "%%" is a literal "%".
    std::string expanded;
    for (size_t i = 0; i < line.size(); ++i) {
      expanded += line[i];
      // The first "%" is already copied, so the second is skipped: "100%%" becomes "100%".
      if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
    }
    int argc = 0;
    char** argv = nullptr;
    std::vector<std::string> out;
    if (g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) {
      for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
      g_strfreev(argv);
    }
    return out;
  }
  // Must be declared before `root_`, which is initialized from it.
  testkit::TempDir tmp_{"pelno-autostart"};
  const fs::path root_ = tmp_.path();
};

TEST_F(XdgAutostartTest, ConfigHomeFollowsTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string expected;
  } cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/h"}}, "/x/cfg"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config"},
      {{{"XDG_CONFIG_HOME", "relative/cfg"}, {"HOME", "/h"}}, "/h/.config"},
      {{{"HOME", "/home/u"}}, "/home/u/.config"},
  };
  // An empty or relative XDG_CONFIG_HOME is ignored in favour of .config under HOME. Even with
  // neither variable set, the next check demands a path that is not empty.
  for (const auto& c : cases) EXPECT_EQ(fw::platform::XdgAutostart::config_home(testkit::MapEnv(c.vars)), c.expected);
  EXPECT_FALSE(fw::platform::XdgAutostart::config_home(testkit::MapEnv()).empty());
}

TEST_F(XdgAutostartTest, ExecLineStartsExactlyTheProgram) {
  // Each path holds something that one of the layers treats specially: spaces, quotes, "$",
  // backticks, backslashes, percent signs, a line break or non-ASCII text.
  const std::string paths[] = {"/opt/pelno/pelno", "/home/u/my apps/pelno", "/tmp/q\"uote/d$ollar/b`tick`/back\\slash",
                               "/tmp/100%/pelno",  "/tmp/new\nline/pelno",  "/tmp/单元/pelno"};
  for (const auto& exe : paths) {
    auto p = plugin(exe);
    ASSERT_TRUE(p.enable()) << exe;
    // The whole path must come back as a single argument; an unquoted space would split it into
    // two.
    EXPECT_EQ(exec_argv(p.entry_path()), std::vector<std::string>{exe}) << read(p.entry_path());
  }
  EXPECT_EQ(*fw::platform::XdgAutostart::exec_value("/a b/100%"), "\"/a b/100%%\"");
  // The input has one backslash and the result has four: quoting doubles it, then the key file
  // escaping doubles it again.
  EXPECT_EQ(*fw::platform::XdgAutostart::exec_value("/a\\b"), "\"/a\\\\\\\\b\"");
  // A desktop entry is UTF-8 text, so a path that is not valid UTF-8 cannot be written faithfully
  // and is refused.
  EXPECT_FALSE(fw::platform::XdgAutostart::exec_value("/tmp/\xff\xfe/pelno"));
}

TEST_F(XdgAutostartTest, StateIsReadFromTheDisk) {
  auto p = plugin("/opt/pelno/pelno");
  EXPECT_EQ(p.entry_path(), root_ / "config" / "autostart" / "com.pelno.desktop.desktop");
  // A missing entry is a successful answer of "off", not an error.
  EXPECT_FALSE(*p.is_enabled());
  ASSERT_TRUE(p.enable());
  ASSERT_TRUE(p.enable());  // again: still one entry
  EXPECT_TRUE(*p.is_enabled());
  std::string text = read(p.entry_path());
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("Name=Pelno\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=\"/opt/pelno/pelno\"\n"), std::string::npos);
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(p.entry_path().parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "no temporary file is left";

  // Entries changed by hand or by the desktop's own settings.
  struct Case {
    // Either key can switch an entry off while the file stays in place. Text that does not parse,
    // or that lacks the [Desktop Entry] group, also reads as off without an error.
    std::string text;
    bool on;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nType=Application\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nType=Application\nExec=x\nHidden=false\n", true},
      {"not a desktop file\n", false},
      {"[Other]\nExec=x\n", false},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // is_enabled() reads it.
    std::ofstream(p.entry_path(), std::ios::trunc) << c.text;
    auto on = p.is_enabled();
    ASSERT_TRUE(on) << c.text;
    EXPECT_EQ(*on, c.on) << c.text;
  }

  ASSERT_TRUE(p.disable());
  EXPECT_FALSE(fs::exists(p.entry_path()));
  EXPECT_FALSE(*p.is_enabled());
  EXPECT_TRUE(p.disable());  // already off
}

TEST_F(XdgAutostartTest, UnwritableFolderIsAnError) {
  // A regular file in place of the folder blocks its creation even for root, which permission bits
  // would not stop.
  std::ofstream(root_ / "config") << "a file where the folder should be";
  auto p = plugin("/opt/pelno/pelno");
  auto r = p.enable();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("cannot create"), std::string::npos) << r.error();
}

TEST(GtkDialogs, FilterPatternsMatchAnyCase) {
  // Each letter becomes a two-case set, while digits and dots stay as they are.
  EXPECT_EQ(fw::platform::GtkDialogs::extension_pattern("png"), "*.[pP][nN][gG]");
  EXPECT_EQ(fw::platform::GtkDialogs::extension_pattern("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
  EXPECT_EQ(fw::platform::GtkDialogs::extension_pattern("mp3"), "*.[mM][pP]3");
  // The bare wildcard gets no "*." prefix, which would leave out files without an extension.
  EXPECT_EQ(fw::platform::GtkDialogs::extension_pattern("*"), "*");
  // Brackets are glob syntax, so each is wrapped in a set of its own: "[" becomes "[[]" and "]"
  // becomes "[]]".
  EXPECT_EQ(fw::platform::GtkDialogs::extension_pattern("a[1]"), "*.[aA][[]1[]]");
}

TEST(GtkDialogs, RefusesToWaitOnTheLoopThread) {
  bool queued = false;
  // The second function claims that the caller is on the loop thread. Waiting there would
  // deadlock, since that same thread has to run the dialog, so the call must fail before it queues
  // anything.
  fw::platform::GtkDialogs dialogs([&](std::function<void()>) { queued = true; }, [] { return true; });
  auto r = dialogs.open({});
  ASSERT_FALSE(r);
  EXPECT_FALSE(queued);
}

}  // namespace
