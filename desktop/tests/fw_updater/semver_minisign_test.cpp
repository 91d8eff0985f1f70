// Version ordering and the minisign formats, without the network.
#include <gtest/gtest.h>

#include "fw/updater/minisign.hpp"
#include "fw/updater/semver.hpp"
#include "fw_updater/tls_server.hpp"

namespace {
using namespace fw::updater;

// Checks each neighbouring pair in both directions. Identifiers made of digits compare as numbers,
// so beta.2 comes before beta.11 and 1.2.0 before 1.10.0, where plain text order would swap them.
TEST(SemVer, OrdersVersionsAsTheRulesSay) {
  // Each is lower than the next.
  const char* ordered[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",        "1.2.0",         "1.10.0",           "2.0.5",
                           "v2.0.6"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse_semver(ordered[i]);
    auto b = parse_semver(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(compare(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build metadata does not count in the ordering, but to_string() still has to give it back.
  EXPECT_EQ(compare(*parse_semver("2.0.5+build.7"), *parse_semver("2.0.5")), 0);
  EXPECT_EQ(parse_semver("2.0.5-rc.1+x")->to_string(), "2.0.5-rc.1+x");
}

TEST(SemVer, RefusesWhatIsNotAVersion) {
  // A lower-case v is accepted in the ordering test, a capital V is not. The twenty-digit major
  // number exceeds 64 bits and has to fail rather than wrap round.
  for (const char* bad : {"", "2", "2.0", "2.0.5.1", "02.0.5", "2.0.x", "2.0.5-", "2.0.5-01", "2.0.5+", "2.0.5-a..b",
                          "2.0.5-a_b", " 2.0.5", "99999999999999999999.0.0", "V2.0.5"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(Minisign, VerifiesBothAlgorithmsAndTheTrustedComment) {
  updater_test::TestKey key;
  auto pk = public_key_from_setting(key.pubkey_setting());
  ASSERT_TRUE(pk) << pk.error();
  std::string data =
      "\x7f"
      "ELF package bytes";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  for (bool prehashed : {false, true}) {
    auto sig = parse_signature(key.signature_file(data, prehashed, "timestamp:1 file:pelno"));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, prehashed);
    EXPECT_TRUE(verify(*pk, *sig, bytes));

    std::string other = data + "!";
    auto r = verify(*pk, *sig, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(other.data()), other.size()));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("does not verify"), std::string::npos);

    // Only the comment differs, so the signature over the data still matches. The refusal has to
    // come from the global signature, which covers the signature bytes and the trusted comment
    // together.
    Signature forged = *sig;
    forged.trusted_comment = "timestamp:2 file:pelno";
    r = verify(*pk, forged, bytes);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("trusted comment"), std::string::npos);

    Signature other_key = *sig;
    // Flipping one bit of the id leaves both signatures as they were, so the error must name the
    // key mismatch instead of a failed signature.
    other_key.key_id[0] ^= 1;
    r = verify(*pk, other_key, bytes);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("another key"), std::string::npos);
  }
}

TEST(Minisign, RefusesMalformedFiles) {
  updater_test::TestKey key;
  std::string good = key.signature_file("x", true, "c");
  // Returns line n counted from 0, without its newline: the untrusted comment, the signature, the
  // trusted comment, the global signature.
  auto line = [&](int n) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) start = good.find('\n', start) + 1;
    return good.substr(start, good.find('\n', start) - start);
  };
  // Cutting four Base64 characters removes three bytes, so the text still decodes but gives 71
  // bytes instead of 74. The last entry has the full 2 + 72 = 74 bytes and fails on its algorithm
  // letters.
  const std::string bad_sigs[] = {
      "",
      "garbage",
      line(1) + "\n" + line(1) + "\n" + line(2) + "\n" + line(3) + "\n",            // no comment line
      line(0) + "\n" + line(1) + "\n" + "comment: x\n" + line(3) + "\n",            // no trusted comment
      line(0) + "\n" + line(1).substr(4) + "\n" + line(2) + "\n" + line(3) + "\n",  // short signature
      line(0) + "\n" + line(1) + "\n" + line(2) + "\n" + "AAAA\n",                  // short global signature
      line(0) + "\n" + updater_test::base64(std::string("Xx") + std::string(72, 'a')) + "\n" + line(2) + "\n" +
          line(3) + "\n",
  };
  for (const auto& s : bad_sigs) EXPECT_FALSE(parse_signature(s)) << s;
  // Shows that the refusals above come from the damage and not from the file they were cut from.
  EXPECT_TRUE(parse_signature(good));

  EXPECT_FALSE(public_key_from_setting("not base64!"));
  EXPECT_FALSE(public_key_from_setting(updater_test::base64("untrusted comment: x\nAAAA\n")));
  EXPECT_FALSE(public_key_from_setting(updater_test::base64("only one line\n")));
  // The setting is accepted with and without its padding.
  std::string setting = key.pubkey_setting();
  EXPECT_TRUE(public_key_from_setting(setting));
  while (!setting.empty() && setting.back() == '=') setting.pop_back();
  EXPECT_TRUE(public_key_from_setting(setting));
}

}  // namespace
