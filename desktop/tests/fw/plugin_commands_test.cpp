/*
 * Sends plugin commands, keyed like "plugin:store|get", through the command table as a page would
 * and compares each answer as JSON text. The fixture builds an application from recording fakes
 * over a temp folder, and its call() invokes the table, waits for the callback and turns a failure
 * into "error: <text>". Tests then check that text, what the fakes noted down, or the store file
 * on disk. Each test gets a fresh fixture, so ids count from 1 again, but inside a test the order
 * of calls matters: later steps use ids and content left by earlier ones.
 */
#include "fw/plugin_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "fw/app.hpp"
#include "fw/store.hpp"
#include "testkit/recording_plugins.hpp"
#include "support/log_capture.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_seams.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using fw::Json;
using namespace std::chrono_literals;

// A window with fixed geometry that writes its state-changing calls down as short texts, so that a
// test can compare the whole sequence at once.
class FakeWindow final : public fw::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  // A scale other than 1 makes a missed conversion visible: a physical 760x192 has to arrive as a
  // logical 380x96.
  fw::Result<double> scale_factor() const override { return 2.0; }
  fw::Result<fw::PhysicalPosition> outer_position() const override { return fw::PhysicalPosition{960, 400}; }
  fw::Result<fw::PhysicalSize> outer_size() const override { return fw::PhysicalSize{760, 192}; }
  fw::Result<fw::PhysicalSize> inner_size() const override { return fw::PhysicalSize{760, 192}; }
  fw::Result<std::optional<fw::Monitor>> current_monitor() const override {
    return std::optional<fw::Monitor>(fw::Monitor{"HDMI-1", {0, 0}, {3840, 2160}, 2.0});
  }
  fw::Result<bool> is_visible() const override { return true; }
  fw::Result<bool> is_minimized() const override { return false; }
  fw::Result<void> set_size(fw::LogicalSize s) override { return note(fmt::format("size {}x{}", s.width, s.height)); }
  // The prefix tells which overload the command picked, "phys" or "log", since a position reaches
  // the window in the unit the page gave.
  fw::Result<void> set_position(fw::PhysicalPosition p) override { return note(fmt::format("phys {},{}", p.x, p.y)); }
  fw::Result<void> set_position(fw::LogicalPosition p) override { return note(fmt::format("log {},{}", p.x, p.y)); }
  fw::Result<void> show() override { return note("show"); }
  fw::Result<void> hide() override { return note("hide"); }
  fw::Result<void> set_focus() override { return note("focus"); }
  fw::Result<void> minimize() override { return note("minimize"); }
  fw::Result<void> unminimize() override { return note("unminimize"); }
  fw::Result<void> set_always_on_top(bool on) override { return note(fmt::format("top {}", on)); }
  fw::Result<void> set_skip_taskbar(bool on) override { return note(fmt::format("skip {}", on)); }
  fw::Result<void> set_ignore_cursor_events(bool on) override { return note(fmt::format("ignore {}", on)); }
  // Fails with the text in fail_ when that is set, and then records nothing. With fail_ empty it
  // succeeds like the others.
  fw::Result<void> start_dragging() override {
    if (!fail_.empty()) return fw::err(fail_);
    return note("drag");
  }
  // Events sent through a window are dropped. The event test reads FakeHost::sent, which is filled
  // by the host's own emit and emit_to.
  void emit(const std::string&, const Json&) override {}

  // Kept in call order and without a lock, so read it after call() has returned the answer.
  std::vector<std::string> calls;
  std::string fail_;

 private:
  // Returns success, so that each recording setter stays a single expression.
  fw::Result<void> note(std::string s) {
    calls.push_back(std::move(s));
    return {};
  }
  std::string label_;
};

// A host with two windows, "main" and "popup". It notes events, exit codes and restarts instead of
// acting on them, so the test process keeps running after an exit command.
class FakeHost final : public fw::Host {
 public:
  FakeHost() : main(std::make_shared<FakeWindow>("main")), popup(std::make_shared<FakeWindow>("popup")) {}
  // A broadcast is recorded under the target name "all", which sets it apart from an event sent to
  // one label.
  void emit(const std::string& event, const Json& payload) override { record("all", event, payload); }
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    record(label, event, payload);
  }
  // An unknown label gives null, which a window command reports as "window not found: other".
  std::shared_ptr<fw::Window> window(const std::string& label) const override {
    if (label == "main") return main;
    if (label == "popup") return popup;
    return nullptr;
  }
  // The order is part of the expected answers of get_all_windows and get_all_webviews.
  std::vector<std::shared_ptr<fw::Window>> windows() const override { return {main, popup}; }
  void exit(int code) override { exits.push_back(code); }
  void restart() override { ++restarts; }

  // Held by their concrete type so that tests can reach calls and fail_, which fw::Window does not
  // offer.
  std::shared_ptr<FakeWindow> main, popup;
  std::vector<std::string> sent;
  std::vector<int> exits;
  int restarts = 0;

 private:
  // Stores one line per event, such as "popup b null": target, event name, then the payload as
  // compact JSON. The lock covers writers on several threads; tests read sent directly once the
  // call is answered.
  void record(const std::string& to, const std::string& event, const Json& payload) {
    std::lock_guard lk(mu_);
    sent.push_back(to + " " + event + " " + payload.dump());
  }
  std::mutex mu_;
};

// Holds the application, the command table and the fakes a test needs to script or inspect. The
// autostart fake is not kept, because its state is read back through is_enabled.
class PluginCommands : public ::testing::Test {
 protected:
  PluginCommands() {
    fw::AppParts parts;
    // The fixture shares ownership of the fakes, so a test can read them, or hand them to a second
    // application, after parts has been moved away.
    parts.host = host_ = std::make_shared<FakeHost>();
    parts.clock = std::make_shared<testkit::ManualClock>();
    parts.random = std::make_shared<testkit::SequenceRandom>();
    parts.env = std::make_shared<testkit::MapEnv>();
    parts.paths = fw::Paths::under(root_);
    parts.notifications = toasts_ = std::make_shared<testkit::RecordingNotifications>();
    parts.opener = opener_ = std::make_shared<testkit::RecordingOpener>();
    parts.dialogs = dialogs_ = std::make_shared<testkit::RecordingDialogs>();
    parts.autostart = std::make_shared<testkit::RecordingAutostart>();
    app_ = fw::AppHandle(std::make_shared<fw::AppCore>(std::move(parts)));
    fw::PluginCommandOptions options;
    // These three values come back word for word from plugin:app|name, version and identifier.
    options.app = {"Pelno", "2.0.5", "com.pelno.desktop"};
    options.check_open_url = [](const std::string& url, const std::string& program) -> fw::Result<void> {
      if (url.starts_with("https://") || url.starts_with("mailto:")) return {};
      return fw::err("Not allowed to open url " + url + (program.empty() ? "" : " with " + program));
    };
    table_ = fw::plugin_command_table(options);
  }
  // Lets go of the application while the table and the fakes still exist. Left to member order,
  // table_ would go first, because it is declared last.
  ~PluginCommands() override { app_ = fw::AppHandle(); }

  // The answer of one call ("error: <text>" for a failure).
  std::string call(const std::string& key, const Json& args = Json::object(), const std::string& label = "main") {
    // The callback may run after this function has given up waiting, so the promise and the
    // counter are shared with it instead of living on this stack frame.
    auto done = std::make_shared<std::promise<std::string>>();
    auto answered = std::make_shared<int>(0);
    table_.invoke(app_, fw::CallContext{label, "pelno://localhost"}, key, args, [done, answered](fw::Result<Json> r) {
      // The first answer is the one kept. A second set_value on the same promise would throw
      // std::future_error inside the callback.
      if ((*answered)++ == 0) done->set_value(r ? r->dump() : "error: " + r.error());
    });
    auto f = done->get_future();
    // A lost answer becomes an ordinary text after the time limit, so the test fails with a
    // readable difference instead of hanging.
    if (f.wait_for(testsupport::kGenerousWait) != std::future_status::ready) return "no answer";
    return f.get();
  }

  // Must stay ahead of root_, which is initialised from it, and of app_: members are destroyed in
  // reverse order, so the temp folder object outlives the application that uses it.
  testkit::TempDir tmp_{"pelno-plugins"};
  const fs::path root_ = tmp_.path();
  std::shared_ptr<FakeHost> host_;
  std::shared_ptr<testkit::RecordingNotifications> toasts_;
  std::shared_ptr<testkit::RecordingOpener> opener_;
  std::shared_ptr<testkit::RecordingDialogs> dialogs_;
  fw::AppHandle app_;
  fw::CommandTable table_;
};

// Takes one store through load, edit, save, reload, clear and close. Every step builds on the
// content the step before left behind.
TEST_F(PluginCommands, StoreIsTheNativeStore) {
  // get_store looks up without loading: a store nobody has loaded answers null instead of getting
  // an id.
  EXPECT_EQ(call("plugin:store|get_store", {{"path", "ui.json"}}), "null");
  // Saved only when asked: a background save would write over the file
  // this test puts on disk by hand (auto-save has a test of its own).
  std::string rid = call("plugin:store|load", {{"path", "ui.json"}, {"autoSave", false}});
  // The calls below spell out rid 1, so the test stops here if the id is another one.
  ASSERT_EQ(rid, "1");
  EXPECT_EQ(call("plugin:store|load", {{"path", "ui.json"}}), "1");  // one id per loaded store
  EXPECT_EQ(call("plugin:store|get_store", {{"path", "ui.json"}}), "1");
  // get answers a pair of value and found flag, so a missing key reads [null,false] and a present
  // one ["cat",true].
  EXPECT_EQ(call("plugin:store|get", {{"rid", 1}, {"key", "floatSkin"}}), "[null,false]");
  EXPECT_EQ(call("plugin:store|set", {{"rid", 1}, {"key", "floatSkin"}, {"value", "cat"}}), "null");
  EXPECT_EQ(call("plugin:store|set", {{"rid", 1}, {"key", "n"}, {"value", {{"a", 1}}}}), "null");
  EXPECT_EQ(call("plugin:store|get", {{"rid", 1}, {"key", "floatSkin"}}), "[\"cat\",true]");
  EXPECT_EQ(call("plugin:store|has", {{"rid", 1}, {"key", "n"}}), "true");
  EXPECT_EQ(call("plugin:store|keys", {{"rid", 1}}), "[\"floatSkin\",\"n\"]");
  EXPECT_EQ(call("plugin:store|values", {{"rid", 1}}), "[\"cat\",{\"a\":1}]");
  EXPECT_EQ(call("plugin:store|entries", {{"rid", 1}}), "[[\"floatSkin\",\"cat\"],[\"n\",{\"a\":1}]]");
  EXPECT_EQ(call("plugin:store|length", {{"rid", 1}}), "2");
  // The answer says whether the key was there, so deleting it a second time gives false.
  EXPECT_EQ(call("plugin:store|delete", {{"rid", 1}, {"key", "n"}}), "true");
  EXPECT_EQ(call("plugin:store|delete", {{"rid", 1}, {"key", "n"}}), "false");
  EXPECT_EQ(call("plugin:store|save", {{"rid", 1}}), "null");
  // The native side sees the same store, and the file holds it.
  auto native = app_.store("ui.json");
  ASSERT_TRUE(native);
  EXPECT_EQ((*native)->get("floatSkin"), Json("cat"));
  // Key "n" was deleted before the save, so floatSkin is all the file may hold.
  std::ifstream in(app_.paths().app_data_dir / "ui.json");
  EXPECT_EQ(Json::parse(in), Json({{"floatSkin", "cat"}}));
  // A change of the file on disk comes in with reload.
  std::ofstream(app_.paths().app_data_dir / "ui.json") << R"({"floatSkin":"dog","x":true})";
  // The temporary ofstream closes at the end of its own statement, so the full text is on disk
  // before reload reads it.
  EXPECT_EQ(call("plugin:store|reload", {{"rid", 1}}), "null");
  // Reload takes the file over the values in memory: "cat" becomes "dog" and the new key x
  // appears.
  EXPECT_EQ(call("plugin:store|entries", {{"rid", 1}}), "[[\"floatSkin\",\"dog\"],[\"x\",true]]");
  std::ofstream(app_.paths().app_data_dir / "ui.json") << "not json";
  // Compares the prefix alone, so the test does not depend on how the parser words its complaint.
  EXPECT_TRUE(call("plugin:store|reload", {{"rid", 1}}).starts_with("error: "));
  EXPECT_EQ(call("plugin:store|length", {{"rid", 1}}), "2") << "a failed reload keeps the store";
  EXPECT_EQ(call("plugin:store|clear", {{"rid", 1}}), "null");
  EXPECT_EQ(call("plugin:store|length", {{"rid", 1}}), "0");
  // Closing the resource forgets its id, not the store.
  EXPECT_EQ(call("plugin:resources|close", {{"rid", 1}}), "null");
  EXPECT_EQ(call("plugin:store|length", {{"rid", 1}}), "error: resource id 1 is invalid");
  // With its id gone the store answers null here, just as it did before the first load.
  EXPECT_EQ(call("plugin:store|get_store", {{"path", "ui.json"}}), "null");
}

TEST_F(PluginCommands, StoreAutoSaveAndResetToDefaults) {
  // Here the settings sit under "options", while other tests pass autoSave and defaults at the top
  // level; load takes both shapes. No autoSave is given, so this also shows that saving in the
  // background is the default.
  std::string rid =
      call("plugin:store|load", {{"path", "legal.json"}, {"options", {{"defaults", {{"accepted", false}}}}}});
  ASSERT_EQ(rid, "1");
  EXPECT_EQ(call("plugin:store|set", {{"rid", 1}, {"key", "accepted"}, {"value", true}}), "null");
  // Auto-save runs in the background: the file follows shortly.
  // (A file not written yet parses to a discarded value, which compares
  // neither equal nor unequal to anything: compare with == only.)
  const Json want = {{"accepted", true}};
  // Lives outside the polling function so that the failure message can show what was last read.
  Json on_disk;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        std::ifstream in(app_.paths().app_data_dir / "legal.json");
        // The last argument turns parse exceptions off. A missing or half-written file then just
        // means another round of polling.
        on_disk = Json::parse(in, nullptr, false);
        return on_disk == want;
      },
      [&] { return on_disk.is_discarded() ? std::string("no readable file") : on_disk.dump(); }));
  // Reset puts the default back over the stored true. The key still exists afterwards, hence
  // [false,true] and not [null,false].
  EXPECT_EQ(call("plugin:store|reset", {{"rid", 1}}), "null");
  EXPECT_EQ(call("plugin:store|get", {{"rid", 1}, {"key", "accepted"}}), "[false,true]");
}

TEST_F(PluginCommands, StoreClearAndResetAlsoDropKeysSetAsideForTheirDepth) {
  // "deep" nests past the store's depth limit: it is not readable, and a
  // save writes it back unchanged until something replaces the content.
  const std::string deep = std::string(fw::kStoreMaxDepth, '[') + std::string(fw::kStoreMaxDepth, ']');
  const fs::path file = app_.paths().app_data_dir / "ui.json";
  // An ofstream does not create folders, and nothing has been saved yet that could have made this
  // one.
  fs::create_directories(file.parent_path());
  const std::string rid =
      call("plugin:store|load", {{"path", "ui.json"}, {"autoSave", false}, {"defaults", {{"floatSkin", "dog"}}}});
  // The answer is the text "1", so it is parsed back into a number: a rid passed as a string is
  // refused with "expected u32".
  const Json store = {{"rid", Json::parse(rid)}};
  for (const std::string cmd : {"clear", "reset"}) {
    SCOPED_TRACE(cmd);
    // The brackets sit inside the outer object, which adds one level. With a limit of 3 the value
    // would be [[[]]], four levels deep counting the object.
    std::ofstream(file) << R"({"floatSkin": "cat", "deep": )" << deep << "}";
    ASSERT_EQ(call("plugin:store|reload", store), "null");
    // Confirms that "deep" really was set aside. Without this, the check for an empty list after
    // the command would pass even if the command did nothing.
    ASSERT_EQ((*app_.store("ui.json"))->kept_keys(), std::vector<std::string>{"deep"});
    EXPECT_EQ(call("plugin:store|" + cmd, store), "null");
    EXPECT_TRUE((*app_.store("ui.json"))->kept_keys().empty());
    EXPECT_EQ(call("plugin:store|save", store), "null");
    std::ifstream in(file);
    // Clear leaves an empty object and reset leaves the defaults. A key still set aside would have
    // been written back by the save and would show up here.
    EXPECT_EQ(Json::parse(in), cmd == "clear" ? Json::object() : Json({{"floatSkin", "dog"}}));
  }
}

// One call and the exact text it must give. Answers are dumped JSON, so a string result carries
// its own quotes.
struct Case {
  std::string key;
  Json args;
  std::string answer;
};

// The rows run in order on one application and some lean on earlier ones: listen hands out 1 and 2
// before unlisten uses 2, image|new must answer 1 before size and rgba ask for it, and autostart
// reads false, is enabled, then reads true. Keep that order when adding rows.
TEST_F(PluginCommands, AnswersAndArgumentErrors) {
  // Args written as {} are a null Json, not an empty object, so those rows also show that null
  // counts as no arguments. Near misses are chosen on purpose: ".." contains no slash, so it gets
  // past the plain file name check and meets a different error, and 4294967296 is 2^32, too big
  // for an i32 exit code.
  const std::vector<Case> cases = {
      {"plugin:app|version", {}, "\"2.0.5\""},
      {"plugin:app|name", {}, "\"Pelno\""},
      {"plugin:app|identifier", {}, "\"com.pelno.desktop\""},
      {"plugin:event|listen", {{"event", "popup-content"}}, "1"},
      {"plugin:event|listen", {{"event", "popup-hide"}}, "2"},
      {"plugin:event|listen",
       {{"event", "bad event"}},
       "error: invalid args `event` for command `listen`: Event name must include only alphanumeric characters, "
       "`-`, `/`, `:` and `_`."},
      {"plugin:event|unlisten", {{"event", "popup-hide"}, {"eventId", 2}}, "null"},
      {"plugin:store|load",
       {{"path", "../x.json"}},
       "error: invalid args `path` for command `load`: a store is named by a plain file name"},
      {"plugin:store|load", {{"path", ".."}}, "error: invalid store name"},
      {"plugin:store|load",
       {},
       "error: invalid args `path` for command `load`: command load missing required key path"},
      {"plugin:store|get",
       {{"rid", "1"}, {"key", "k"}},
       "error: invalid args `rid` for command `get`: invalid type: string \"1\", expected u32"},
      {"plugin:store|get", {{"rid", 99}, {"key", "k"}}, "error: resource id 99 is invalid"},
      {"plugin:notification|is_permission_granted", {}, "true"},
      {"plugin:notification|request_permission", {}, "\"granted\""},
      {"plugin:notification|notify", {{"options", {{"title", "t"}, {"body", "b"}}}}, "null"},
      {"plugin:notification|notify",
       {{"options", {{"body", "b"}}}},
       "error: invalid args `title` for command `notify`: command notify missing required key title"},
      {"plugin:path|join", {{"paths", {"/a", "b/../c", "d"}}}, "\"/a/c/d\""},
      {"plugin:path|normalize", {{"path", "a/./b/../c/"}}, "\"a/c\""},
      {"plugin:path|dirname", {{"path", "/a/b.txt"}}, "\"/a\""},
      {"plugin:path|dirname", {{"path", "/"}}, "error: Couldn't get the parent directory"},
      {"plugin:path|extname", {{"path", "/a/b.tar.gz"}}, "\"gz\""},
      {"plugin:path|extname", {{"path", "/a/b"}}, "error: Couldn't get the extension of the file"},
      {"plugin:path|basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, "\"b\""},
      {"plugin:path|is_absolute", {{"path", "a/b"}}, "false"},
      {"plugin:path|resolve_directory",
       {{"directory", 12}, {"path", "../x"}},
       "error: cannot traverse directory, rewrite the path without the use of `../`"},
      {"plugin:path|resolve_directory", {{"directory", 2}}, "error: unknown path"},
      {"plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}, "1"},
      {"plugin:image|size", {{"rid", 1}}, "{\"width\":1,\"height\":1}"},
      {"plugin:image|rgba", {{"rid", 1}}, "[1,2,3,4]"},
      {"plugin:image|new",
       {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}},
       "error: the RGBA bytes do not match the width and height"},
      {"plugin:image|from_path", {{"path", "/x.png"}}, "error: plugin:image|from_path is not supported on this host"},
      {"plugin:menu|new", {}, "error: plugin:menu|new is not supported on this host"},
      {"plugin:tray|new", {}, "error: plugin:tray|new is not supported on this host"},
      {"plugin:resources|close", {{"rid", 77}}, "error: resource id 77 is invalid"},
      {"plugin:process|exit",
       {{"code", 4294967296LL}},
       "error: invalid args `code` for command `exit`: invalid value: integer `4294967296`, expected i32"},
      {"plugin:autostart|is_enabled", {}, "false"},
      {"plugin:autostart|enable", {}, "null"},
      {"plugin:autostart|is_enabled", {}, "true"},
      {"plugin:nope|x", {}, "error: Command plugin:nope|x not found"},
  };
  // Several rows share a key, so the arguments are printed too, to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(call(c.key, c.args), c.answer) << c.key << " " << c.args.dump();
  // Two notify rows ran, but the one without a title was refused before it reached the
  // notification layer.
  ASSERT_EQ(toasts_->toasts().size(), 1u);
  EXPECT_EQ(toasts_->toasts()[0].title, "t");
}

// A host that registers no opener, autostart or dialog layer: the start
// logs each missing plugin as an error and every call answers an error
// instead of pretending to succeed.
TEST_F(PluginCommands, MissingPluginsAreLoggedErrors) {
  // Has to exist before the new application is built, because the missing plugins are logged
  // during that construction.
  testsupport::LogCapture log;
  fw::AppParts parts;
  parts.host = host_;
  parts.clock = std::make_shared<testkit::ManualClock>();
  parts.random = std::make_shared<testkit::SequenceRandom>();
  parts.env = std::make_shared<testkit::MapEnv>();
  parts.paths = fw::Paths::under(root_);
  // Notifications are supplied, so the expected log has no line about them.
  parts.notifications = toasts_;
  // Replaces the fixture's application but keeps its table: the table gets the application with
  // every invoke, so the same commands now meet the missing parts.
  app_ = fw::AppHandle(std::make_shared<fw::AppCore>(std::move(parts)));

  std::vector<std::string> logged;
  for (const auto& r : log.records())
    if (r.level == fw::log::Level::Error) logged.push_back(r.target + " " + r.message);
  // The order counts as well: opener, autostart, dialog. Records below error level were filtered
  // out above and may change freely.
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "desktop_lib no opener plugin is registered: its calls answer an error",
                        "desktop_lib no autostart plugin is registered: its calls answer an error",
                        "desktop_lib no dialog plugin is registered: its calls answer an error",
                    }));

  // Hides the Case of the surrounding namespace inside this test.
  struct Case {
    std::string key;
    Json args;
    std::string answer;
  };
  // The arguments are valid and the URL is within the allowed scope, so the error can come from
  // nothing but the absent plugin.
  const std::vector<Case> cases = {
      {"plugin:opener|open_url", {{"url", "https://example.com"}}, "error: no opener plugin is registered"},
      {"plugin:opener|reveal_item_in_dir", {{"path", root_.string()}}, "error: no opener plugin is registered"},
      {"plugin:autostart|is_enabled", {}, "error: no autostart plugin is registered"},
      {"plugin:autostart|enable", {}, "error: no autostart plugin is registered"},
      {"plugin:autostart|disable", {}, "error: no autostart plugin is registered"},
      {"plugin:dialog|open", {}, "error: no dialog plugin is registered"},
      {"plugin:dialog|save", {}, "error: no dialog plugin is registered"},
      {"plugin:dialog|message", {{"message", "m"}}, "error: no dialog plugin is registered"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.key, c.args), c.answer) << c.key;
}

TEST_F(PluginCommands, EventsGoToThePages) {
  // The payload travels as plain JSON: the quote is escaped, and the "</script>" text arrives
  // unchanged at the host.
  EXPECT_EQ(call("plugin:event|emit", {{"event", "a"}, {"payload", {{"x", "\"</script>"}}}}), "null");
  // A target may be a bare label, as here, or an object with kind and label, as in the next call.
  // A payload left out is sent as null.
  EXPECT_EQ(call("plugin:event|emit_to", {{"target", "popup"}, {"event", "b"}}), "null");
  EXPECT_EQ(call("plugin:event|emit_to",
                 {{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}}, {"event", "c"}, {"payload", 1}}),
            "null");
  EXPECT_EQ(host_->sent, (std::vector<std::string>{"all a {\"x\":\"\\\"</script>\"}", "popup b null", "main c 1"}));
}

TEST_F(PluginCommands, OpenerKeepsToItsScope) {
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://example.com"}}), "null");
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            "error: Not allowed to open url file:///etc/passwd");
  // The URL alone would pass the scope rule, so it is the named program that gets this call
  // refused.
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://example.com"}, {"with", "sh"}}),
            "error: opening a URL with a named program is not supported on this host");
  auto file = root_ / "a.txt";
  std::ofstream(file) << "x";
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", file.string()}}), "null");
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", "relative/a.txt"}}),
            "error: Failed to reveal relative/a.txt: no such item");
  // Revealing root_/a.txt opens the folder that holds it, so the recorded path is root_. The three
  // refused calls left no trace.
  EXPECT_EQ(opener_->opened(), (std::vector<std::string>{"url:https://example.com", "path:" + root_.string()}));
}

TEST_F(PluginCommands, ProcessAndDialogs) {
  // The answers are not looked at; what counts is what the host recorded. An exit without a code
  // counts as 0, which gives {3, 0}.
  call("plugin:process|exit", {{"code", 3}});
  call("plugin:process|exit", {});
  call("plugin:process|restart", {});
  EXPECT_EQ(host_->exits, (std::vector<int>{3, 0}));
  EXPECT_EQ(host_->restarts, 1);

  // The answer is scripted before each open. Its JSON form depends on the request: an array when
  // "multiple" is true, a single string otherwise, and null when the dialog returns no choice.
  dialogs_->answer_open(std::vector<std::string>{"/a", "/b"});
  EXPECT_EQ(call("plugin:dialog|open",
                 {{"options", {{"multiple", true}, {"filters", {{{"name", "All"}, {"extensions", {"*"}}}}}}}}),
            "[\"/a\",\"/b\"]");
  dialogs_->answer_open(std::vector<std::string>{"/a"});
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"title", "Pick"}}}}), "\"/a\"");
  dialogs_->answer_open(std::nullopt);
  EXPECT_EQ(call("plugin:dialog|open", {}), "null");
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"filters", "x"}}}}),
            "error: invalid args `filters` for command `open`: invalid type: string \"x\", expected a sequence");
  dialogs_->answer_save(std::string("/tmp/out.txt"));
  EXPECT_EQ(call("plugin:dialog|save", {{"options", {{"defaultPath", "out.txt"}}}}), "\"/tmp/out.txt\"");
  // Here message and title sit at the top level of the arguments, not under "options" as for open
  // and save.
  EXPECT_EQ(call("plugin:dialog|message", {{"message", "hi"}, {"title", "T"}}), "null");
  EXPECT_EQ(dialogs_->messages().size(), 1u);
}

// The calling window is the target unless the arguments carry a "label". Getters leave no record,
// so the lists compared below hold the changing calls alone.
TEST_F(PluginCommands, WindowCommandsActOnTheCallerByDefault) {
  EXPECT_EQ(call("plugin:window|get_all_windows"), "[\"main\",\"popup\"]");
  EXPECT_EQ(call("plugin:window|outer_position"), "{\"x\":960,\"y\":400}");
  // The third argument makes the popup the caller; no label is passed in the arguments.
  EXPECT_EQ(call("plugin:window|inner_size", {}, "popup"), "{\"width\":760,\"height\":192}");
  EXPECT_EQ(call("plugin:window|scale_factor"), "2.0");
  EXPECT_EQ(call("plugin:window|current_monitor"),
            "{\"name\":\"HDMI-1\",\"position\":{\"x\":0,\"y\":0},\"size\":{\"width\":3840,\"height\":2160},"
            "\"scaleFactor\":2.0}");
  // Sizes and positions come in several shapes: the unit as a key around the numbers, the unit in
  // "type" beside them, or "type" with the numbers under "data". All three are used below.
  EXPECT_EQ(call("plugin:window|set_size", {{"value", {{"Logical", {{"width", 380}, {"height", 96}}}}}}), "null");
  // The window takes logical sizes only, so this one is divided by the scale: 760/2 by 192/2 is
  // 380x96, the same record as the call before.
  EXPECT_EQ(call("plugin:window|set_size", {{"value", {{"type", "Physical"}, {"width", 760}, {"height", 192}}}}),
            "null");
  // Unlike sizes, positions are not converted, since the window has an overload for each unit.
  // Negative coordinates are accepted.
  EXPECT_EQ(call("plugin:window|set_position", {{"value", {{"Physical", {{"x", 10}, {"y", -20}}}}}}), "null");
  EXPECT_EQ(call("plugin:window|set_position", {{"value", {{"type", "Logical"}, {"data", {{"x", 1.5}, {"y", 2}}}}}}),
            "null");
  EXPECT_EQ(call("plugin:window|set_always_on_top", {{"value", false}}), "null");
  // Main is the caller but the label names the popup, so "hide" must turn up in the popup's list
  // and not in main's.
  EXPECT_EQ(call("plugin:window|hide", {{"label", "popup"}}), "null");
  EXPECT_EQ(host_->main->calls,
            (std::vector<std::string>{"size 380x96", "size 380x96", "phys 10,-20", "log 1.5,2", "top false"}));
  EXPECT_EQ(host_->popup->calls, (std::vector<std::string>{"hide"}));

  host_->main->fail_ = "no pointer grab";
  EXPECT_EQ(call("plugin:window|start_dragging"), "error: no pointer grab");
  EXPECT_EQ(call("plugin:window|show", {{"label", "other"}}), "error: window not found: other");
  // Without a unit the numbers could mean either kind, so the call is refused instead of assuming
  // one.
  EXPECT_EQ(call("plugin:window|set_size", {{"value", {{"width", 1}, {"height", 2}}}}),
            "error: invalid args `value` for command `set_size`: expected a Physical or Logical position or size");
  EXPECT_EQ(call("plugin:window|set_size", {{"value", {{"Logical", {{"width", -1}, {"height", 2}}}}}}),
            "error: invalid args `value` for command `set_size`: a size must be positive");
  EXPECT_EQ(call("plugin:window|theme"), "error: plugin:window|theme is not supported on this host");
  EXPECT_EQ(call("plugin:webview|webview_size"), "{\"width\":760,\"height\":192}");
  EXPECT_EQ(call("plugin:webview|get_all_webviews"),
            "[{\"label\":\"main\",\"windowLabel\":\"main\"},{\"label\":\"popup\",\"windowLabel\":\"popup\"}]");
}

// Whatever a page sends, every command answers exactly once and the
// program goes on.
TEST_F(PluginCommands, MalformedArgumentsNeverCrash) {
  // Values of the wrong JSON kind as a whole, followed by objects whose known keys hold the wrong
  // type.
  const std::vector<Json> junk = {Json(),
                                  Json::array({1}),
                                  Json("x"),
                                  Json({{"rid", "1"}, {"key", 5}}),
                                  Json({{"value", {{"Physical", nullptr}}}}),
                                  Json({{"options", 7}}),
                                  Json({{"paths", {1, 2}}}),
                                  Json({{"event", nullptr}}),
                                  Json({{"label", 3}})};
  // Takes the names from the table itself, so a newly registered command is covered without a
  // change here.
  for (const auto& name : table_.names()) {
    if (name == "plugin:process|exit" || name == "plugin:process|restart") continue;
    // An error and a success are both fine; the one failing outcome is silence. A command that
    // stays silent costs the full time limit for each junk value.
    for (const auto& args : junk) EXPECT_NE(call(name, args), "no answer") << name << " " << args.dump();
  }
}

}  // namespace

namespace {

// The script is not run. The test searches its text for the command name, the click and modifier
// key conditions, the link kinds and the bridge, so even a change of quote style around 'mailto:'
// fails it.
TEST(OpenerClickScript, CallsOpenUrlThroughTheBridge) {
  std::string_view s = fw::opener_click_script();
  for (const char* part :
       {"'plugin:opener|open_url'", "'_blank'", "e.defaultPrevented", "e.button !== 0", "e.metaKey", "e.altKey",
        "e.ctrlKey", "e.shiftKey", "'mailto:'", "'tel:'", "preventDefault", "messageHandlers.pelno"})
    EXPECT_NE(s.find(part), std::string_view::npos) << part;
}

}  // namespace
