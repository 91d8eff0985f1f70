// Loading and writing the settings record, and the pairing-code draw.
#include <gtest/gtest.h>

#include <fstream>

#include "config/config.hpp"
#include "config/seal.hpp"
#include "config/config_test_util.hpp"
#include "testkit/test_app.hpp"

using pelno::config::app_config_to_json;
using pelno::config::AppConfig;
using pelno::config::draw_pair_code;
using pelno::config::load_config;
using pelno::config::write_config;

namespace {

// The stored form of the record, in the order in which the first test expects to find the names on
// disk. The comparison there is between vectors, so a setting that is added, renamed or moved in
// the record must be changed at the same place here.
const std::vector<std::string> kKeys = {"mode",          "local_port",       "mimo_api_key",     "voice",
                                        "style_tag",     "auto_play",        "volume",           "enabled",
                                        "pair_code",     "keywords",         "keywords_enabled", "file_port",
                                        "file_save_dir", "auto_accept_files"};

// gtest makes a new fixture for each test, so each starts with its own app and store. Faults,
// random words and environment variables set through t therefore end with the test that set them.
class LoadTest : public ::testing::Test {
 protected:
  // The sealing key goes into a file in the app's data folder, so these tests need no key ring.
  // This must come before the first load or write, since either may have to open or seal the
  // service key.
  void SetUp() override { pelno::config::set_seal_key_store(app(), pelno::config::SealKeyStore::KeyFile); }
  fw::AppHandle app() const { return t.handle(); }
  // The result is dereferenced unchecked, so this may be called only while the store can be
  // opened. A test that has set fail_open must look at the folder or at the returned errors
  // instead.
  std::shared_ptr<fw::Store> store() const { return *app().store("config.json"); }
  // The store's file as it is on disk.
  fw::Json on_disk() const {
    std::ifstream in(app().stores().dir() / "config.json");
    // A missing file gives a null value, which is_object() tells from a record that was written.
    // The file is read directly because the store's copy in memory could hold values that never
    // reached the disk.
    if (!in) return fw::Json();
    return fw::Json::parse(in);
  }
  testkit::TestApp t;
};

TEST_F(LoadTest, EmptyStoreGivesDefaultsAndAFreshCodeWrittenWithAllKeys) {
  // The code follows from this word: 2147483648 is half of 2^32, so scaling it to the 1000000
  // possible codes gives 500000.
  t.random().push({2147483648u});
  AppConfig c = load_config(app());

  // The defaults have an empty pairing code, so the drawn one is filled in before the whole
  // records are compared.
  AppConfig expected = AppConfig::defaults(t.env());
  expected.pair_code = "500000";
  EXPECT_EQ(c, expected);
  EXPECT_EQ(c.mode, "local");
  EXPECT_EQ(c.local_port, 18765);
  EXPECT_EQ(c.voice, "冰糖");
  EXPECT_EQ(c.volume, 100);
  EXPECT_EQ(c.keywords, "评论,回复,消息,私信,点赞,收藏,关注,comment,reply,message,like,favorite,follow");
  EXPECT_TRUE(c.auto_play && c.enabled && c.keywords_enabled && c.auto_accept_files);

  fw::Json disk = on_disk();
  ASSERT_TRUE(disk.is_object());
  std::vector<std::string> keys;
  for (auto& [k, v] : disk.items()) keys.push_back(k);
  // The order of the names is compared too, not just which names are there.
  EXPECT_EQ(keys, kKeys);
  EXPECT_EQ(disk, app_config_to_json(expected));
}

TEST_F(LoadTest, StoredValuesAreTakenOnlyWithTheirJsonType) {
  struct Case {
    const char* key;
    const char* stored;  // JSON text as a file would hold it
    fw::Json expected;   // the field in the record's JSON form
  };
  // A number with a fraction or an exponent, a negative one or a quoted one is no port, so the
  // default stays. An unsigned integer that is too large is taken with its high bits cut off:
  // 70000 - 65536 = 4464 for a port and 300 - 256 = 44 for the volume. An empty mode falls back to
  // "local", while an empty voice or keyword list is a choice and is kept.
  const Case cases[] = {
      {"mode", R"("")", "local"},
      {"mode", R"("cloud")", "cloud"},
      {"voice", R"("")", ""},
      {"keywords", R"("")", ""},
      {"file_save_dir", "7", ""},
      {"local_port", "18766.0", 18765},
      {"local_port", "-1", 18765},
      {"local_port", R"("18766")", 18765},
      {"local_port", "1e4", 18765},
      {"local_port", "null", 18765},
      {"local_port", "70000", 4464},
      {"file_port", "0", 0},
      {"volume", "300", 44},
      {"volume", "true", 100},
      {"auto_play", R"("false")", true},
      {"enabled", "false", false},
      {"auto_accept_files", "0", true},
  };
  // The store is not cleared between cases, so values of earlier cases stay in it. This does no
  // harm because a case looks only at the field it has just set.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.stored);
    store()->set(c.key, fw::Json::parse(c.stored));
    // A stored code keeps the load from drawing one. A draw would write the whole record back and
    // replace the raw value under test with its converted form.
    store()->set("pair_code", "123456");
    EXPECT_EQ(app_config_to_json(load_config(app()))[c.key], c.expected);
  }
  // A value set from code with a signed type reads like the parsed one.
  store()->set("volume", static_cast<int>(300));
  EXPECT_EQ(load_config(app()).volume, 44);
}

TEST_F(LoadTest, BlankCodeIsReplacedAndWrittenBackACodeWithSpacesIsKept) {
  store()->set("pair_code", "   ");
  // 4294963200 * 1000000 / 2^32 is about 999999.05, so this word gives the highest code.
  t.random().push({4294963200u});
  EXPECT_EQ(load_config(app()).pair_code, "999999");
  EXPECT_EQ(on_disk()["pair_code"], "999999");

  store()->set("pair_code", "\u3000 ");  // ideographic space counts as white space
  // The first word is refused and the second is used. Had 4096 been accepted, the code would be
  // 000000, as 4096 * 1000000 / 2^32 is about 0.95.
  t.random().push({4096u, 4295u});
  EXPECT_EQ(load_config(app()).pair_code, "000001");

  store()->set("pair_code", " 123456 ");
  // Only a code of nothing but white space counts as missing. Spaces around digits are neither
  // trimmed nor a reason to draw again.
  EXPECT_EQ(load_config(app()).pair_code, " 123456 ");
  EXPECT_EQ(on_disk()["pair_code"], "000001");  // nothing written for a kept code
}

TEST_F(LoadTest, FailedWriteBackIsIgnoredAndTheCodeIsNotKept) {
  cfg_test::CaptureLogger logs;
  fw::log::ScopedLogger guard(&logs);
  testkit::store_faults(app()).fail_save("config.json", "disk full");
  // One word for each of the three loads below. The codes differ, so a code that had been kept
  // from an earlier load would show up at once.
  t.random().push({0u, 2147483648u, 4295u});
  EXPECT_EQ(load_config(app()).pair_code, "000000");
  // The caller still gets a usable code, and the failed save is not even logged.
  EXPECT_TRUE(logs.records().empty());
  // Neither the file nor the store in memory got the code, so the next
  // load draws another.
  EXPECT_EQ(store()->get("pair_code"), std::nullopt);
  EXPECT_EQ(load_config(app()).pair_code, "500000");
  testkit::store_faults(app()).clear_faults();
  // Faults are cleared and the store is forgotten, so this load works from what is on disk. A
  // third code proves that neither failed save left one there.
  testkit::store_faults(app()).forget_all();
  EXPECT_EQ(load_config(app()).pair_code, "000001");
}

TEST_F(LoadTest, EnvironmentKeyIsTheDefaultAndIsStoredSealedAtTheNextWrite) {
  t.env().set("MIMO_API_KEY", "mk-from-env");
  AppConfig c = load_config(app());  // draws a code, so writes the record
  EXPECT_EQ(c.mimo_api_key, "mk-from-env");
  // The key came from the environment alone, yet the write-back puts it into the file with the
  // rest of the record, in sealed form.
  std::string stored = on_disk()["mimo_api_key"];
  EXPECT_TRUE(pelno::config::is_sealed(stored));
  EXPECT_EQ(stored.find("mk-from-env"), std::string::npos);

  // From now on the stored key wins over the variable.
  t.env().set("MIMO_API_KEY", "mk-other");
  // The open store is dropped first, so the key has to be read back from the file and unsealed.
  testkit::store_faults(app()).forget_all();
  EXPECT_EQ(load_config(app()).mimo_api_key, "mk-from-env");

  // A variable that is not UTF-8 is no key.
  testkit::TestApp other;
  // The bytes 0xff and 0xfe occur in no UTF-8 text. A second app is used because the first already
  // has a stored key, which would hide the variable.
  other.env().set("MIMO_API_KEY", "\xff\xfe");
  EXPECT_EQ(load_config(other.handle()).mimo_api_key, "");
}

TEST_F(LoadTest, UnavailableStoreGivesDefaultsWithoutCodeAndWritesNothing) {
  cfg_test::CaptureLogger logs;
  fw::log::ScopedLogger guard(&logs);
  testkit::store_faults(app()).fail_open("config.json", "broken store");
  t.env().set("MIMO_API_KEY", "mk");

  AppConfig c = load_config(app());
  // No code is drawn here, since it could not be stored and would be a different one at the next
  // load.
  EXPECT_EQ(c, AppConfig::defaults(t.env()));
  EXPECT_EQ(c.pair_code, "");
  EXPECT_EQ(c.mimo_api_key, "mk");
  EXPECT_FALSE(std::filesystem::exists(app().stores().dir() / "config.json"));

  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, fw::log::Level::Warn);
  EXPECT_EQ(recs[0].target, "desktop_lib::config");
  EXPECT_EQ(recs[0].message, "打开配置存储失败，使用默认配置: broken store");
}

TEST_F(LoadTest, AStoreFileThatCannotBeReadGivesDefaultsAndIsLeftAsItIs) {
  // A symbolic-link loop stands for every file the program cannot read (a
  // folder it may not enter reads alike, see the store's own tests).
  const auto file = app().stores().dir() / "config.json";
  std::filesystem::create_directories(file.parent_path());
  // The target is relative to the link's own folder, so the link points at itself and opening it
  // fails with ELOOP. This works for root as well, which file permissions would not stop.
  std::filesystem::create_symlink("config.json", file);
  cfg_test::CaptureLogger logs;
  fw::log::ScopedLogger guard(&logs);

  AppConfig c = load_config(app());
  EXPECT_EQ(c, AppConfig::defaults(t.env()));
  EXPECT_EQ(c.pair_code, "");
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, fw::log::Level::Warn);
  EXPECT_TRUE(recs[0].message.starts_with("打开配置存储失败，使用默认配置: failed to open the store file " +
                                          file.string() + ": Too many levels of symbolic links"))
      << recs[0].message;
  // The write must fail too. If it treated the unreadable file as an empty store, it would replace
  // the user's settings with defaults.
  auto written = write_config(app(), c);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("打开配置存储失败: failed to open the store file")) << written.error();
  // is_symlink looks at the link itself and does not follow it, so the loop is no obstacle here.
  EXPECT_TRUE(std::filesystem::is_symlink(file));
}

TEST_F(LoadTest, AValueNestedTooDeeplyLeavesTheOtherSettingsAndIsKept) {
  // 100000 levels are enough to overflow the stack of code that recurses once per level. The value
  // is put both at the top level and inside an object, as the two may take different paths.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto file = app().stores().dir() / "config.json";
  std::filesystem::create_directories(file.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the load opens it.
  std::ofstream(file) << R"({"voice": "v1", "pair_code": "654321", "local_port": 18766, "paired_mobiles": )" << deep
                      << R"(, "extra": {"a": )" << deep << "}}";

  AppConfig c = load_config(app());
  EXPECT_EQ(c.voice, "v1");
  EXPECT_EQ(c.pair_code, "654321");
  EXPECT_EQ(c.local_port, 18766);
  c.voice = "v2";
  ASSERT_TRUE(write_config(app(), c));
  std::ifstream in(file);
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function named text.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file is searched as text, so the nested value must have come through the write bracket for
  // bracket.
  EXPECT_NE(text.find("\"paired_mobiles\": " + deep), std::string::npos);
  EXPECT_NE(text.find("\"extra\": {\"a\": " + deep + "}"), std::string::npos);
  EXPECT_NE(text.find("\"voice\": \"v2\""), std::string::npos);
}

TEST_F(LoadTest, WriteConfigErrors) {
  AppConfig c = AppConfig::defaults(t.env());
  testkit::store_faults(app()).fail_open("config.json", "no store");
  auto opened = write_config(app(), c);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "打开配置存储失败: no store");

  // The open fault has to go first, because a write that cannot open the store never gets as far
  // as the save.
  testkit::store_faults(app()).clear_faults();
  testkit::store_faults(app()).fail_save("config.json", "read-only");
  auto saved = write_config(app(), c);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "保存配置失败: read-only");
}

TEST(PairCodeDraw, RejectsBiasedWordsAndPadsToSixDigits) {
  struct Case {
    std::vector<uint32_t> words;
    const char* code;
  };
  // The code is the high 32 bits of word * 1000000, and a word is refused when the low 32 bits are
  // too large. 4295 gives 4295000000, so high part 1 and low part 32704, and is taken. 4096 gives
  // low part 4096000000 and 4294967295 gives 4293967296; both are passed over for the next word,
  // without which some codes would come up more often than others.
  const Case cases[] = {
      {{4096, 4295}, "000001"},
      {{2147483648u}, "500000"},
      {{4294963200u}, "999999"},
      {{4294967295u, 0}, "000000"},
  };
  for (const auto& c : cases) {
    testkit::SequenceRandom random(c.words);
    EXPECT_EQ(draw_pair_code(random), c.code);
  }
}

}  // namespace
