// The transfer history against its store: an item that gives a key twice
// makes the list unreadable, and an append whose save fails is not kept.
#include "lan/history.hpp"

#include <fstream>

#include "lan/transfer_harness.hpp"

namespace {

using namespace pelno::lan;

const char* kGood = R"({"filename":"a","size":1,"time":2,"peer":"p","direction":"outgoing","status":"failed"})";

TEST(HistoryStore, AnItemThatGivesAKeyTwiceMakesTheListUnreadable) {
  struct Case {
    const char* what;
    std::string element;
    bool readable;
  } cases[] = {
      {"plain", kGood, true},
      {"size twice",
       R"({"filename":"a","size":1,"size":1,"time":2,"peer":"p","direction":"outgoing","status":"failed"})", false},
      {"unknown key twice",
       R"({"filename":"a","size":1,"time":2,"peer":"p","direction":"outgoing","status":"failed","x":1,"x":2})", false},
      {"twice inside a skipped value",
       R"({"filename":"a","size":1,"time":2,"peer":"p","direction":"outgoing","status":"failed","x":{"y":1,"y":2}})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TestApp t;
    std::ofstream(t.handle().paths().app_data_dir / kHistoryStore)
        << R"({"records": [)" << kGood << "," << c.element << "]}";
    fw::Json list = get_transfer_history(t.handle());
    EXPECT_EQ(list.size(), c.readable ? 2u : 0u);
    // The next append replaces an unreadable list by the new item alone.
    append_transfer_history(t.handle(), "new", 9, "p", "incoming", "completed", std::nullopt);
    EXPECT_EQ(get_transfer_history(t.handle()).size(), c.readable ? 3u : 1u);
    testkit::store_faults(t.handle()).forget_all();
    EXPECT_EQ(get_transfer_history(t.handle()).size(), c.readable ? 3u : 1u);
  }
}

TEST(HistoryStore, AnAppendWhoseSaveFailsIsNotKept) {
  testkit::TestApp t;
  append_transfer_history(t.handle(), "kept", 1, "p", "incoming", "completed", std::nullopt);
  testkit::store_faults(t.handle()).fail_save(kHistoryStore, "disk full");
  append_transfer_history(t.handle(), "lost", 2, "p", "incoming", "failed", std::nullopt);
  fw::Json list = get_transfer_history(t.handle());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["filename"], "kept");
  // Still announced: the transfer ended, only its record could not be kept.
  EXPECT_EQ(t.host().events_named("file-transfer-complete").size(), 2u);
}

// The pages get each item with its keys in the record's field order.
TEST(HistoryStore, ItemsKeepTheirFieldOrder) {
  testkit::TestApp t;
  append_transfer_history(t.handle(), "a.txt", 1, "p", "incoming", "completed", std::string("/x/a.txt"));
  fw::Json list = get_transfer_history(t.handle());
  ASSERT_EQ(list.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"filename", "size", "time", "peer", "direction", "status", "path"}));
}

}  // namespace
