/*
 * Shows GTK choosers and message boxes for callers on other threads and gives back the user's
 * answer as a plain value. Each public call passes run_dialog two functions: one builds the
 * widget, the other reads the answer from it. run_dialog queues the building on the loop and
 * blocks on a future; the "response" signal later runs on_response on the loop, which collects the
 * answer, destroys the widget and wakes the caller. Paths chosen in open() are also checked for
 * UTF-8 before they are returned.
 */
#include "fw/platform/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <filesystem>
#include <future>
#include <memory>

#include "fw/page_bridge.hpp"

namespace fw::platform {
namespace {

// One dialog in flight: built on the loop, answered from its "response".
template <class T>
struct Pending {
  // Fulfilled once, by on_response; the caller of run_dialog waits on its future.
  std::promise<T> promise;
  // Runs on the loop with the dialog still alive and the GTK response code, so it may read
  // widgets.
  std::function<T(GtkDialog*, int)> collect;
};

// Owns `data` from here on: the Pending made by run_dialog is deleted after its one answer. The
// future keeps the shared state alive, so the caller may still be reading the value then.
template <class T>
void on_response(GtkDialog* dialog, int response, gpointer data) {
  auto* p = static_cast<Pending<T>*>(data);
  // The answer must be read before the destroy, which takes the chooser and its selection with it.
  // The promise is set after the destroy, so the caller resumes with the dialog already gone.
  T value = p->collect(dialog, response);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  p->promise.set_value(std::move(value));
  delete p;
}

// Runs `build` on the loop, shows the dialog it makes and waits for the
// answer that `collect` reads from it.
template <class T>
Result<T> run_dialog(const GtkDialogs::RunOnLoop& run_on_loop, const std::function<bool()>& on_loop_thread,
                     std::function<GtkWidget*()> build, std::function<T(GtkDialog*, int)> collect) {
  // Waiting on the loop thread would never end: the queued build and the "response" signal both
  // need the loop that answer.get() would be blocking.
  if (on_loop_thread && on_loop_thread()) return err("a dialog cannot be waited for on the event-loop thread");
  auto* pending = new Pending<T>();
  pending->collect = std::move(collect);
  // Taken before the work is queued, because on_response may have deleted `pending` by the time
  // this thread goes on.
  auto answer = pending->promise.get_future();
  run_on_loop([pending, build = std::move(build)] {
    GtkWidget* dialog = build();
    // The main window stays above other windows; so must its dialogs.
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response<T>), pending);
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  return answer.get();
}

// GTK gives the caller both the list and its strings, so each name is freed once copied, and then
// the list nodes.
std::vector<std::string> take_filenames(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n; n = n->next) {
    out.emplace_back(static_cast<char*>(n->data));
    g_free(n->data);
  }
  g_slist_free(names);
  return out;
}

}  // namespace

GtkDialogs::GtkDialogs(RunOnLoop run_on_loop, std::function<bool()> on_loop_thread)
    : run_on_loop_(std::move(run_on_loop)), on_loop_thread_(std::move(on_loop_thread)) {}

// Each letter becomes a two-case bracket and other characters stay as they are: "tar.gz" gives
// "*.[tT][aA][rR].[gG][zZ]", "mp3" gives "*.[mM][pP]3".
std::string GtkDialogs::extension_pattern(const std::string& extension) {
  if (extension == "*" || extension.empty()) return "*";
  std::string p = "*.";
  for (char c : extension) {
    // std::isalpha is undefined for negative values, which a plain char holding a UTF-8 byte can
    // have.
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      p += '[';
      p += static_cast<char>(std::tolower(u));
      p += static_cast<char>(std::toupper(u));
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // Within brackets `*` and `?` stand for themselves, so "c?" gives "*.[cC][?]" and does not
      // match "x.cc".
      p += '[';
      p += c;
      p += ']';
    } else {
      p += c;
    }
  }
  return p;
}

// A chosen path that is not UTF-8 is refused by name, not passed on mangled.
static Result<std::optional<std::vector<std::string>>> refuse_non_utf8(
    Result<std::optional<std::vector<std::string>>> r) {
  // An error and a cancelled dialog (ok, but no value) pass through unchanged; there are paths to
  // check only when both layers hold something.
  if (!r || !*r) return r;
  PELNO_TRY(ok, bridge::refuse_non_utf8_paths(**r));
  return r;
}

Result<std::optional<std::vector<std::string>>> GtkDialogs::open(const OpenDialogOptions& options) {
  using Answer = std::optional<std::vector<std::string>>;
  return refuse_non_utf8(run_dialog<Answer>(
      run_on_loop_, on_loop_thread_,
      [options] {
        GtkFileChooserAction action =
            options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        std::string title = !options.title.empty() ? options.title : (options.directory ? "选择文件夹" : "打开文件");
        GtkWidget* dialog =
            gtk_file_chooser_dialog_new(title.c_str(), nullptr, action, "取消(_C)", GTK_RESPONSE_CANCEL,
                                        options.directory ? "选择(_S)" : "打开(_O)", GTK_RESPONSE_ACCEPT, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        // The answer is read as file names, which a remote location may not have.
        gtk_file_chooser_set_local_only(chooser, TRUE);
        gtk_file_chooser_set_select_multiple(chooser, options.multiple);
        for (const auto& f : options.filters) {
          GtkFileFilter* filter = gtk_file_filter_new();
          gtk_file_filter_set_name(filter, f.name.c_str());
          // A file passes a filter when one of its patterns matches, so the extensions of one
          // filter are alternatives.
          for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
          gtk_file_chooser_add_filter(chooser, filter);
        }
        return dialog;
      },
      [](GtkDialog* dialog, int response) -> Answer {
        // Closing the window sends a response code of its own, so whatever is not ACCEPT counts as
        // no choice.
        if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
        auto names = take_filenames(GTK_FILE_CHOOSER(dialog));
        // With this a present answer holds at least one path.
        if (names.empty()) return std::nullopt;
        return names;
      }));
}

Result<std::optional<std::string>> GtkDialogs::save(const SaveDialogOptions& options) {
  using Answer = std::optional<std::string>;
  return run_dialog<Answer>(
      run_on_loop_, on_loop_thread_,
      [options] {
        std::string title = !options.title.empty() ? options.title : "保存文件";
        GtkWidget* dialog =
            gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "取消(_C)",
                                        GTK_RESPONSE_CANCEL, "保存(_S)", GTK_RESPONSE_ACCEPT, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        // GTK asks about an existing file while the chooser is still open, so an ACCEPT already
        // includes the user's consent to replace it.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        // "/home/u/a.txt" preselects the folder "/home/u" and the name "a.txt"; "a.txt" sets only
        // the name, and "/home/u/" only the folder. A folder that does not exist is left out, but
        // the name is still offered.
        if (!options.default_path.empty()) {
          std::filesystem::path p(options.default_path);
          // With an error code is_directory answers false for a folder it cannot check, instead of
          // throwing inside the loop.
          std::error_code ec;
          if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
            gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
          if (p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        }
        return dialog;
      },
      [](GtkDialog* dialog, int response) -> Answer {
        if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
        char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (!name) return std::nullopt;
        std::string out(name);
        g_free(name);
        return out;
      });
}

Result<void> GtkDialogs::message(const std::string& title, const std::string& message, const std::string& kind) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (kind == "warning") type = GTK_MESSAGE_WARNING;
  if (kind == "error") type = GTK_MESSAGE_ERROR;
  // The bool carries nothing, since T needs a value for the promise; the result matters only for
  // run_dialog's refusal on the loop thread.
  auto r = run_dialog<bool>(
      run_on_loop_, on_loop_thread_,
      [title, message, type] {
        // The text is shown as plain text, never read as markup.
        GtkWidget* dialog =
            gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", message.c_str());
        if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        return dialog;
      },
      [](GtkDialog*, int) { return true; });
  if (!r) return err(r.error());
  return {};
}

}  // namespace fw::platform
