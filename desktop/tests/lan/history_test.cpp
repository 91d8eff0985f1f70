// The transfer history: limits, the all-or-nothing reader, clear and events.
#include "lan/history.hpp"

#include "fw/commands.hpp"
#include "shell/commands.hpp"
#include "lan/transfer_harness.hpp"

namespace {

using namespace pelno::lan;
using xfer_test::LogRecorder;

// Checks the transfer history from the outside: items go in through append_transfer_history or are
// planted raw in the store, and come back through the app's commands, called by name. Each test
// has its own app, so the clock, the recorded events and the injected store faults start fresh.
// Those events and faults build up within a test, which is why the order of the clearing calls
// matters.
class HistoryTest : public ::testing::Test {
 protected:
  fw::AppHandle app() const { return t.handle(); }
  std::shared_ptr<fw::Store> store() { return *app().store(kHistoryStore); }
  // The callback fills a local by reference and the result is read as soon as invoke returns, so
  // this suits only commands that answer before invoke returns.
  fw::Result<fw::Json> call(const std::string& name) {
    std::optional<fw::Result<fw::Json>> out;
    pelno::shell::build_command_table().invoke(app(), name, fw::Json::object(),
                                               [&](fw::Result<fw::Json> r) { out.emplace(std::move(r)); });
    return *out;
  }
  testkit::TestApp t;
};

TEST_F(HistoryTest, AppendsKeepNewest200AndAnnounceEach) {
  t.clock().advance(std::chrono::hours(24));
  const int64_t before = t.clock().unix_seconds();
  // One append more than the limit: f1 drops out and f2 to f201 remain. Odd items carry a path, so
  // f201 has "/p201", while f2 must lack the key altogether rather than hold null.
  for (int i = 1; i <= 201; ++i)
    append_transfer_history(app(), "f" + std::to_string(i), static_cast<uint64_t>(i), "10.0.0.2", "incoming",
                            "completed", i % 2 ? std::optional<std::string>("/p" + std::to_string(i)) : std::nullopt);
  fw::Json list = call("get_transfer_history").value();
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front()["filename"], "f2");
  EXPECT_EQ(list.back()["filename"], "f201");
  EXPECT_EQ(list.back()["path"], "/p201");
  EXPECT_FALSE(list.front().contains("path"));
  EXPECT_GE(list.back()["time"].get<int64_t>(), before);
  EXPECT_LE(list.back()["time"].get<int64_t>(), t.clock().unix_seconds());
  // Survives a reload from disk.
  testkit::store_faults(app()).forget_all();
  EXPECT_EQ(call("get_transfer_history").value(), list);

  // Each append announces twice, the bare update first and the details second. The first pair
  // belongs to f1, although f1 itself has already left the list.
  auto evs = t.host().events();
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[0].event, "transfer-history-updated");
  EXPECT_TRUE(evs[0].payload.is_null());
  EXPECT_EQ(evs[1].event, "file-transfer-complete");
  // Comparing the dumped text also pins the key order, with time last, and shows that f1's path
  // "/p1" is not announced. The time is copied from the payload itself, so it needs its own check
  // below.
  EXPECT_EQ(
      evs[1].payload.dump(),
      fmt::format(
          R"({{"filename":"f1","size":1,"peer":"10.0.0.2","direction":"incoming","status":"completed","time":{}}})",
          evs[1].payload["time"].get<int64_t>()));
  EXPECT_GE(evs[1].payload["time"].get<int64_t>(), before);
}

TEST_F(HistoryTest, ReaderIsAllOrNothing) {
  const fw::Json good = {{"filename", "a"},         {"size", 1},         {"time", 2}, {"peer", "p"},
                         {"direction", "outgoing"}, {"status", "failed"}};
  // An element may also be an array giving the fields by position. There the path slot must be
  // present, even as null, so six entries are refused, while an object may leave path out.
  struct Case {
    const char* what;
    fw::Json element;
    bool readable;
  } cases[] = {
      {"object", good, true},
      {"path null",
       [&] {
         auto j = good;
         j["path"] = nullptr;
         return j;
       }(),
       true},
      {"extra key",
       [&] {
         auto j = good;
         j["extra"] = 1;
         return j;
       }(),
       true},
      {"array of 7", fw::Json::array({"a", 1, 2, "p", "outgoing", "failed", nullptr}), true},
      {"array of 6", fw::Json::array({"a", 1, 2, "p", "outgoing", "failed"}), false},
      {"number", 5, false},
      {"no time",
       [&] {
         auto j = good;
         j.erase("time");
         return j;
       }(),
       false},
      {"negative size",
       [&] {
         auto j = good;
         j["size"] = -1;
         return j;
       }(),
       false},
      {"fractional time",
       [&] {
         auto j = good;
         j["time"] = 1.5;
         return j;
       }(),
       false},
      {"path number",
       [&] {
         auto j = good;
         j["path"] = 3;
         return j;
       }(),
       false},
      {"filename number",
       [&] {
         auto j = good;
         j["filename"] = 1;
         return j;
       }(),
       false},
      {"size text",
       [&] {
         auto j = good;
         j["size"] = "1";
         return j;
       }(),
       false},
      {"peer null",
       [&] {
         auto j = good;
         j["peer"] = nullptr;
         return j;
       }(),
       false},
      {"status boolean",
       [&] {
         auto j = good;
         j["status"] = true;
         return j;
       }(),
       false},
      {"array with a text time", fw::Json::array({"a", 1, "2", "p", "outgoing", "failed", nullptr}), false},
      {"array with a number direction", fw::Json::array({"a", 1, 2, "p", 4, "failed", nullptr}), false},
  };
  for (const auto& c : cases) {
    // The element under test follows a good one, so a refused element must give 0 items, not 1:
    // the good neighbour is lost with it.
    store()->set(kHistoryKey, fw::Json::array({good, c.element}));
    fw::Json list = call("get_transfer_history").value();
    EXPECT_EQ(list.size(), c.readable ? 2u : 0u) << c.what;
    if (c.readable) {
      // A null path and an unknown key are accepted but do not come back in the list.
      EXPECT_FALSE(list[1].contains("path")) << c.what;
      EXPECT_FALSE(list[1].contains("extra")) << c.what;
    }
  }
  // The next append replaces an unreadable list by the new item alone.
  store()->set(kHistoryKey, fw::Json::array({good, 5}));
  append_transfer_history(app(), "new", 9, "p", "outgoing", "cancelled", "/src");
  fw::Json list = call("get_transfer_history").value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["filename"], "new");
  EXPECT_EQ(list[0]["path"], "/src");
  // A value that is not an array reads as an empty list, not as an error.
  store()->set(kHistoryKey, "not a list");
  EXPECT_EQ(call("get_transfer_history").value(), fw::Json::array());
}

TEST_F(HistoryTest, ClearEmptiesAndAnnounces) {
  LogRecorder log;
  fw::log::ScopedLogger guard(&log);
  append_transfer_history(app(), "a", 1, "p", "incoming", "completed", std::nullopt);
  // Drops the append's own events, so the single update counted below comes from the clear
  // command.
  t.host().clear();
  ASSERT_TRUE(call("clear_transfer_history").ok());
  EXPECT_EQ(call("get_transfer_history").value(), fw::Json::array());
  EXPECT_EQ(t.host().events_named("transfer-history-updated").size(), 1u);
  EXPECT_TRUE(log.has_prefix("传输历史已清空"));

  t.host().clear();
  testkit::store_faults(app()).fail_save(kHistoryStore, "disk full");
  auto r = call("clear_transfer_history");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "保存失败: disk full");
  EXPECT_TRUE(t.host().events().empty());

  testkit::store_faults(app()).clear_faults();
  // Forgetting the opened store makes the next access open it again, which is where the open fault
  // strikes.
  testkit::store_faults(app()).forget_all();
  testkit::store_faults(app()).fail_open(kHistoryStore, "locked");
  r = call("clear_transfer_history");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "打开传输历史存储失败: locked");
  // Reading hides the open failure behind an empty list, whereas clearing reports it.
  EXPECT_EQ(call("get_transfer_history").value(), fw::Json::array());
  // An append that cannot open the store records nothing and says nothing.
  append_transfer_history(app(), "b", 1, "p", "incoming", "completed", std::nullopt);
  EXPECT_TRUE(t.host().events().empty());
  EXPECT_TRUE(log.has_prefix("打开传输历史存储失败: locked"));
}

}  // namespace
