// The GTK dialogs on a real display: each call blocks its task while the
// dialog waits on the GTK loop, and answers what the user chose. Skipped
// without a display (the end-to-end session covers them there).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fw/platform/gtk_dialogs.hpp"
#include "testkit/temp_dir.hpp"

// Last: its X11 macros clash with the test framework's names.
#include <gdk/gdkx.h>

// Passed to posix_spawnp so that the child inherits the environment, including DISPLAY.
extern char** environ;

// GTK, fontconfig and friends keep process-lifetime caches.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this function by its exact name, hence the C linkage. The string holds one
  // "leak:" pattern per line, and leaks whose stack matches one are not reported.
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
         "leak:libfontconfig\nleak:libpango\nleak:libcairo\nleak:libX11\nleak:libharfbuzz\nleak:libatk\n"
         "leak:libdbus\nleak:libgdk_pixbuf\nleak:librsvg\n";
}

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set once for the suite, before the first test; every test is skipped while it is false.
bool gtk_ready = false;
std::thread::id loop_thread;

// Can be called from any thread: the function is moved to the heap and attached to the default
// main context, and it runs when the GTK thread next turns the loop.
void run_on_loop(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // Removing the source after one run also calls the destroy notifier, which deletes the
        // heap copy.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Returns null when no dialog is up, and the last match when there are several. It asks for a
// mapped window as well as a visible one, because press_escape needs a real X window.
GtkWidget* visible_dialog() {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next)
    if (GTK_IS_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data)) &&
        gtk_widget_get_mapped(GTK_WIDGET(t->data)))
      found = GTK_WIDGET(t->data);
  // Only the list belongs to the caller; the widgets in it are borrowed.
  g_list_free(tops);
  return found;
}

// Runs `call` on a task thread while this (the GTK) thread turns the loop
// and hands each visible dialog to `act` until it says it is done.
template <class T>
T answer_while(std::function<T()> call, std::function<bool(GtkWidget*)> act) {
  // The launch policy matters: a deferred task would never report ready, and the loop below would
  // not end. The call needs its own thread because it blocks until this one has served the dialog.
  auto result = std::async(std::launch::async, std::move(call));
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // A key press sent to a window that has just been mapped can be lost:
  // a dialog still showing 2 s after its answer is answered again.
  auto next_act = std::chrono::steady_clock::now();
  while (result.wait_for(0s) != std::future_status::ready) {
    // Handles everything pending without blocking, so the result and the deadline are still
    // checked when no events arrive.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (std::chrono::steady_clock::now() >= next_act)
      if (GtkWidget* d = visible_dialog())
        if (act(d)) next_act = std::chrono::steady_clock::now() + 2s;
    // Cancelling lets the blocked call return; otherwise the test would hang. The deadline then
    // moves on by 30 s, so a further dialog can be cancelled in the same way.
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the dialog was not answered";
      if (GtkWidget* d = visible_dialog()) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
      deadline += 30s;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Work the dialog left queued is finished here, so it does not leak into the next test.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return result.get();
}

// Returns false if xdotool is missing or reports an error, so the caller can close the dialog in
// another way. True means only that the key was sent, not that the dialog reacted to it.
bool press_escape(GtkWidget* dialog) {
  std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(dialog)));
  const char* argv[] = {"xdotool", "key", "--window", xid.c_str(), "Escape", nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  int status = 0;
  // The loop stands still during this wait; the dialog handles the key on a later pass in
  // answer_while.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class GtkDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* display = std::getenv("DISPLAY");
    // gtk_init_check returns false when the display cannot be opened, where gtk_init would end the
    // process.
    if (display && *display) gtk_ready = gtk_init_check(nullptr, nullptr);
    // Tests run on this same thread, which makes it the GTK loop thread.
    loop_thread = std::this_thread::get_id();
  }
  void SetUp() override {
    if (!gtk_ready) GTEST_SKIP() << "no display";
  }
  // The dialogs refuse calls from the loop thread, so the tests make them inside answer_while's
  // task and never directly.
  fw::platform::GtkDialogs dialogs_{run_on_loop, [] { return std::this_thread::get_id() == loop_thread; }};
  testkit::TempDir tmp_{"pelno-dialog"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(GtkDialogTest, OpenManyFilesWithFilters) {
  // One extension is in upper case and one in lower, so the "png" filter has to match both for two
  // files to be selected.
  std::ofstream(dir_ / "a.PNG") << "a";
  std::ofstream(dir_ / "b.png") << "b";
  fw::OpenDialogOptions options;
  options.title = "选择要发送的文件";
  options.multiple = true;
  options.filters = {{"图片", {"png", "jpg"}}, {"全部", {"*"}}};
  // The callback runs again and again on the same dialog: the first visit checks the setup and
  // opens the folder, later visits try to select and accept.
  int step = 0;
  auto r = answer_while<fw::Result<std::optional<std::vector<std::string>>>>(
      [&] { return dialogs_.open(options); },
      [&](GtkWidget* d) {
        auto* chooser = GTK_FILE_CHOOSER(d);
        if (step == 0) {
          EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "选择要发送的文件");
          EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
          EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
          GSList* filters = gtk_file_chooser_list_filters(chooser);
          std::vector<std::string> names;
          for (GSList* f = filters; f; f = f->next)
            names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
          g_slist_free(filters);
          EXPECT_EQ(names, (std::vector<std::string>{"图片", "全部"}));
          gtk_file_chooser_set_current_folder(chooser, dir_.c_str());
          step = 1;
          // Returning false means "not answered yet", so the next pass calls again without the 2 s
          // pause.
          return false;
        }
        // The folder loads asynchronously, so select-all may catch nothing or only part of it. The
        // count is checked before accepting.
        gtk_file_chooser_select_all(chooser);
        GSList* sel = gtk_file_chooser_get_filenames(chooser);
        guint n = g_slist_length(sel);
        g_slist_free_full(sel, g_free);
        if (n < 2) return false;  // the folder is still loading
        gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
        return true;
      });
  ASSERT_TRUE(r) << r.error();
  // There are two levels: an error in the result is a failure, while an empty optional means the
  // user cancelled.
  ASSERT_TRUE(r->has_value());
  auto paths = **r;
  // The order of the chooser's selection is not something to rely on.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{(dir_ / "a.PNG").string(), (dir_ / "b.png").string()}));
}

TEST_F(GtkDialogTest, EscapeCancelsAFolderChoice) {
  int tries = 0;
  fw::OpenDialogOptions options;
  options.directory = true;
  auto r = answer_while<fw::Result<std::optional<std::vector<std::string>>>>(
      [&] { return dialogs_.open(options); },
      [&](GtkWidget* d) {
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(d)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        // Without xdotool, or when the synthetic key went astray (the dialog
        // still shows 2 s later), the window-manager close stands in for it.
        if (tries++ > 0 || !press_escape(d)) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT);
        return true;
      });
  ASSERT_TRUE(r) << r.error();
  // Cancelling is a success without a value, not an error.
  EXPECT_FALSE(r->has_value());
}

TEST_F(GtkDialogTest, SaveStartsFromTheDefaultPath) {
  fw::SaveDialogOptions options;
  // The file is never created. The dialog has to split this path into a folder and a suggested
  // name, and the accepted path must join them again.
  options.default_path = (dir_ / "report.txt").string();
  auto r = answer_while<fw::Result<std::optional<std::string>>>(
      [&] { return dialogs_.save(options); },
      [&](GtkWidget* d) {
        auto* chooser = GTK_FILE_CHOOSER(d);
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
        char* name = gtk_file_chooser_get_current_name(chooser);
        EXPECT_STREQ(name, "report.txt");
        g_free(name);
        gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
        return true;
      });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::optional<std::string>((dir_ / "report.txt").string()));
}

TEST_F(GtkDialogTest, MessageWaitsForOk) {
  auto r = answer_while<fw::Result<void>>([&] { return dialogs_.message("提示", "<b>不是标记</b>", "warning"); },
                                          [&](GtkWidget* d) {
                                            EXPECT_TRUE(GTK_IS_MESSAGE_DIALOG(d));
                                            EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "提示");
                                            // These start out different from the expected values,
                                            // so a property that was not read cannot pass by
                                            // accident.
                                            gchar* text = nullptr;
                                            gboolean markup = TRUE;
                                            GtkMessageType type = GTK_MESSAGE_OTHER;
                                            g_object_get(d, "text", &text, "use-markup", &markup, "message-type", &type,
                                                         nullptr);
                                            // The tags must come back as literal text with markup
                                            // off; otherwise a message could style itself.
                                            EXPECT_STREQ(text, "<b>不是标记</b>");
                                            EXPECT_FALSE(markup);
                                            EXPECT_EQ(type, GTK_MESSAGE_WARNING);
                                            g_free(text);
                                            // message() stays blocked on its task thread until
                                            // this response arrives.
                                            gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
                                            return true;
                                          });
  EXPECT_TRUE(r) << r.error();
}

}  // namespace
