// Sealing of the service key in the settings store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/config.hpp"
#include "config/config_test_util.hpp"
#include "config/seal.hpp"
#include "testkit/test_app.hpp"

namespace cfg = pelno::config;

namespace {

// Binary mode gives the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so a check that some text is absent needs another beside it that expects text to be
// found.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own app folder, and with it its own sealing key. Tests that need a second run
// or a second user make further TestApp objects, with the same root or with a new one.
class SealTest : public ::testing::Test {
 protected:
  // The choice of key store belongs to an app handle, so it is made again for each further app in
  // these tests.
  void SetUp() override { cfg::set_seal_key_store(app(), cfg::SealKeyStore::KeyFile); }
  fw::AppHandle app() const { return t.handle(); }
  std::shared_ptr<fw::Store> store() const { return *app().store("config.json"); }
  testkit::TestApp t;
};

TEST_F(SealTest, RoundTripWithAKeyFileOnlyTheUserCanRead) {
  // The same text is sealed twice to show that equal keys cannot be recognised by their stored
  // form.
  auto a = cfg::seal_secret(app(), "sk-live-0123456789");
  auto b = cfg::seal_secret(app(), "sk-live-0123456789");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("sealed:v1:file:")) << *a;
  EXPECT_NE(*a, *b);  // a fresh nonce each time
  EXPECT_EQ(a->find("sk-live"), std::string::npos);
  EXPECT_EQ(cfg::unseal_secret(app(), *a), "sk-live-0123456789");
  // An empty key is stored as an empty string, so "not set" stays visible in the store and needs
  // no sealing key.
  EXPECT_EQ(*cfg::seal_secret(app(), ""), "");

  auto key_file = app().paths().app_data_dir / "seal.key";
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // The mask drops the file type and leaves the permission bits: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // A later run (fresh state, same folder) opens it with the kept key.
  testkit::TestApp later(t.root());
  cfg::set_seal_key_store(later.handle(), cfg::SealKeyStore::KeyFile);
  EXPECT_EQ(cfg::unseal_secret(later.handle(), *b), "sk-live-0123456789");
}

TEST_F(SealTest, StoredBytesNeverHoldTheKey) {
  auto c = cfg::AppConfig::defaults(t.env());
  c.mimo_api_key = "mimo-secret-key-42";
  // With a code set, the load at the end draws none, and the record can be compared as a whole.
  c.pair_code = "123456";
  ASSERT_TRUE(cfg::write_config(app(), c));

  std::string bytes = read_file(app().stores().dir() / "config.json");
  EXPECT_EQ(bytes.find("mimo-secret-key-42"), std::string::npos);
  EXPECT_NE(bytes.find("sealed:v1:file:"), std::string::npos);
  // The open store is dropped so that the load starts from the bytes just examined.
  testkit::store_faults(app()).forget_all();
  EXPECT_EQ(cfg::load_config(app()), c);
}

TEST_F(SealTest, PlainStoredValueIsReadAsItIsAndSealedAtTheNextWrite) {
  store()->set("mimo_api_key", "plain-old-key");
  // The code must be there: without it the load would draw one and write the record back, and that
  // write would already seal the plain key.
  store()->set("pair_code", "654321");
  auto c = cfg::load_config(app());
  EXPECT_EQ(c.mimo_api_key, "plain-old-key");
  EXPECT_EQ(store()->get("mimo_api_key"), fw::Json("plain-old-key"));  // a load does not rewrite it

  ASSERT_TRUE(cfg::write_config(app(), c));
  std::string stored = *store()->get("mimo_api_key");
  EXPECT_TRUE(cfg::is_sealed(stored));
  EXPECT_EQ(cfg::load_config(app()).mimo_api_key, "plain-old-key");
}

TEST_F(SealTest, ValueThatWillNotOpenCountsAsAbsentWithAWarningThatHidesIt) {
  auto good = *cfg::seal_secret(app(), "secret-value-xyz");
  std::string tampered = good;
  // The character changes whatever it was, and stays a valid Base64 letter, so decoding succeeds
  // and the failure comes from opening the sealed bytes. Base64 ends in at most two padding signs,
  // so the third from the end is never one.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';

  testkit::TestApp stranger;  // another user's key
  cfg::set_seal_key_store(stranger.handle(), cfg::SealKeyStore::KeyFile);
  auto foreign = *cfg::seal_secret(stranger.handle(), "secret-value-xyz");

  // Each value fails in its own way: changed bytes, another folder's key, text that is no Base64,
  // three bytes where a whole sealed value belongs, an unknown version, and a value cut short. The
  // prefix "sealed:v1:file:" has 15 characters, so the last one keeps just five characters of
  // data.
  const std::string cases[] = {
      tampered,          foreign, "sealed:v1:file:@@not base64@@", "sealed:v1:file:AAAA", "sealed:v2:something",
      good.substr(0, 20)};
  // "Absent" means that the default applies, and the default key is the environment variable. The
  // expected value shows that the load goes on to it and does not stop at an empty key.
  t.env().set("MIMO_API_KEY", "env-fallback");
  store()->set("pair_code", "111111");
  for (const auto& stored : cases) {
    SCOPED_TRACE(stored);
    cfg_test::CaptureLogger logs;
    fw::log::ScopedLogger guard(&logs);
    store()->set("mimo_api_key", stored);
    EXPECT_EQ(cfg::load_config(app()).mimo_api_key, "env-fallback");
    // The second load must give the same result but add no record. The app is shared by all cases
    // and still warns in each of them, so the warning is remembered per stored value and not once
    // per run.
    EXPECT_EQ(cfg::load_config(app()).mimo_api_key, "env-fallback");

    auto recs = logs.records();
    ASSERT_EQ(recs.size(), 1u) << logs.all_text();  // warned once, not at every load
    EXPECT_EQ(recs[0].level, fw::log::Level::Warn);
    EXPECT_EQ(recs[0].target, "desktop_lib::config");
    EXPECT_TRUE(recs[0].message.starts_with("已保存的服务密钥无法解密，按未设置处理: ")) << recs[0].message;
    EXPECT_EQ(recs[0].message.find("secret-value"), std::string::npos);
    // substr(7) takes off "sealed:", so this looks for the rest of the stored value in the
    // message.
    EXPECT_EQ(recs[0].message.find(stored.substr(7)), std::string::npos);
  }
}

TEST_F(SealTest, ConcurrentFirstUsersAgreeOnOneKeyFile) {
  // All apps share one root but no state in memory, like separate processes that start at the same
  // moment. None has sealed yet, so each finds the key file missing and may try to create it.
  constexpr int kApps = 8;
  std::vector<std::unique_ptr<testkit::TestApp>> apps;
  for (int i = 0; i < kApps; ++i) {
    apps.push_back(std::make_unique<testkit::TestApp>(t.root()));
    cfg::set_seal_key_store(apps.back()->handle(), cfg::SealKeyStore::KeyFile);
  }
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so no lock is needed. The index is captured by value because the loop goes on
  // changing it.
  std::vector<std::string> sealed(kApps);
  std::vector<std::thread> threads;
  for (int i = 0; i < kApps; ++i)
    threads.emplace_back([&, i] { sealed[i] = *cfg::seal_secret(apps[i]->handle(), "k" + std::to_string(i)); });
  for (auto& th : threads) th.join();
  // The fixture's own app, which took no part in the race, opens all the values. Had two threads
  // sealed with different keys, at least one value would fail here.
  for (int i = 0; i < kApps; ++i) EXPECT_EQ(cfg::unseal_secret(app(), sealed[i]), "k" + std::to_string(i));
  // Any name that contains "seal.key" is counted, so a temporary file with an added suffix or
  // prefix would raise the total.
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(app().paths().app_data_dir))
    files += e.path().filename().string().find("seal.key") != std::string::npos;
  EXPECT_EQ(files, 1u);  // no temp file left behind
}

TEST_F(SealTest, CorruptKeyFileIsReplacedOnTheNextSeal) {
  auto old = *cfg::seal_secret(app(), "before");
  // Five bytes are left where a key has 32. The temporary stream closes the file at the end of the
  // statement.
  std::ofstream(app().paths().app_data_dir / "seal.key", std::ios::trunc) << "short";

  testkit::TestApp later(t.root());
  cfg::set_seal_key_store(later.handle(), cfg::SealKeyStore::KeyFile);
  // Unsealing reports failure and brings no key back: what was sealed with the lost key stays
  // closed, even after the new key is made below.
  EXPECT_EQ(cfg::unseal_secret(later.handle(), old), std::nullopt);
  auto fresh = cfg::seal_secret(later.handle(), "after");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(cfg::unseal_secret(later.handle(), *fresh), "after");
  EXPECT_EQ(std::filesystem::file_size(app().paths().app_data_dir / "seal.key"), 32u);
}

// The key-ring path. Runs inside scripts/with-keyring (a private D-Bus
// session with an unlocked gnome-keyring), which sets PELNO_KEYRING_TEST=1.
TEST(SealKeyRing, KeyLivesInTheKeyRingAndOutlivesTheRun) {
  const char* on = std::getenv("PELNO_KEYRING_TEST");
  // An ordinary run has no unlocked key ring, so the test is skipped there and does not fail.
  if (!on || std::string(on) != "1") GTEST_SKIP() << "needs scripts/with-keyring";

  testkit::TestApp first;
  auto sealed = cfg::seal_secret(first.handle(), "ring-secret");  // Auto: the ring answers
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_TRUE(sealed->starts_with("sealed:v1:ring:")) << *sealed;
  EXPECT_FALSE(std::filesystem::exists(first.handle().paths().app_data_dir / "seal.key"));

  testkit::TestApp later(first.root());
  // The ring is demanded here, so the value cannot be opened by way of a key file.
  cfg::set_seal_key_store(later.handle(), cfg::SealKeyStore::KeyRing);
  EXPECT_EQ(cfg::unseal_secret(later.handle(), *sealed), "ring-secret");

  // Another folder has a key of its own.
  testkit::TestApp other;
  cfg::set_seal_key_store(other.handle(), cfg::SealKeyStore::KeyRing);
  auto theirs = cfg::seal_secret(other.handle(), "x");
  ASSERT_TRUE(theirs);
  // Both apps use the same ring, so the entry must be kept apart by folder. With one common entry
  // this value would open.
  EXPECT_EQ(cfg::unseal_secret(first.handle(), *theirs), std::nullopt);

  // A value sealed with the key file before the ring was there still opens.
  testkit::TestApp mixed;
  cfg::set_seal_key_store(mixed.handle(), cfg::SealKeyStore::KeyFile);
  auto from_file = *cfg::seal_secret(mixed.handle(), "file-secret");
  // No key store is set for this app, so it chooses as in a normal run. The "file" or "ring" part
  // of a stored value tells where its key is, which lets old values open while new ones are sealed
  // with the ring's key.
  testkit::TestApp mixed_later(mixed.root());
  EXPECT_EQ(cfg::unseal_secret(mixed_later.handle(), from_file), "file-secret");
  EXPECT_TRUE(cfg::seal_secret(mixed_later.handle(), "file-secret")->starts_with("sealed:v1:ring:"));
}

}  // namespace
