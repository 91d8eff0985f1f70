// The update check, download and install against a loopback HTTPS server
// whose certificate authority only the test trusts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "fw/commands.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_app.hpp"
#include "fw/updater/commands.hpp"
#include "fw/updater/updater.hpp"
#include "fw_updater/tls_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace fw::updater;
using updater_test::TlsResponse;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What the server publishes, changed by each test.
struct Published {
  std::string version = "2.0.6";
  std::string package;
  std::string signature;  // the signature file's text
  std::string package_path = "/pelno";
  // Asked first for each request. A response with status 0 means "not handled" and lets the normal
  // route answer.
  std::function<TlsResponse(const std::string&)> override_route;
};

// Gives each test an old executable in its own folder, a signed newer package and a running
// server. The server's thread calls route(), which reads pub_ at the time of the request, so a
// test changes what is published by changing pub_ before it calls the updater.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A client that refuses a response closes the connection while the server is still writing.
    // The resulting SIGPIPE would end the whole test program; ignored, it becomes a failed
    // SSL_write.
    std::signal(SIGPIPE, SIG_IGN);
    // One authority serves the whole suite, because making it and its certificate starts openssl
    // three times.
    pki_ = new updater_test::TestPki();
    auto [cert, key] = pki_->server_cert("localhost", "DNS:localhost,IP:127.0.0.1");
    cert_ = cert;
    key_ = key;
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    fs::create_directory(dir_ / "bin");
    exe_ = dir_ / "bin" / "pelno";
    std::ofstream(exe_, std::ios::binary) << old_exe_;
    // The install test later checks that the replaced file still has this mode.
    fs::permissions(exe_, fs::perms(0755));
    // A package of several pieces, so progress comes in more than one report.
    pub_.package = std::string(
                       "\x7f"
                       "ELF",
                       4) +
                   std::string(600 * 1024, 'n') + "new";
    // The signature covers the package bytes, so signing has to follow any change to pub_.package.
    // The package is 4 + 614400 + 3 = 614407 bytes.
    sign(true);
    server_ =
        std::make_unique<updater_test::TlsServer>(cert_, key_, [this](const std::string& path) { return route(path); });
  }

  // Joins the server thread while the members that route() reads still exist.
  void TearDown() override { server_.reset(); }

  void sign(bool prehashed, const std::string& trusted = "timestamp:1700000000\tfile:pelno") {
    pub_.signature = signer_.signature_file(pub_.package, prehashed, trusted);
  }

  // Built anew for each request, so it carries the current version, path and signature and the
  // port the server was given. The signature field holds Base64 of the whole signature file, not
  // of the raw signature. It reads server_, so it can only be called once SetUp() has stored the
  // server.
  std::string manifest() const {
    fw::Json m = {
        {"version", pub_.version},
        {"notes", "修复若干问题\n新功能"},
        {"pub_date", "2024-05-01T10:00:00Z"},
        {"platforms",
         {{platform_target(),
           {{"url", server_->url(pub_.package_path)}, {"signature", updater_test::base64(pub_.signature)}}}}}};
    return m.dump();
  }

  TlsResponse route(const std::string& path) {
    if (pub_.override_route) {
      // Returning only on a non-zero status lets an override replace one path and leave the others
      // as they are.
      auto r = pub_.override_route(path);
      if (r.status != 0) return r;
    }
    if (path == "/latest.json") return {200, {{"Content-Type", "application/json"}}, manifest()};
    if (path == pub_.package_path) return {200, {{"Content-Type", "application/octet-stream"}}, pub_.package};
    return {404, {}, "not found"};
  }

  // Settings under which the default pub_ is accepted: 2.0.5 is installed, 2.0.6 is offered, and
  // the key and the CA match. Tests change one field of the returned copy to cause a refusal.
  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoints = {server_->url("/latest.json")};
    s.pubkey = signer_.pubkey_setting();
    s.current_version = "2.0.5";
    s.executable = exe_;
    s.fetch.ca_file = pki_->ca_file();
    return s;
  }

  // Nothing changed: the old executable in place and no stray files.
  void expect_untouched() const {
    EXPECT_EQ(read_file(exe_), old_exe_);
    size_t files = 0;
    // The updater may put a temporary file next to the executable while it works, so anything
    // besides the executable counts as left over.
    for (auto& e : fs::directory_iterator(dir_ / "bin")) {
      (void)e;
      ++files;
    }
    EXPECT_EQ(files, 1u) << "a temporary file was left beside the executable";
  }

  struct Outcome {
    fw::Result<void> result;
    std::vector<DownloadEvent> events;
  };

  // Runs the three stages in order and stops at the first that fails, returning its error with the
  // events seen so far. A check that succeeds without finding an update is turned into an error
  // too, so a refusal test cannot pass by mistake on an empty answer.
  Outcome check_download_install(const UpdaterSettings& s) {
    Updater u(s);
    auto info = u.check();
    if (!info) return {fw::err(info.error()), {}};
    // The outer result says whether the check worked, the inner optional whether there is an
    // update.
    if (!*info) return {fw::err("no update"), {}};
    std::vector<DownloadEvent> events;
    auto pkg = u.download(**info, [&](const DownloadEvent& e) { events.push_back(e); });
    if (!pkg) return {fw::err(pkg.error()), events};
    return {u.install(**pkg), events};
  }

  static uint64_t bytes_reported(const std::vector<DownloadEvent>& events) {
    uint64_t n = 0;
    for (auto& e : events)
      if (e.kind == DownloadEvent::Kind::Progress) n += e.chunk_length;
    return n;
  }

  static inline updater_test::TestPki* pki_ = nullptr;
  static inline std::string cert_, key_;
  // The literal is split because \x takes in every hex digit that follows, and the E of ELF is
  // one.
  const std::string old_exe_ = std::string(
                                   "\x7f"
                                   "ELF",
                                   4) +
                               "old program";
  updater_test::TestKey signer_;
  Published pub_;
  testkit::TempDir tmp_{"pelno-update"};
  // Initialised from tmp_, so it must stay declared after it.
  const fs::path dir_ = tmp_.path();
  fs::path exe_;
  std::unique_ptr<updater_test::TlsServer> server_;
};

TEST_F(UpdaterTest, SignedNewerPackageReplacesTheExecutable) {
  // The two signature forms take turns on the same fixture, so each pass has to leave the old
  // executable in place for the next.
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    sign(prehashed);
    Updater u(settings());
    auto info = u.check();
    ASSERT_TRUE(info) << info.error();
    ASSERT_TRUE(*info);
    EXPECT_EQ((*info)->version, "2.0.6");
    EXPECT_EQ((*info)->current_version, "2.0.5");
    EXPECT_EQ((*info)->body, std::optional<std::string>("修复若干问题\n新功能"));
    EXPECT_EQ((*info)->date, std::optional<std::string>("2024-05-01T10:00:00Z"));

    std::vector<DownloadEvent> events;
    auto pkg = u.download(**info, [&](const DownloadEvent& e) { events.push_back(e); });
    ASSERT_TRUE(pkg) << pkg.error();
    EXPECT_EQ(read_file(exe_), old_exe_) << "nothing is replaced before the install";
    // At least Started, two Progress reports and Finished; a package sent in one piece would give
    // only three.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front().kind, DownloadEvent::Kind::Started);
    // The announced size comes from the Content-Length header, which the server sends by default.
    EXPECT_EQ(events.front().content_length, std::optional<uint64_t>(pub_.package.size()));
    EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Finished);
    EXPECT_EQ(bytes_reported(events), pub_.package.size());

    ASSERT_TRUE(u.install(**pkg));
    EXPECT_EQ(read_file(exe_), pub_.package);
    EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0755));
    // Lets go of the downloaded package first, so that the count below sees only what stays behind
    // after it is gone.
    pkg->reset();
    size_t files = 0;
    for (auto& e : fs::directory_iterator(dir_ / "bin")) {
      (void)e;
      ++files;
    }
    EXPECT_EQ(files, 1u);
    // Puts the old program back for the second pass. The file exists already, so it keeps its
    // mode.
    std::ofstream(exe_, std::ios::binary | std::ios::trunc) << old_exe_;
  }
}

TEST_F(UpdaterTest, OffersOnlyANewerVersion) {
  // `shown` is the version handed on to the page: a release tag's "v" is not part of it.
  struct Case {
    const char* version;
    bool offered;
    const char* shown;
  } cases[] = {{"2.0.5", false, ""},         {"2.0.4", false, ""},
               {"2.0.5-beta.1", false, ""},  {"1.99.99", false, ""},
               {"2.0.5+rebuild", false, ""}, {"2.0.6-alpha", true, "2.0.6-alpha"},
               {"2.1.0", true, "2.1.0"},     {"v10.0.0", true, "10.0.0"},
               {"v2.0.6", true, "2.0.6"},    {"v2.0.6-rc.1+b7", true, "2.0.6-rc.1+b7"}};
  // A pre-release sorts below its release, so 2.0.5-beta.1 is older than the installed 2.0.5 while
  // 2.0.6-alpha is newer. 2.0.5+rebuild equals 2.0.5, because build metadata does not count.
  // v10.0.0 is offered because 10 and 2 compare as numbers; as text, 10 would come first.
  for (const auto& c : cases) {
    pub_.version = c.version;
    auto r = Updater(settings()).check();
    ASSERT_TRUE(r) << c.version << ": " << r.error();
    // An assertion, not an expectation, because the next step dereferences the optional.
    ASSERT_EQ(r->has_value(), c.offered) << c.version;
    if (c.offered) {
      EXPECT_EQ((*r)->version, c.shown) << c.version;
    }
  }
  // An unreadable version is an error and must not pass for "no update".
  pub_.version = "2.1";
  auto r = Updater(settings()).check();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not a semantic version"), std::string::npos);
}

// Each case breaks one thing in an otherwise valid update and names the error that thing must
// cause. Matching the text matters: a package refused for some other reason would leave the
// intended check untested.
TEST_F(UpdaterTest, RefusedPackagesChangeNothing) {
  updater_test::TestKey other;
  struct Case {
    const char* name;
    std::function<void(UpdaterSettings&)> arrange;
    const char* error;
  };
  // 65536 bytes, well under the 307204-byte package that each case publishes.
  const uint64_t limit = 64 * 1024;
  std::vector<Case> cases = {
      {"bad signature", [&](UpdaterSettings&) { pub_.signature = signer_.signature_file("other bytes", true, "c"); },
       "does not verify"},
      {"legacy signature of other bytes",
       [&](UpdaterSettings&) { pub_.signature = signer_.signature_file("x", false, "c"); }, "does not verify"},
      {"wrong key id", [&](UpdaterSettings&) { pub_.signature = other.signature_file(pub_.package, true, "c"); },
       "another key"},
      {"same key id, other key",
       [&](UpdaterSettings&) {
         // With the ids equal, the key id check passes and only the signature itself can refuse.
         // The change to `other` lasts, so the "wrong key id" case has to stay before this one.
         other.set_key_id(signer_.key_id());
         pub_.signature = other.signature_file(pub_.package, true, "c");
       },
       "does not verify"},
      {"trusted comment changed",
       [&](UpdaterSettings&) {
         // The file is signed with one comment and then edited to another of the same length, 11
         // characters. The data signature stays valid, and only the global one breaks.
         auto s = signer_.signature_file(pub_.package, true, "timestamp:1");
         pub_.signature = s.replace(s.find("timestamp:1"), 11, "timestamp:2");
       },
       "trusted comment"},
      {"signed but not an executable",
       [&](UpdaterSettings&) {
         // Signed again after the change, so the signature is good and the refusal comes from the
         // look at the file's content.
         pub_.package = "#!/bin/sh\necho hi\n";
         sign(true);
       },
       "not a Linux executable"},
      {"plain-HTTP package address",
       [&](UpdaterSettings&) {
         // Only the manifest is replaced; the status 0 response sends other paths on to the normal
         // route.
         pub_.override_route = [this](const std::string& path) {
           TlsResponse r{0, {}, {}};
           if (path == "/latest.json") {
             auto m = fw::Json::parse(manifest());
             // The expected error speaks of HTTPS, so the address has to be refused for its scheme
             // and not because a connection failed.
             m["platforms"][platform_target()]["url"] = "http://127.0.0.1:1/pelno";
             r = {200, {}, m.dump()};
           }
           return r;
         };
       },
       "HTTPS"},
      {"announced size over the limit", [&](UpdaterSettings& s) { s.max_package_bytes = limit; },
       "larger than the limit"},
      {"streamed size over the limit",
       [&](UpdaterSettings& s) {
         // No Content-Length is sent, so the size is not known beforehand and the limit has to be
         // applied to the bytes as they arrive: 4 MiB are on offer against 64 KiB.
         s.max_package_bytes = limit;
         pub_.override_route = [](const std::string& path) {
           TlsResponse r{0, {}, {}};
           if (path == "/pelno") r = {200, {}, {}, false, 4 * 1024 * 1024};
           return r;
         };
       },
       "larger than the limit"},
      {"redirect to plain HTTP",
       [&](UpdaterSettings&) {
         // The manifest's own address is valid HTTPS, so this covers the check on the redirect
         // target. It captures `this` because the port is known only from the running server.
         pub_.override_route = [this](const std::string& path) {
           TlsResponse r{0, {}, {}};
           if (path == "/pelno")
             r = {302, {{"Location", "http://127.0.0.1:" + std::to_string(server_->port()) + "/pelno"}}, ""};
           return r;
         };
       },
       "not HTTPS"},
      {"package missing",
       [&](UpdaterSettings&) {
         // The manifest takes the new path from pub_, so the updater asks for /gone and gets the
         // 404, while the manifest itself still comes from the normal route.
         pub_.package_path = "/gone";
         pub_.override_route = [](const std::string& p) {
           return p == "/gone" ? TlsResponse{404, {}, "no"} : TlsResponse{0, {}, {}};
         };
       },
       "404"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the override, path and signature of the previous case. The order matters: the package
    // is set, then signed, then the case makes its change on top.
    pub_ = Published();
    pub_.package = std::string(
                       "\x7f"
                       "ELF",
                       4) +
                   std::string(300 * 1024, 'n');
    sign(true);
    auto s = settings();
    c.arrange(s);
    auto out = check_download_install(s);
    ASSERT_FALSE(out.result.ok());
    EXPECT_NE(out.result.error().find(c.error), std::string::npos) << out.result.error();
    // The extra checks are picked by words in the case name, so renaming a case can switch them
    // off without a failure.
    if (std::string(c.name).find("size over the limit") != std::string::npos) {
      EXPECT_LE(bytes_reported(out.events), limit) << "more than the limit was written";
    }
    if (std::string(c.name).find("announced") != std::string::npos) {
      // The Content-Length alone is enough to refuse, so not even Started may be reported.
      EXPECT_TRUE(out.events.empty()) << "refused before the first byte";
    }
    // In the signature cases all the bytes have arrived, yet Finished must not be reported for a
    // package that is refused.
    for (auto& e : out.events) EXPECT_NE(e.kind, DownloadEvent::Kind::Finished);
    expect_untouched();
  }
}

// A server that drips a byte now and then: the check ends at its deadline
// and can be tried again; the download ends below its lowest speed.
TEST_F(UpdaterTest, ADrippingServerHoldsNeitherTheCheckNorTheDownload) {
  UpdaterSettings s = settings();
  s.manifest_deadline = 300ms;
  s.fetch.stall_timeout = 1000ms;
  // Read by the override through a reference, so turning it off later changes what the next check
  // receives.
  bool drip_manifest = true;
  pub_.override_route = [&](const std::string& path) -> TlsResponse {
    TlsResponse r{0, {}, ""};
    if (path == "/latest.json" && drip_manifest) r = {200, {}, manifest()};
    if (path == pub_.package_path) r = {200, {}, pub_.package};
    // When r still has status 0, route() discards it together with this interval. That is how the
    // second check gets its manifest at full speed.
    r.byte_interval = 20ms;  // a whole manifest would take several seconds, the package hours
    return r;
  };
  Updater u(s);
  auto t0 = std::chrono::steady_clock::now();
  auto dripped = u.check();
  ASSERT_FALSE(dripped);
  EXPECT_TRUE(dripped.error().starts_with("cannot download the update manifest")) << dripped.error();
  // The deadline is 300 ms; 8 s leaves room for a slow machine and is still far below the time the
  // whole package would take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);

  drip_manifest = false;
  // The same Updater is used again, so a check that timed out must not leave it unable to make
  // another. The server takes one connection at a time and gets to this one after its dripping
  // write has failed.
  auto again = u.check();
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(*again);
  // The clock starts afresh, so the time spent on the two checks does not count against the
  // download.
  t0 = std::chrono::steady_clock::now();
  auto pkg = u.download(**again, [](const DownloadEvent&) {});
  ASSERT_FALSE(pkg);
  EXPECT_TRUE(pkg.error().starts_with("cannot download the update package")) << pkg.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  expect_untouched();
}

TEST_F(UpdaterTest, RefusedManifests) {
  // Signed by the trusted CA but issued for another name, so the chain is valid and only the host
  // name can be refused.
  auto [wrong_cert, wrong_key] = pki_->server_cert("elsewhere", "DNS:elsewhere.invalid");
  updater_test::TlsServer wrong_name(wrong_cert, wrong_key, [this](const std::string&) {
    return TlsResponse{200, {}, manifest()};
  });
  struct Case {
    const char* name;
    std::function<void(UpdaterSettings&)> arrange;
    const char* error;
  };
  // Each case makes the check fail at a different stage: the address, the TLS connection, the
  // size, the JSON, the platform entry, the signature text or the HTTP status.
  std::vector<Case> cases = {
      {"plain-HTTP address", [&](UpdaterSettings& s) { s.endpoints = {"http://127.0.0.1:1/latest.json"}; }, "HTTPS"},
      {"no scheme", [&](UpdaterSettings& s) { s.endpoints = {"127.0.0.1/latest.json"}; }, "not a valid update address"},
      {"no address", [&](UpdaterSettings& s) { s.endpoints.clear(); }, "no update address"},
      {"untrusted certificate authority", [&](UpdaterSettings& s) { s.fetch.ca_file.clear(); }, "certificate"},
      {"host name not in the certificate",
       [&](UpdaterSettings& s) { s.endpoints = {wrong_name.url("/latest.json", "127.0.0.1")}; }, "host name"},
      {"announced manifest over 1 MiB",
       [&](UpdaterSettings&) {
         // One byte over the limit, 1048577 against 1048576, to test the exact boundary with an
         // announced length.
         pub_.override_route = [](const std::string&) {
           return TlsResponse{200, {}, std::string(kMaxManifestBytes + 1, ' ')};
         };
       },
       "larger than the limit of 1048576"},
      {"streamed manifest over 1 MiB",
       [&](UpdaterSettings&) {
         // Three times the limit without a Content-Length, so the count of received bytes has to
         // stop it.
         pub_.override_route = [](const std::string&) {
           return TlsResponse{200, {}, {}, false, 3 * kMaxManifestBytes};
         };
       },
       "larger than the limit of 1048576"},
      {"not JSON",
       [&](UpdaterSettings&) {
         pub_.override_route = [](const std::string&) { return TlsResponse{200, {}, "<html>"}; };
       },
       "not a JSON object"},
      {"no package for this platform", [&](UpdaterSettings& s) { s.target = "linux-sparc"; },
       "no package for linux-sparc"},
      {"signature not Base64",
       [&](UpdaterSettings&) {
         // The rest of the manifest stays valid. The check itself has to refuse the signature
         // text, since this test never starts a download.
         pub_.override_route = [this](const std::string&) {
           auto m = fw::Json::parse(manifest());
           m["platforms"][platform_target()]["signature"] = "%%%";
           return TlsResponse{200, {}, m.dump()};
         };
       },
       "not valid Base64"},
      {"server error", [&](UpdaterSettings& s) { s.endpoints = {server_->url("/missing.json")}; }, "404"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the override of the previous case, which would otherwise answer for this one too.
    pub_ = Published();
    auto s = settings();
    c.arrange(s);
    auto r = Updater(s).check();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  // A later address is tried when the first fails.
  pub_ = Published();
  auto s = settings();
  // The first address is refused for its scheme, so the update found below can only come from the
  // second.
  s.endpoints.insert(s.endpoints.begin(), "http://127.0.0.1:1/latest.json");
  auto r = Updater(s).check();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->has_value());
}

TEST(RunningExecutable, NamesThisTestProgram) {
  auto exe = running_executable();
  ASSERT_TRUE(exe) << exe.error();
  // The name is that of the test binary, so renaming the build target means changing this line
  // too.
  EXPECT_EQ(exe->filename(), "test_fw_updater");
  EXPECT_TRUE(fs::exists(*exe));
}

TEST_F(UpdaterTest, SettingsFromThePluginConfiguration) {
  // The windows block plays no part in the fields checked below and must not make the
  // configuration invalid.
  fw::Json cfg = {{"endpoints", {"https://example.invalid/latest.json"}},
                  {"pubkey", signer_.pubkey_setting()},
                  {"windows", {{"installMode", "basicUi"}}}};
  auto s = UpdaterSettings::from_config(cfg, "2.0.5", exe_);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->endpoints, std::vector<std::string>{"https://example.invalid/latest.json"});
  EXPECT_EQ(s->pubkey, signer_.pubkey_setting());
  // The configuration names no limits, so the defaults have to remain.
  EXPECT_EQ(s->max_manifest_bytes, kMaxManifestBytes);
  EXPECT_EQ(s->max_package_bytes, kMaxPackageBytes);
  // In turn: not an object, no endpoints, an endpoint that is not a string, and no pubkey.
  for (const char* bad :
       {R"([])", R"({"pubkey": "x"})", R"({"endpoints": [1], "pubkey": "x"})", R"({"endpoints": []})"})
    EXPECT_FALSE(UpdaterSettings::from_config(fw::Json::parse(bad), "2.0.5", exe_)) << bad;
}

// ---- the page commands ----

struct ChannelMessage {
  std::string label;
  uint64_t id;
  fw::Json message;
};

// Records what the commands send to page channels and drops ordinary events. The mutex is there
// because messages may arrive on another thread than the one that reads `sent`.
class ChannelHost final : public fw::Host {
 public:
  void emit(const std::string&, const fw::Json&) override {}
  void send_channel(const std::string& label, uint64_t id, const fw::Json& message) override {
    std::lock_guard lk(mu);
    sent.push_back({label, id, message});
  }
  std::mutex mu;
  std::vector<ChannelMessage> sent;
};

// Turns the callback style of invoke() into a plain call by waiting for the answer. The callback
// refers to the local promise, so f.get() must return before the function does. A command that
// never answers would hang here, and one that answers twice would make set_value() throw.
fw::Result<fw::Json> call(const fw::CommandTable& table, const fw::AppHandle& app, const std::string& cmd,
                          const fw::Json& args) {
  std::promise<fw::Result<fw::Json>> p;
  auto f = p.get_future();
  table.invoke(app, fw::CallContext{"main", "pelno://localhost"}, cmd, args,
               [&p](fw::Result<fw::Json> r) { p.set_value(std::move(r)); });
  return f.get();
}

TEST_F(UpdaterTest, PageCommandsCheckDownloadAndInstall) {
  // The test keeps its own pointer to the host, since parts is moved into the app below.
  auto host = std::make_shared<ChannelHost>();
  fw::AppParts parts;
  parts.host = host;
  parts.clock = std::make_shared<testkit::ManualClock>();
  parts.random = std::make_shared<testkit::SequenceRandom>();
  parts.env = std::make_shared<testkit::MapEnv>();
  // A folder beside bin, so the app's files stay apart from the executable.
  parts.paths = fw::Paths::under(dir_ / "app");
  parts.notifications = std::make_shared<testkit::RecordingNotifications>();
  fw::AppHandle app(std::make_shared<fw::AppCore>(std::move(parts)));

  fw::CommandTable table;
  add_updater_commands(table, std::make_shared<Updater>(settings()));
  for (const char* name : {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                           "plugin:updater|download_and_install"})
    EXPECT_NE(table.find(name), nullptr) << name;

  auto checked = call(table, app, "plugin:updater|check", fw::Json::object());
  ASSERT_TRUE(checked) << checked.error();
  ASSERT_TRUE(checked->is_object());
  EXPECT_EQ(checked->at("version"), "2.0.6");
  EXPECT_EQ(checked->at("currentVersion"), "2.0.5");
  EXPECT_EQ(checked->at("body"), "修复若干问题\n新功能");
  EXPECT_EQ(checked->at("date"), "2024-05-01T10:00:00Z");
  // The id stands for the update found by this check; the later commands name it instead of
  // sending the update back.
  uint64_t rid = checked->at("rid").get<uint64_t>();

  // The id is valid but no package is held for it yet, so the install has to say so and not fail
  // in some other way.
  auto early = call(table, app, "plugin:updater|install", {{"rid", rid}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "the update has not been downloaded yet");
  // The refused calls use channel 3 and the good one 42, so the check on ids below also shows that
  // a refused call sends nothing.
  auto unknown = call(table, app, "plugin:updater|download_and_install", {{"rid", rid + 5}, {"onEvent", 3}});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("no update with id"), std::string::npos);
  auto no_rid = call(table, app, "plugin:updater|download_and_install", {{"onEvent", 3}});
  ASSERT_FALSE(no_rid);
  EXPECT_NE(no_rid.error().find("invalid args `rid`"), std::string::npos) << no_rid.error();

  auto done = call(table, app, "plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", 42}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->is_null());
  EXPECT_EQ(read_file(exe_), pub_.package);

  // Taken for the rest of the test because `sent` is read directly from here on.
  std::lock_guard lk(host->mu);
  ASSERT_GE(host->sent.size(), 3u);
  uint64_t total = 0;
  for (auto& m : host->sent) {
    EXPECT_EQ(m.label, "main");
    EXPECT_EQ(m.id, 42u);
    if (m.message["event"] == "Progress") total += m.message["data"]["chunkLength"].get<uint64_t>();
  }
  // The expected text is parsed and dumped again so that both sides have the same key order and
  // spacing. For this package it holds contentLength 614407.
  EXPECT_EQ(host->sent.front().message.dump(), fw::Json::parse(R"({"event":"Started","data":{"contentLength":)" +
                                                               std::to_string(pub_.package.size()) + "}}")
                                                   .dump());
  // Finished carries no data member at all, not an empty one.
  EXPECT_EQ(host->sent.back().message.dump(), R"({"event":"Finished"})");
  EXPECT_EQ(total, pub_.package.size());
}

TEST_F(UpdaterTest, PageCommandsAnswerNullWithoutAnUpdate) {
  // Equal to the installed version, so the check succeeds but finds nothing to offer.
  pub_.version = "2.0.5";
  testkit::TestApp t;
  fw::CommandTable table;
  add_updater_commands(table, std::make_shared<Updater>(settings()));
  auto r = call(table, t.handle(), "plugin:updater|check", fw::Json::object());
  ASSERT_TRUE(r) << r.error();
  // The page gets null and not an error, and so can tell "up to date" from a failed check.
  EXPECT_TRUE(r->is_null());
  // A download without a Content-Length still reports Started, with contentLength present as null.
  // The chunk length of 0 does not appear in the message.
  EXPECT_EQ(download_event_json({DownloadEvent::Kind::Started, std::nullopt, 0}).dump(),
            R"({"event":"Started","data":{"contentLength":null}})");
}

}  // namespace
