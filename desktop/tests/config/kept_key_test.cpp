// A sealed service key that cannot be opened in this run (the key ring
// away at start) is kept in the store until it can be read again or the
// user enters a new one.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.hpp"
#include "config/config_test_util.hpp"
#include "config/seal.hpp"
#include "config/commands.hpp"
#include "lan/monitor.hpp"
#include "testkit/test_app.hpp"

namespace cfg = pelno::config;

namespace {

struct SettingsRun {
  testkit::TestApp t;
  fw::CommandTable table;
  explicit SettingsRun(const std::filesystem::path& root) : t(root) {
    cfg::set_seal_key_store(app(), cfg::SealKeyStore::KeyFile);
    cfg::register_commands(table, pelno::lan::run_local_monitor);
  }
  SettingsRun() {
    cfg::set_seal_key_store(app(), cfg::SealKeyStore::KeyFile);
    cfg::register_commands(table, pelno::lan::run_local_monitor);
  }
  fw::AppHandle app() const { return t.handle(); }
  std::string stored_key() const { return (*app().store("config.json"))->get("mimo_api_key")->get<std::string>(); }
  fw::Result<fw::Json> call(const std::string& name, const fw::Json& args = fw::Json::object()) {
    return cfg_test::call(table, app(), name, args);
  }
};

TEST(KeptServiceKey, WritesThatLeaveItAloneKeepTheSealedTextUntilItOpensAgain) {
  SettingsRun first;
  auto c = cfg::load_config(first.app());
  c.mimo_api_key = "sk-kept-1";
  c.enabled = false;  // no service is started by the saves below
  ASSERT_TRUE(cfg::write_config(first.app(), c));
  const std::string sealed = first.stored_key();
  ASSERT_TRUE(cfg::is_sealed(sealed));

  // The next run cannot open it: its sealing key is away.
  const auto key_file = first.app().paths().app_data_dir / "seal.key";
  const auto away = first.t.root() / "seal.key.away";
  std::filesystem::rename(key_file, away);
  {
    SettingsRun second(first.t.root());
    cfg_test::CaptureLogger logs;
    fw::log::ScopedLogger guard(&logs);
    auto loaded = cfg::load_config(second.app());
    EXPECT_EQ(loaded.mimo_api_key, "");  // treated as unset while it will not open

    // A new pairing code, a save from the page that shows the key empty,
    // and the write-back of a drawn code all leave the sealed text alone.
    auto code = second.call("refresh_pair_code");
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(second.stored_key(), sealed);
    auto shown = *second.call("get_config");
    shown["volume"] = 40;
    ASSERT_TRUE(second.call("save_config", {{"cfg", shown}}));
    EXPECT_EQ(second.stored_key(), sealed);
    (*second.app().store("config.json"))->set("pair_code", "");
    EXPECT_EQ(cfg::load_config(second.app()).pair_code.size(), 6u);
    EXPECT_EQ(second.stored_key(), sealed);

    size_t said = 0;
    for (const auto& r : logs.records())
      if (r.message.starts_with("已保存的服务密钥暂时无法解密，保留原密文")) {
        ++said;
        EXPECT_EQ(r.level, fw::log::Level::Warn);
        EXPECT_EQ(r.target, "desktop_lib::config");
      }
    EXPECT_EQ(said, 1u) << logs.all_text();
    EXPECT_EQ(logs.all_text().find(sealed), std::string::npos);
  }

  // The key comes back: so does the service key, with the settings saved meanwhile.
  std::filesystem::rename(away, key_file);
  {
    SettingsRun third(first.t.root());
    auto loaded = cfg::load_config(third.app());
    EXPECT_EQ(loaded.mimo_api_key, "sk-kept-1");
    EXPECT_EQ(loaded.volume, 40);
  }
}

TEST(KeptServiceKey, ANewKeyEnteredMeanwhileReplacesIt) {
  SettingsRun first;
  auto c = cfg::load_config(first.app());
  c.mimo_api_key = "sk-old";
  ASSERT_TRUE(cfg::write_config(first.app(), c));
  std::filesystem::remove(first.app().paths().app_data_dir / "seal.key");

  SettingsRun second(first.t.root());
  auto shown = cfg::load_config(second.app());
  ASSERT_EQ(shown.mimo_api_key, "");
  shown.mimo_api_key = "sk-new";
  ASSERT_TRUE(cfg::write_config(second.app(), shown));
  EXPECT_TRUE(cfg::is_sealed(second.stored_key()));
  EXPECT_EQ(cfg::load_config(second.app()).mimo_api_key, "sk-new");
}

}  // namespace
