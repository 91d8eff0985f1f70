// The strict reader of a whole record and the three settings commands.
#include <gtest/gtest.h>

#include <vector>

#include "config/config.hpp"
#include "config/config_test_util.hpp"
#include "config/seal.hpp"
#include "config/commands.hpp"
#include "lan/monitor.hpp"
#include "testkit/test_app.hpp"
#include "support/wait.hpp"

namespace cfg = pelno::config;

namespace {

// A whole record in object form; `enabled` is off so that the monitor start
// after a save never opens a port.
fw::Json full_record() {
  return fw::Json::parse(R"({
    "mode": "local", "local_port": 18765, "mimo_api_key": "mk-1", "voice": "冰糖", "style_tag": "",
    "auto_play": true, "volume": 100, "enabled": false, "pair_code": "246810",
    "keywords": "评论", "keywords_enabled": true, "file_port": 18765, "file_save_dir": "", "auto_accept_files": true
  })");
}

// Takes the values in the object's own order, which has to be the record's field order because the
// array form carries no keys. Index 5 is auto_play, 6 is volume and 13 is auto_accept_files.
fw::Json as_array(const fw::Json& obj) {
  fw::Json a = fw::Json::array();
  for (auto& [k, v] : obj.items()) a.push_back(v);
  return a;
}

TEST(AppConfigReader, ReadsBothFormsAndRefusesWithTheReadersMessages) {
  struct Case {
    const char* name;
    fw::Json value;
    const char* error;  // nullptr: accepted
  };
  auto with = [](const char* key, fw::Json v) {
    auto o = full_record();
    o[key] = std::move(v);
    return o;
  };
  auto without = [](const char* key) {
    auto o = full_record();
    o.erase(key);
    return o;
  };
  auto shortened = as_array(full_record());
  shortened.erase(shortened.end() - 1);
  auto lengthened = as_array(full_record());
  lengthened.push_back(1);
  // Wrong in two ways: 13 elements, and a text where auto_play belongs. The expected message is
  // the one about the element, so elements are read before the length is refused.
  auto short_and_bad = shortened;
  short_and_bad[5] = "yes";
  // Lacks voice and has a volume that does not fit. The bad value is to be reported, as missing
  // fields are looked for after the given ones are read.
  auto bad_then_missing = without("voice");
  bad_then_missing["volume"] = 256;
  // Given keys are read in the object's order: local_port first here.
  fw::Json reordered = fw::Json::object();
  // Both local_port and volume are out of range here, so the message tells which was read first.
  // The loop below skips local_port to keep the 70000.
  reordered["local_port"] = 70000;
  const auto loud = with("volume", 256);
  for (auto& [k, v] : loud.items())
    if (k != "local_port") reordered[k] = v;

  // The limits are those of the number types, not of sensible settings: volume 101 and 255 pass
  // and 256 does not, while ports end at 65535. Unknown keys are ignored in an object, but an
  // additional array element is refused.
  const Case cases[] = {
      {"object", full_record(), nullptr},
      {"extra key", with("theme", fw::Json::array({1, 2})), nullptr},
      {"volume 101", with("volume", 101), nullptr},
      {"volume 255", with("volume", 255), nullptr},
      {"array", as_array(full_record()), nullptr},
      {"missing voice", without("voice"), "missing field `voice`"},
      {"missing last", without("auto_accept_files"), "missing field `auto_accept_files`"},
      {"volume 256", with("volume", 256), "invalid value: integer `256`, expected u8"},
      {"port 70000", with("local_port", 70000), "invalid value: integer `70000`, expected u16"},
      {"negative port", with("file_port", -1), "invalid value: integer `-1`, expected u16"},
      {"flag as text", with("auto_play", "true"), "invalid type: string \"true\", expected a boolean"},
      {"text as null", with("pair_code", nullptr), "invalid type: null, expected a string"},
      {"type before missing", bad_then_missing, "invalid value: integer `256`, expected u8"},
      {"object order", reordered, "invalid value: integer `70000`, expected u16"},
      {"13 elements", shortened, "invalid length 13, expected struct AppConfig with 14 elements"},
      {"15 elements", lengthened, "invalid length 15, expected fewer elements in array"},
      {"empty array", fw::Json::array(), "invalid length 0, expected struct AppConfig with 14 elements"},
      {"bad element first", short_and_bad, "invalid type: string \"yes\", expected a boolean"},
      {"string", "x", "invalid type: string \"x\", expected struct AppConfig"},
      {"number", 5, "invalid type: integer `5`, expected struct AppConfig"},
      {"null", nullptr, "invalid type: null, expected struct AppConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cfg::app_config_from_json(c.value);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      // An array has no volume key to look up; the accepted one comes from full_record, whose
      // volume is 100.
      EXPECT_EQ(r->volume, c.value.is_array() ? 100 : c.value["volume"].get<int>());
      EXPECT_EQ(r->pair_code, "246810");
      EXPECT_FALSE(r->enabled);
    }
  }
}

TEST(AppConfigReader, JsonFormRoundTripsNothingTrimmed) {
  // The spaces around the code and the empty mode would differ in the result if the reader trimmed
  // text or filled in defaults.
  auto o = full_record();
  o["pair_code"] = "  12 34  ";
  o["mode"] = "";
  auto r = cfg::app_config_from_json(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(cfg::app_config_to_json(*r), o);
}

class SettingsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Chosen before the commands are registered, so none of them can run with another key store.
    cfg::set_seal_key_store(app(), cfg::SealKeyStore::KeyFile);
    cfg::register_commands(table, pelno::lan::run_local_monitor);
  }
  fw::AppHandle app() const { return t.handle(); }
  fw::Result<fw::Json> call(const std::string& name, const fw::Json& args = fw::Json::object()) {
    return cfg_test::call(table, app(), name, args);
  }
  fw::Json config_on_disk() {
    // Without this, get_config could answer from the store already loaded, and a record that never
    // reached the file would go unnoticed.
    testkit::store_faults(app()).forget_all();
    return *call("get_config");
  }
  testkit::TestApp t;
  fw::CommandTable table;
};

TEST_F(SettingsCommandsTest, SaveRefusalsNameTheArgumentAndWriteNothing) {
  struct Case {
    fw::Json cfg;
    const char* reason;
  };
  auto with = [](const char* key, fw::Json v) {
    auto o = full_record();
    o[key] = std::move(v);
    return o;
  };
  auto no_voice = full_record();
  no_voice.erase("voice");
  auto thirteen = as_array(full_record());
  // Drops the last element, auto_accept_files, leaving 13.
  thirteen.erase(thirteen.begin() + 13);
  auto fifteen = as_array(full_record());
  fifteen.push_back("");
  const Case cases[] = {
      {no_voice, "missing field `voice`"},
      {with("volume", 256), "invalid value: integer `256`, expected u8"},
      {with("local_port", 70000), "invalid value: integer `70000`, expected u16"},
      {with("auto_play", "true"), "invalid type: string \"true\", expected a boolean"},
      {thirteen, "invalid length 13, expected struct AppConfig with 14 elements"},
      {fifteen, "invalid length 15, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto r = call("save_config", {{"cfg", c.cfg}});
    ASSERT_FALSE(r);
    // The reader's own message must follow the prefix unchanged, so the same reasons as in the
    // reader test are expected here.
    EXPECT_EQ(r.error(), std::string("invalid args `cfg` for command `save_config`: ") + c.reason);
  }
  // With no cfg key at all there is no value for the reader, so the text after the prefix is a
  // different one.
  auto missing = call("save_config", fw::Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `cfg` for command `save_config`: command save_config missing required key cfg");
  // Looked at after all the refused saves: had one of them written, the file would exist.
  EXPECT_FALSE(std::filesystem::exists(app().stores().dir() / "config.json"));
}

TEST_F(SettingsCommandsTest, SaveWritesTheRecordAsGiven) {
  auto extra = full_record();
  extra["theme"] = "dark";
  auto r = call("save_config", {{"cfg", extra}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  // The unknown theme key is accepted but does not come back from the file.
  EXPECT_EQ(config_on_disk(), full_record());
  // The monitor start ran after the write and found monitoring off.
  EXPECT_TRUE(t.host().wait_for("subscription-status", testsupport::kGenerousWait,
                                [](const fw::Json& p) { return p == "监控已关闭"; }));

  auto changed = full_record();
  // Above 100 but within a byte, so it has to come back as 200. The array form sent below is read
  // back as an object.
  changed["volume"] = 200;
  changed["voice"] = "";
  r = call("save_config", {{"cfg", as_array(changed)}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(config_on_disk(), changed);
}

// What the program does after a save (it restarts the LAN monitor) is told
// once the record is written, before the answer, and only for a save that
// took effect.
TEST_F(SettingsCommandsTest, AfterSaveIsToldOnceTheRecordIsWritten) {
  fw::CommandTable own;
  std::vector<fw::Json> seen;  // the record in force at each call
  // Loading the record inside the callback shows what was in force at that moment. A callback made
  // before the write would not see the new record.
  cfg::register_commands(own,
                         [&](const fw::AppHandle& a) { seen.push_back(cfg::app_config_to_json(cfg::load_config(a))); });
  auto save = [&](const fw::Json& rec) { return cfg_test::call(own, app(), "save_config", {{"cfg", rec}}); };

  // An empty object is refused by the reader, so this save ends before any write.
  ASSERT_FALSE(save(fw::Json::object()));
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(save(full_record()));
  EXPECT_EQ(seen, std::vector<fw::Json>{full_record()});
  testkit::store_faults(app()).fail_save("config.json", "disk full");
  auto changed = full_record();
  changed["volume"] = 7;
  ASSERT_FALSE(save(changed));
  // Still the one call from the good save; the record with volume 7 was refused by the store.
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(SettingsCommandsTest, EmptyCodeIsSavedAsGivenAndReplacedAtTheNextLoad) {
  auto rec = full_record();
  rec["pair_code"] = " ";
  // Pushed before the save, because the monitor start that follows it may be the first to load the
  // record and draw. The expected code fits the word scaled to a million: 2147483648 × 1,000,000 /
  // 2^32 = 500000.
  t.random().push({2147483648u});
  auto r = call("save_config", {{"cfg", rec}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  // The next load (the monitor start's own, or this one) draws the code.
  auto shown = call("get_config");
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["pair_code"], "500000");
  // The drawn code must have been written too. The script held one word, so a second draw after
  // the reload would come from the system source and hardly match.
  EXPECT_EQ(config_on_disk()["pair_code"], "500000");
}

TEST_F(SettingsCommandsTest, SaveReportsWriteErrorsUnchanged) {
  // The store's text is expected word for word behind the command's own prefix.
  testkit::store_faults(app()).fail_save("config.json", "disk full");
  auto r = call("save_config", {{"cfg", full_record()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "保存配置失败: disk full");
}

TEST_F(SettingsCommandsTest, RefreshAnswersANewCodeThatGetConfigShows) {
  // The first word goes to the first load and gives 500000. The refresh expects 000001, which is
  // 4295 × 1,000,000 / 2^32 rounded down and padded to six digits; 4096 would give 0, so it has to
  // be passed over.
  t.random().push({2147483648u, 4096u, 4295u});
  EXPECT_EQ((*call("get_config"))["pair_code"], "500000");  // first load draws one
  auto r = call("refresh_pair_code");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "000001");
  EXPECT_EQ((*call("get_config"))["pair_code"], "000001");
  EXPECT_EQ(config_on_disk()["pair_code"], "000001");

  // The scripted words are used up, so this code is random: just its length and its agreement with
  // get_config can be checked.
  auto again = call("refresh_pair_code");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get<std::string>().size(), 6u);
  EXPECT_EQ((*call("get_config"))["pair_code"], *again);
}

// A save that fails takes no effect: what the program uses stays what the
// file holds and what the answer says.
TEST_F(SettingsCommandsTest, FailedSavesLeaveTheRecordInForceAsOnDisk) {
  // Would give 500000 if drawn, so a new code that slipped through the failed refresh could not be
  // mistaken for the saved 246810.
  t.random().push({2147483648u});
  // Saved before the fault is set, so there is a good record on disk to fall back to.
  ASSERT_TRUE(call("save_config", {{"cfg", full_record()}}));
  testkit::store_faults(app()).fail_save("config.json", "No space left on device (os error 28)");

  auto refreshed = call("refresh_pair_code");
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), "保存配对码失败: 保存配置失败: No space left on device (os error 28)");
  EXPECT_EQ((*call("get_config"))["pair_code"], "246810");  // phones with the old code still get in
  // Checked past the command as well, since other parts of the program load the record directly.
  EXPECT_EQ(cfg::load_config(app()).pair_code, "246810");

  auto changed = full_record();
  changed["voice"] = "新声音";
  changed["pair_code"] = "135790";
  auto saved = call("save_config", {{"cfg", changed}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "保存配置失败: No space left on device (os error 28)");
  // Compares the whole record, so neither the new voice nor the new code may linger in memory.
  EXPECT_EQ(*call("get_config"), full_record());

  testkit::store_faults(app()).clear_faults();
  // The check above could be answered from memory; this one reads the file again.
  EXPECT_EQ(config_on_disk(), full_record());
}

TEST_F(SettingsCommandsTest, RefreshFailsWhenTheStoreCannotBeOpened) {
  // Set before anything has opened the store, so neither command below can work from a loaded
  // copy. The refresh error carries two prefixes, one for the refresh and one for the failed open.
  testkit::store_faults(app()).fail_open("config.json", "locked");
  auto r = call("refresh_pair_code");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "保存配对码失败: 打开配置存储失败: locked");
  auto shown = call("get_config");  // never fails: defaults with no code
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["pair_code"], "");
}

}  // namespace
