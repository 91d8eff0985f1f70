/*
 * Runs the JSON stores against real files in a temporary folder, checking both what the calls
 * answer and what is left on disk. A registry opens a file by name into a store; set and remove
 * change memory, and save or commit writes it out. A registry hands back the store it already
 * holds, so tests that must read the file again use a new registry or make the old one forget.
 * Faults come from real file-system states or from testkit::FaultyStores. Later tests cover values
 * nested past the depth limit, keys given twice and several threads saving at once.
 */
#include "fw/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "testkit/store_faults.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using fw::Json;

// GoogleTest builds a new fixture for each test, so no test sees files written by another.
class StoreFixture : public ::testing::Test {
 protected:
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before a registry opens it.
  void write_file(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as no text, the same as an empty one; tests that care about
  // the difference look at files() or fs::exists.
  std::string read_file(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to compare with a literal
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay declared before dir_, which is initialised from it; members are initialised in order
  // of declaration.
  testkit::TempDir tmp_{"pelno-store"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(StoreFixture, MissingFileIsAnEmptyStoreAndSavesRoundTrip) {
  fw::StoreRegistry reg(dir_);
  auto store = reg.open("config.json");
  ASSERT_TRUE(store);
  EXPECT_TRUE((*store)->keys().empty());
  EXPECT_FALSE((*store)->get("pair_code"));
  EXPECT_TRUE(files().empty());  // opening writes nothing

  (*store)->set("pair_code", "012345");
  (*store)->set("local_port", 18765);
  (*store)->set("keywords", "评论,回复");
  ASSERT_TRUE((*store)->save());
  EXPECT_EQ(files(), std::vector<std::string>{"config.json"});  // no temp file left behind

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "config.json").c_str(), &st), 0);
  // The file holds a pairing code, so group and others get no access. The mask drops the file-type
  // bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fw::StoreRegistry restarted(dir_);  // a new registry reads the file again
  auto again = restarted.open("config.json");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->snapshot(), Json({{"pair_code", "012345"}, {"local_port", 18765}, {"keywords", "评论,回复"}}));
  EXPECT_TRUE((*again)->remove("keywords"));
  // remove answers whether the key was there, so a second call for the same key is false.
  EXPECT_FALSE((*again)->remove("keywords"));
  // Keys keep the order they were set in, also through the file: sorted, local_port would come
  // first.
  EXPECT_EQ((*again)->keys(), (std::vector<std::string>{"pair_code", "local_port"}));
}

TEST_F(StoreFixture, SaveReplacesTheFileWithModeOwnerOnly) {
  write_file("ui.json", "{\"a\": 1}");
  ::chmod((dir_ / "ui.json").c_str(), 0644);
  fw::StoreRegistry reg(dir_);
  auto store = reg.open("ui.json");
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->get("a"), Json(1));
  (*store)->set("a", 2);
  ASSERT_TRUE((*store)->save());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "ui.json").c_str(), &st), 0);
  // The file was widened to 0644 above, so 0600 shows that a save does not carry over the mode of
  // the file it replaces.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Json::parse(read_file("ui.json")), Json({{"a", 2}}));
}

TEST_F(StoreFixture, AFileThatIsNotAnObjectCannotBeOpenedAndIsNotQuoted) {
  // These include valid JSON of the wrong kind as well as broken text: an array, a string and a
  // number parse well but have no keys.
  const std::vector<std::string> contents = {
      "[\"864209\", 1]", "\"864209\"", "{\"pair_code\": \"864209\",",
      "864209",          "",           "{\"pair_code\": \"864209\"} trailing",
  };
  for (const auto& text : contents) {
    write_file("config.json", text);
    fw::StoreRegistry reg(dir_);
    auto store = reg.open("config.json");
    ASSERT_FALSE(store) << text;
    // Parser messages often quote the text they stopped at, which here would put the pairing code
    // into an error that may be logged or shown.
    EXPECT_EQ(store.error().find("864209"), std::string::npos) << store.error();
    EXPECT_EQ(read_file("config.json"), text);  // the file is left as it was
  }
}

TEST_F(StoreFixture, AFileThatCannotBeReadIsAnOpenErrorAndOpensOnceMended) {
  struct Case {
    std::string what;
    // Runs before the registry is made, and mend runs after the failed open. Both capture the
    // paths below by reference, so those must outlive the cases.
    std::function<fs::path()> make;  // sets the fault up; answers the store folder
    std::function<void()> mend;
    std::string error;
  };
  const fs::path loop = dir_ / "loop";
  const fs::path plain = dir_ / "plain";
  const fs::path folder = dir_ / "folder";
  const fs::path locked = dir_ / "locked";
  std::vector<Case> cases = {
      {"a symbolic-link loop",
       [&] {
         fs::create_directories(loop);
         // The link's target is relative to the folder the link is in, so it points at itself and
         // following it fails with ELOOP.
         fs::create_symlink("config.json", loop / "config.json");
         return loop;
       },
       [&] { fs::remove(loop / "config.json"); }, "Too many levels of symbolic links"},
      {"a plain file where the folder should be",
       [&] {
         write_file("plain", "not a folder");
         // The store folder lies beneath a plain file, so the lookup fails with ENOTDIR. That must
         // not pass for a missing file, which would open as an empty store.
         return plain / "data";
       },
       [&] {
         fs::remove(plain);
         fs::create_directories(plain / "data");
       },
       "Not a directory"},
      {"a folder named as the store",
       [&] {
         fs::create_directories(folder / "config.json");
         return folder;
       },
       [&] { fs::remove(folder / "config.json"); }, "is not a file"},
  };
  // Root may enter any folder: the permission case needs another user.
  if (::geteuid() != 0)
    cases.push_back({"a folder the program may not enter",
                     [&] {
                       fs::create_directories(locked);
                       // Without search permission on the folder even looking up a name in it
                       // fails, so the store cannot tell whether the file exists.
                       fs::permissions(locked, fs::perms::none);
                       return locked;
                     },
                     [&] { fs::permissions(locked, fs::perms::owner_all); }, "Permission denied"});
  for (const auto& c : cases) {
    fs::path folder_of_store = c.make();
    fw::StoreRegistry reg(folder_of_store);
    auto store = reg.open("config.json");
    ASSERT_FALSE(store) << c.what;
    EXPECT_NE(store.error().find(c.error), std::string::npos) << c.what << ": " << store.error();
    // The system's text alone does not say which file failed, so the error must carry the full
    // path too.
    EXPECT_NE(store.error().find((folder_of_store / "config.json").string()), std::string::npos) << store.error();
    c.mend();
    auto mended = reg.open("config.json");  // a failed open is not remembered
    ASSERT_TRUE(mended) << c.what << ": " << mended.error();
    // No mend puts a config.json in place, so the second open finds the file missing and gives an
    // empty store.
    EXPECT_TRUE((*mended)->keys().empty());
  }
}

TEST_F(StoreFixture, InjectedFaults) {
  testkit::FaultyStores reg(dir_);
  reg.fail_open("config.json", "open refused");
  auto refused = reg.open("config.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "open refused");
  EXPECT_TRUE(reg.open("ui.json"));  // other stores are unaffected

  reg.clear_faults();
  auto store = reg.open("config.json");
  ASSERT_TRUE(store);
  (*store)->set("k", "v1");
  ASSERT_TRUE((*store)->save());

  // The store was opened before this fault was set, so faults also reach stores that callers
  // already hold.
  reg.fail_save("config.json", "disk full");
  (*store)->set("k", "v2");
  auto saved = (*store)->save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "disk full");
  // The refused save must not touch the file: it still has v1 from the save before.
  EXPECT_EQ(Json::parse(read_file("config.json")), Json({{"k", "v1"}}));

  reg.clear_faults();
  reg.fail_open("", "everything refused");  // the empty name matches every store
  // config.json is already open in this registry; forgetting it makes the open below a first open
  // again.
  reg.forget_all();
  EXPECT_FALSE(reg.open("config.json"));
  EXPECT_FALSE(reg.open("legal.json"));
}

TEST_F(StoreFixture, OneStorePerNameAcrossTheProcess) {
  testkit::TestApp app;
  auto a = app.handle().store("config.json");
  auto b = app.handle().stores().open("config.json");
  ASSERT_TRUE(a && b);
  // The pointers are compared, not the contents: two stores on one file would each write their own
  // view and lose the other's changes.
  EXPECT_EQ(a->get(), b->get());
  (*a)->set("mode", "local");
  // Seen through the second handle with no save in between, since both share one memory.
  EXPECT_EQ((*b)->get("mode"), Json("local"));
  EXPECT_NE(a->get(), app.handle().store("transfer_history.json")->get());
  EXPECT_EQ((*a)->file(), app.handle().paths().app_data_dir / "config.json");
}

TEST_F(StoreFixture, ConcurrentSavesLeaveOneWholeFile) {
  fw::StoreRegistry reg(dir_);
  auto store = *reg.open("transfer_history.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The lambda copies the store's shared handle and its own t. Each thread writes a key of its
    // own, so the last value of every writer is known: 24.
    threads.emplace_back([store, t] {
      for (int i = 0; i < 25; ++i) {
        store->set("writer" + std::to_string(t), i);
        EXPECT_TRUE(store->save());
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(store->save());
  EXPECT_EQ(files(), std::vector<std::string>{"transfer_history.json"});
  Json on_disk = Json::parse(read_file("transfer_history.json"));
  // Saves from four threads overlap, yet none may bring back an older state: a file written from a
  // stale copy would show a number below 24.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(on_disk["writer" + std::to_string(t)], Json(24));
}

// A failed save leaves memory as the file has it; a commit changes memory
// only once the file holds the change.
TEST_F(StoreFixture, FailedSavesAndCommitsLeaveMemoryAsOnDisk) {
  testkit::FaultyStores reg(dir_);
  auto store = *reg.open("config.json");
  ASSERT_TRUE(store->commit({{"pair_code", "111111"}, {"voice", "a"}}));
  EXPECT_EQ(Json::parse(read_file("config.json")), Json({{"pair_code", "111111"}, {"voice", "a"}}));

  reg.fail_save("config.json", "disk full");
  // Changes one key that exists and adds one that does not; after the refusal neither may show in
  // memory.
  auto refused = store->commit({{"pair_code", "222222"}, {"mode", "local"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "disk full");
  EXPECT_EQ(store->snapshot(), Json({{"pair_code", "111111"}, {"voice", "a"}}));

  store->set("pair_code", "333333");
  store->set("extra", 1);
  EXPECT_TRUE(store->remove("voice"));
  ASSERT_FALSE(store->save());
  // The failed save undoes all three pending edits: the changed code is back to 111111, extra is
  // gone and the removed voice has returned.
  EXPECT_EQ(store->snapshot(), Json({{"pair_code", "111111"}, {"voice", "a"}}));

  reg.clear_faults();
  store->set("unsaved", true);  // a plain set waits for a save; a commit writes it too
  ASSERT_TRUE(store->commit({{"pair_code", "444444"}}));
  EXPECT_EQ(Json::parse(read_file("config.json")), Json({{"pair_code", "444444"}, {"voice", "a"}, {"unsaved", true}}));
  // Without this the registry would hand back the live store, and the comparison would not show
  // what a fresh read gives.
  reg.forget_all();
  EXPECT_EQ((*reg.open("config.json"))->snapshot(), Json::parse(read_file("config.json")));
}

TEST_F(StoreFixture, FirstOpenRemovesTempFilesOfInterruptedSaves) {
  // A leftover is the store's own name, ".tmp-" and exactly six characters. The first two match
  // config.json, the third matches ui.json, and the last three have a suffix of the wrong length
  // or another base name.
  for (const char* name : {"config.json.tmp-a1B2c3", "config.json.tmp-ZZZZZZ", "ui.json.tmp-abcdef",
                           "config.json.tmp-toolong1", "config.json.tmp-", "other.tmp-abcdef"})
    write_file(name, "{\"pair_code\": ");  // what a save cut short leaves
  write_file("config.json", "{\"k\": 1}");
  // This and the link below have a suffix of the right length, so it is their kind that spares
  // them: cleaning up removes regular files and does not follow links.
  fs::create_directory(dir_ / "config.json.tmp-dir123");
  fs::create_symlink(dir_ / "config.json", dir_ / "config.json.tmp-link12");

  fw::StoreRegistry reg(dir_);
  ASSERT_TRUE(reg.open("config.json"));
  EXPECT_EQ(files(), (std::vector<std::string>{"config.json", "config.json.tmp-", "config.json.tmp-dir123",
                                               "config.json.tmp-link12", "config.json.tmp-toolong1", "other.tmp-abcdef",
                                               "ui.json.tmp-abcdef"}));
  // Each store clears its own leftovers when it is first opened, even when the store file itself
  // does not exist.
  ASSERT_TRUE(reg.open("ui.json"));
  EXPECT_FALSE(fs::exists(dir_ / "ui.json.tmp-abcdef"));
  EXPECT_TRUE(fs::exists(dir_ / "config.json"));
}

TEST_F(StoreFixture, ObjectsThatGiveAKeyTwiceAreNamed) {
  write_file("transfer_history.json", R"({
    "records": [{"a": 1, "a": 2}, {"b": {"c": 1, "c": 2}}, {"d": [{"e": 1}, {"e": 1, "e": 1}]}, {"f": 1}],
    "x": {"y": 1, "y": 2},
    "slash": {"a/b~": {"z": 1, "z": 2}},
    "fine": {"y": 1, "z": [1, 1]},
    "top": 1, "top": 2
  })");
  fw::StoreRegistry reg(dir_);
  auto store = *reg.open("transfer_history.json");
  using V = std::vector<std::string>;
  // The answers are JSON Pointers that start at the key's value, not at the file. In records,
  // element 2 holds d, whose item 1 gives e twice, hence "/2/d/1"; the last element has no repeats
  // and is not listed.
  EXPECT_EQ(store->duplicate_key_objects("records"), (V{"/0", "/1/b", "/2/d/1"}));
  EXPECT_EQ(store->duplicate_key_objects("x"), V{""});
  // JSON Pointer writes "~" as "~0" and "/" as "~1", so the key a/b~ becomes a~1b~0 and is not
  // taken for two steps.
  EXPECT_EQ(store->duplicate_key_objects("slash"), V{"/a~1b~0"});
  // Equal array items are not duplicates; what counts is one key given twice in the same object.
  EXPECT_EQ(store->duplicate_key_objects("fine"), V{});
  // The repeat of top is in the file's own object, outside the value asked about, so it is not
  // reported here.
  EXPECT_EQ(store->duplicate_key_objects("top"), V{});
  EXPECT_EQ(store->get("top"), Json(2));  // the last value is kept
  EXPECT_EQ(store->get("records")->at(0), Json({{"a", 2}}));

  // The notes describe the text that was read. Replacing a value by set or commit, or removing it,
  // makes its note stale and must drop it.
  store->set("records", Json::array());
  EXPECT_EQ(store->duplicate_key_objects("records"), V{});
  store->remove("x");
  EXPECT_EQ(store->duplicate_key_objects("x"), V{});
  ASSERT_TRUE(store->commit({{"slash", 1}}));
  EXPECT_EQ(store->duplicate_key_objects("slash"), V{});
}

// For 3 levels this gives [[[]]]: the innermost array is empty and counts as a level.
std::string nested_array(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// For 2 levels this gives {"k":{"k":1}}: the number at the centre does not count as a level.
std::string nested_object(size_t levels) {
  std::string out;
  for (size_t i = 0; i < levels; ++i) out += "{\"k\":";
  out += "1";
  return out + std::string(levels, '}');
}

TEST_F(StoreFixture, ValuesNestedTooDeeplyAreSetAsideAndWrittenBackUnchanged) {
  // The store's object is the first level: a key's value of 511 levels
  // reaches the limit, one more goes past it.
  const std::string deep = nested_array(100000);
  const std::string just_over = nested_object(fw::kStoreMaxDepth);
  const std::string at_limit = nested_array(fw::kStoreMaxDepth - 1);
  // The odd spacing around over is deliberate: the blanks before the colon and the comma are not
  // part of the value and must not come back with it.
  write_file("config.json", "{\"voice\": \"v1\", \"deep\": " + deep + ",\n \"over\" : " + just_over +
                                " , \"limit\": " + at_limit + ", \"pair_code\": \"123456\"}");
  // Set up before the open, because the warnings are logged while the file is read.
  testsupport::LogCapture logs;
  fw::StoreRegistry reg(dir_);
  auto opened = reg.open("config.json");
  ASSERT_TRUE(opened) << opened.error();
  auto store = *opened;
  EXPECT_EQ(store->get("voice"), Json("v1"));
  EXPECT_EQ(store->get("pair_code"), Json("123456"));
  EXPECT_TRUE(store->get("limit"));
  // To get and keys a value set aside looks absent, so a caller cannot tell it from a missing key;
  // kept_keys is where it shows.
  EXPECT_FALSE(store->get("deep"));
  EXPECT_FALSE(store->get("over"));
  EXPECT_EQ(store->keys(), (std::vector<std::string>{"voice", "limit", "pair_code"}));
  EXPECT_EQ(store->kept_keys(), (std::vector<std::string>{"deep", "over"}));
  for (const char* key : {"deep", "over"}) {
    EXPECT_TRUE(logs.contains(fw::log::Level::Warn, "desktop_lib",
                              "存储文件 " + (dir_ / "config.json").string() + " 中键 " + key +
                                  " 的值嵌套超过 512 层，未读入；保存时原样保留"))
        << key;
  }

  // A save keeps the values it could not read, exactly as they were.
  store->set("voice", "v2");
  ASSERT_TRUE(store->save());
  std::string text = read_file("config.json");
  EXPECT_NE(text.find("\"deep\": " + deep + ",\n"), std::string::npos);
  // over was in the middle of the file and is now followed by the closing brace: values set aside
  // are written after those that were read, in their own order.
  EXPECT_NE(text.find("\"over\": " + just_over + "\n}"), std::string::npos);
  fw::StoreRegistry again(dir_);
  auto reread = *again.open("config.json");
  EXPECT_EQ(reread->get("voice"), Json("v2"));
  EXPECT_EQ(reread->kept_keys(), (std::vector<std::string>{"deep", "over"}));

  // A key that is set or removed is no longer kept; a commit writes the same.
  reread->set("deep", 5);
  ASSERT_TRUE(reread->commit({{"over", "short"}}));
  text = read_file("config.json");
  // A set value must replace the kept text. If both were written, the file would give the key
  // twice.
  EXPECT_EQ(text.find(deep), std::string::npos);
  EXPECT_EQ(text.find(just_over), std::string::npos);
  EXPECT_TRUE(reread->kept_keys().empty());
  fw::StoreRegistry third(dir_);
  EXPECT_EQ((*third.open("config.json"))->get("over"), Json("short"));
}

TEST_F(StoreFixture, DeepValuesAreSavedOnOneLineAndOrdinaryOnesIndented) {
  // The file's own object is the first level: "limit" is the deepest value
  // the store reads, and it comes back the size it went in.
  const std::string at_limit = nested_array(fw::kStoreMaxDepth - 1);
  // As a value this has 17 levels, one more than ordinary below, so the two lie on either side of
  // the limit for indenting.
  const std::string just_over = nested_object(fw::kStoreIndentedDepth + 1);
  const std::string original = "{\"voice\": \"v1\", \"limit\": " + at_limit + ", \"over\": " + just_over +
                               ", \"deep\": " + nested_array(fw::kStoreMaxDepth) + "}";
  write_file("config.json", original);
  fw::StoreRegistry reg(dir_);
  auto store = *reg.open("config.json");
  // Holds what an indenting writer can easily get wrong: a line break inside a string, an empty
  // array and an empty object.
  const Json ordinary = {{"list", {1, {{"a", "x\ny"}}, Json::array(), Json::object()}},
                         {"at", Json::parse(nested_object(fw::kStoreIndentedDepth - 1))}};  // 16 levels in all
  store->set("ordinary", ordinary);
  ASSERT_TRUE(store->save());
  const std::string text = read_file("config.json");
  // Indenting limit by two spaces a level would add about half a million spaces, so a store would
  // grow hugely on its first save; this bound catches that.
  EXPECT_LE(text.size(), original.size() + ordinary.dump(2).size() * 2) << text.substr(0, 200);
  EXPECT_NE(text.find("{\n  \"voice\": \"v1\",\n  \"limit\": " + at_limit + ",\n  \"over\": " + just_over + ",\n"),
            std::string::npos)
      << text.substr(0, 200);

  // What does not nest that deep is written as before: two spaces a level.
  Json plain = Json::object();
  plain["voice"] = "v1";
  plain["ordinary"] = ordinary;
  // Built straight from a name, a path and its contents, with no registry, so the file holds
  // nothing but the plain object.
  fw::Store alone("plain.json", dir_ / "plain.json", plain);
  ASSERT_TRUE(alone.save());
  EXPECT_EQ(read_file("plain.json"), plain.dump(2));
  for (const Json& empty : {Json::object(), Json({{"e", Json::object()}})}) {
    fw::Store e("empty.json", dir_ / "empty.json", empty);
    ASSERT_TRUE(e.save());
    EXPECT_EQ(read_file("empty.json"), empty.dump(2));
  }

  // Both read back as they were.
  fw::StoreRegistry again(dir_);
  auto reread = *again.open("config.json");
  EXPECT_EQ(reread->get("limit"), Json::parse(at_limit));
  EXPECT_EQ(reread->get("over"), Json::parse(just_over));
  EXPECT_EQ(reread->get("ordinary"), ordinary);
  EXPECT_EQ(reread->kept_keys(), std::vector<std::string>{"deep"});
}

TEST_F(StoreFixture, TheLastValueOfAKeyGivenTwiceDecidesWhetherItIsKept) {
  const std::string deep = nested_array(1000);
  // The flag says whether the deep text is set aside. In the first case the later 3 wins, so the
  // store reads 3 and the next save drops the deep text.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{\"a\": " + deep + ", \"a\": 3}", false},
      {"{\"a\": 3, \"a\": " + deep + "}", true},
      {"{}", false},
  };
  for (const auto& [text, kept] : cases) {
    write_file("ui.json", text);
    fw::StoreRegistry reg(dir_);
    auto store = *reg.open("ui.json");
    // The value is readable unless it was set aside or the key was never given.
    EXPECT_EQ(store->get("a").has_value(), !kept && text != "{}") << text;
    EXPECT_EQ(store->kept_keys().size(), kept ? 1u : 0u) << text;
    ASSERT_TRUE(store->save());
    EXPECT_EQ(read_file("ui.json").find(deep) != std::string::npos, kept) << text;
  }
  // A document that is too deep and no object at all cannot be opened.
  write_file("ui.json", deep);
  fw::StoreRegistry reg(dir_);
  EXPECT_FALSE(reg.open("ui.json"));
}

TEST_F(StoreFixture, NamesThatLeaveTheFolderAreRefused) {
  fw::StoreRegistry reg(dir_ / "data");
  // A missing file opens as an empty store, so without a check on the name "../config.json" and
  // "a/b.json" would be accepted here.
  for (const std::string name : {"", ".", "..", "../config.json", "a/b.json"}) {
    EXPECT_FALSE(reg.open(name)) << name;
  }
}

}  // namespace

namespace {

// Two handles on one file (a store kept by a caller after the registry
// forgot it, or a second registry on the same folder) save at the same
// time: every save succeeds and the file is always one whole object.
TEST_F(StoreFixture, TwoHandlesOnOneFileNeverTearIt) {
  // Two registries do not know of each other, so a and b have separate memory, and a lock inside
  // one store could not keep the other out.
  fw::StoreRegistry first(dir_);
  fw::StoreRegistry second(dir_);
  auto a = *first.open("config.json");
  auto b = *second.open("config.json");
  a->set("writer", std::string(64 * 1024, 'a'));
  // The lengths differ so that mixed writes show: a shorter text written over a longer one would
  // leave a tail that is not JSON.
  b->set("writer", std::string(96 * 1024, 'b'));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      std::ifstream in(dir_ / "config.json", std::ios::binary);
      // Until the first save there is no file, which is not a torn one. Once it exists, an empty
      // read counts as torn, since no text is not valid JSON.
      if (!in) continue;
      std::stringstream ss;
      ss << in.rdbuf();
      if (!Json::accept(ss.str())) torn++;
    }
  });
  std::vector<std::thread> writers;
  for (auto store : {a, b}) {
    writers.emplace_back([store] {
      for (int i = 0; i < 40; ++i) {
        auto saved = store->save();
        EXPECT_TRUE(saved) << saved.error();
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set after the writers have joined, so the reader keeps looking for as long as saves go on.
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(files(), std::vector<std::string>{"config.json"});
  auto last = Json::parse(read_file("config.json"))["writer"].get<std::string>();
  // Either writer may finish last, so both values are right, but it must be one of them whole.
  EXPECT_TRUE(last == a->get("writer")->get<std::string>() || last == b->get("writer")->get<std::string>());
}

}  // namespace
