// The fixed command table: every row, how it runs, and its argument errors.
#include <set>

#include "shell_fixture.hpp"
#include "support/wait.hpp"

namespace shell_test {
namespace {

using fw::CommandKind;

// What the table must hold for one command. Optional arguments, such as `targetIp` of send_file,
// are not in `keys`, because leaving them out is no error.
struct Row {
  const char* name;
  CommandKind kind;
  std::vector<const char*> keys;  // required page arguments, in reading order
};

// The expected table, written out apart from the real one so that a change there has to be
// repeated here on purpose. It is built on first use and shared by the tests below.
const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"show_window", CommandKind::Task, {}},
      {"minimize_to_tray", CommandKind::Task, {}},
      {"show_popup", CommandKind::Task, {"title", "message"}},
      {"hide_popup", CommandKind::Task, {}},
      {"unsnap", CommandKind::Task, {}},
      {"drag_window", CommandKind::Task, {}},
      {"snap_expand", CommandKind::Task, {}},
      {"collapse_or_snap", CommandKind::Task, {"toSnap"}},
      {"toggle_panel", CommandKind::Task, {"expanded"}},
      {"set_legal_mode", CommandKind::Sync, {"active"}},
      {"quit_app", CommandKind::Sync, {}},
      {"get_config", CommandKind::Sync, {}},
      {"get_lan_info", CommandKind::Sync, {}},
      {"get_paired_mobiles", CommandKind::Sync, {}},
      {"open_file", CommandKind::Sync, {"path"}},
      {"save_temp_file", CommandKind::Sync, {"filename", "data"}},
      {"delete_temp_file", CommandKind::Sync, {"path"}},
      {"cancel_file_transfer", CommandKind::Sync, {"id"}},
      {"respond_receive_request", CommandKind::Sync, {"id", "accept"}},
      {"clear_transfer_history", CommandKind::Sync, {}},
      {"get_transfer_history", CommandKind::Sync, {}},
      {"set_autostart", CommandKind::Sync, {"enabled"}},
      {"get_autostart", CommandKind::Sync, {}},
      {"ismsix", CommandKind::Sync, {}},
      {"open_url", CommandKind::Task, {"url"}},
      {"tts_finished", CommandKind::Task, {}},
      {"save_config", CommandKind::Task, {"cfg"}},
      {"refresh_pair_code", CommandKind::Task, {}},
      {"test_tts", CommandKind::Deferred, {}},
      {"speak_text", CommandKind::Deferred, {"text"}},
      {"start_monitor", CommandKind::Task, {}},
      {"send_file", CommandKind::Task, {"filePath"}},
  };
  return r;
}

using Dispatch = ShellTest;

// Equal counts plus a successful lookup of every expected name show that the two lists match. A
// new command therefore needs its row above and a new total here.
TEST_F(Dispatch, TheTableHasExactlyItsThirtyTwoRows) {
  size_t own = 0, sync = 0;
  // Counts the names that do not begin with "plugin:"; the plugins' commands share the table but
  // are not the program's own.
  for (const auto& name : table_.names()) own += name.rfind("plugin:", 0) != 0;
  EXPECT_EQ(own, 32u);
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    const auto* cmd = table_.find(row.name);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->kind, row.kind);
    // Adds 1 for each Sync row. These run on the caller's thread of control, so a row changing its
    // kind should not go unnoticed.
    sync += row.kind == CommandKind::Sync;
  }
  EXPECT_EQ(rows().size(), 32u);
  EXPECT_EQ(sync, 15u);
}

TEST_F(Dispatch, MissingArgumentsAreRefusedBeforeTheBody) {
  for (const auto& row : rows()) {
    // Without a required key the call would be valid and the body would run, quit_app among them.
    if (row.keys.empty()) continue;
    SCOPED_TRACE(row.name);
    auto r = call(row.name, fw::Json::object());
    ASSERT_FALSE(r);
    // Arguments are read in order and the first missing one ends the call. So show_popup with no
    // arguments names only `title`, not `message`.
    EXPECT_EQ(r.error(), fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                                     row.keys[0], row.name, row.name, row.keys[0]));
  }
  // Nothing of them ran.
  EXPECT_TRUE(host().events().empty());
  EXPECT_FALSE(host().exit_code());
}

// Nothing is converted: the string "true" and the number 1 are not booleans. `targetIp` may be
// left out, but once given it must be a string, and it is reached only because `filePath` before
// it is good.
TEST_F(Dispatch, WrongTypesAreRefused) {
  struct Case {
    const char* cmd;
    fw::Json args;
    const char* error;
  };
  const Case cases[] = {
      {"open_file",
       {{"path", nullptr}},
       "invalid args `path` for command `open_file`: invalid type: null, expected a string"},
      {"respond_receive_request",
       {{"id", "recv-1"}, {"accept", "true"}},
       "invalid args `accept` for command `respond_receive_request`: invalid type: string \"true\", expected a "
       "boolean"},
      {"send_file",
       {{"filePath", "/x"}, {"targetIp", 5}},
       "invalid args `targetIp` for command `send_file`: invalid type: integer `5`, expected a string"},
      {"set_autostart",
       {{"enabled", 1}},
       "invalid args `enabled` for command `set_autostart`: invalid type: integer `1`, expected a boolean"},
      {"save_temp_file",
       {{"filename", "a"}, {"data", fw::Json::array()}},
       "invalid args `data` for command `save_temp_file`: invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto r = call(c.cmd, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(Dispatch, NamesMatchExactly) {
  // No trimming, case folding or prefix match takes place, and an unknown plugin command gets the
  // same error as any other unknown name.
  for (const char* name : {"Get_config", "get_config ", "get_configs", "", "plugin:nothing|here"}) {
    auto r = call(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("Command {} not found", name));
  }
}

TEST_F(Dispatch, ExtraKeysAreIgnoredAndSyncRunsInTheCall) {
  bool answered_inside = false;
  // The flag is read straight after invoke, with no wait in between, so it can be true only if the
  // answer came before invoke returned. That is what makes a command Sync.
  table_.invoke(app(), "ismsix", {{"unused", 1}},
                [&](fw::Result<fw::Json> r) { answered_inside = r && *r == fw::Json(false); });
  EXPECT_TRUE(answered_inside);
  auto cfg = call("get_config", {{"extra", true}});
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->is_object());
}

TEST_F(Dispatch, AFailedSyncCallLeavesTheNextOneAlone) {
  auto r = call("cancel_file_transfer", {{"id", "out-1-2"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "未找到进行中的传输");
  // The error belongs to the one call that failed; the table keeps nothing of it that could spoil
  // the next.
  EXPECT_TRUE(call("get_autostart"));
}

TEST_F(Dispatch, PagesCallThroughTheHost) {
  // The handler shares ownership of the table, so the table lives as long as the handler does. The
  // core is held weakly, so a handler kept in the host does not keep the app alive.
  auto table = std::make_shared<fw::CommandTable>(pelno::shell::build_command_table());
  std::weak_ptr<fw::AppCore> weak = app().core();
  host().set_invoke_handler(
      [weak, table](const fw::CallContext& ctx, const std::string& cmd, const fw::Json& args, fw::Answer answer) {
        // Once the app is gone the call is still answered, with an error, so a page is not left
        // waiting.
        auto core = weak.lock();
        if (!core) return answer(fw::err("gone"));
        table->invoke(fw::AppHandle(core), ctx, cmd, args, std::move(answer));
      });
  auto r = host().call("popup", "ismsix", fw::Json::object());
  // The wait is bounded before get(), so a call that is never answered fails the test and does not
  // hang it.
  ASSERT_EQ(r.wait_for(testsupport::kGenerousWait), std::future_status::ready);
  EXPECT_EQ(r.get().value(), fw::Json(false));
  auto missing = host().call("main", "nope", fw::Json::object());
  ASSERT_EQ(missing.wait_for(testsupport::kGenerousWait), std::future_status::ready);
  EXPECT_EQ(missing.get().error(), "Command nope not found");
}

}  // namespace
}  // namespace shell_test

namespace shell_test {
namespace {

// Every row with arguments of the wrong shape: each call is answered,
// nothing crashes, and the window can be brought back afterwards.
TEST_F(Dispatch, HostileArgumentsLeaveNothingHalfDone) {
  // With a bubble window present, show_popup and hide_popup go through their window operations and
  // not just the branch for a missing one.
  add_popup();
  const std::string nul("a\0b", 3);
  // The first three are not objects at all and the fourth lacks every key. The last has a value
  // for each name, mostly of the wrong type, but `title` and `message` are strings, so show_popup
  // really runs with a NUL and 100000 characters.
  const std::vector<fw::Json> shapes = {
      fw::Json(),
      fw::Json::array({1, 2}),
      fw::Json("text"),
      fw::Json::object(),
      {{"title", nul},
       {"message", std::string(100000, 'x')},
       {"toSnap", nullptr},
       {"expanded", 1.5},
       {"active", "yes"},
       {"path", nul},
       {"filename", "../../x"},
       {"data", "%%%"},
       {"id", 7},
       {"accept", nullptr},
       {"enabled", -1},
       {"url", "javascript:alert(1)"},
       {"cfg", fw::Json::array()},
       {"text", fw::Json::object()},
       {"filePath", false},
       {"targetIp", fw::Json::array()}},
  };
  // These would reach outside (speech, the LAN service) with good arguments.
  const std::set<std::string> outside = {"test_tts", "start_monitor"};
  for (const auto& row : rows()) {
    if (outside.count(row.name)) continue;
    for (const auto& args : shapes) {
      // The arguments are cut to 80 characters, so the long message does not flood the output of a
      // failure.
      SCOPED_TRACE(std::string(row.name) + " " + args.dump(-1, ' ', true).substr(0, 80));
      auto r = call(row.name, args);
      // Success and any refusal are both fine here. Only the text "no answer" fails, which marks a
      // call whose answer never came.
      EXPECT_NE(r ? std::string() : r.error(), "no answer");
    }
  }
  settle();
  // Commands without required arguments, such as drag_window and snap_expand, have run in full for
  // each shape. A flag still set after settling would mean that a drag or snap was begun and never
  // ended.
  EXPECT_FALSE(state().window_dragging);
  EXPECT_FALSE(state().snap_in_progress);
  // Undoes what the calls may have left, a showing bubble or legal mode, before asking for the
  // window. It must then come back at its usual 380 x 96, whatever the collapse and panel commands
  // did to it.
  ASSERT_TRUE(call("hide_popup"));
  ASSERT_TRUE(call("set_legal_mode", {{"active", false}}));
  ASSERT_TRUE(call("show_window")) << call("show_window").error();
  EXPECT_TRUE(main().visible());
  EXPECT_EQ(main().size(), (fw::PhysicalSize{380, 96}));
}

}  // namespace
}  // namespace shell_test
