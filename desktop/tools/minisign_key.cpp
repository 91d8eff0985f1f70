/*
 * Makes an Ed25519 signing key pair with libsodium and lays it out as the two text files minisign
 * uses. One random 8-byte key number goes into both files and ties them together; the public
 * file's comment line shows it in hex. Nothing is written to disk here: the caller stores the
 * texts.
 */
#include "tools/minisign_key.hpp"

#include <sodium.h>

#include <cstdio>
#include <stdexcept>

#include "fw/base64.hpp"

namespace pelno::tools {

MinisignKeyPair make_minisign_key_pair() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  unsigned char keynum[8];
  randombytes_buf(keynum, sizeof keynum);

  MinisignKeyPair pair;
  // keynum[7] ends up in the top byte: the bytes 01 02 00 00 00 00 00 00 print as
  // 0000000000000201.
  for (int i = 7; i >= 0; --i) pair.key_id = (pair.key_id << 8) | keynum[i];  // little-endian, as minisign reads it
  char id[17];
  std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(pair.key_id));

  std::string pub = "Ed";
  pub.append(reinterpret_cast<char*>(keynum), 8);
  pub.append(reinterpret_cast<char*>(pk), sizeof pk);
  pair.public_file = std::string("untrusted comment: minisign public key ") + id + "\n" + fw::base64_encode(pub) + "\n";

  // Secret key: algorithm, no key derivation (unencrypted), BLAKE2b check.
  std::string body = "Ed";
  body.append(2, '\0');
  body += "B2";
  body.append(32 + 8 + 8, '\0');  // salt, ops limit, memory limit: unused without derivation
  std::string keynum_sk(reinterpret_cast<char*>(keynum), 8);
  keynum_sk.append(reinterpret_cast<char*>(sk), sizeof sk);
  // The checksum covers "Ed", the key number and the secret key, but not the salt or the limits.
  std::string checked = "Ed" + keynum_sk;
  unsigned char chk[32];
  crypto_generichash(chk, sizeof chk, reinterpret_cast<const unsigned char*>(checked.data()), checked.size(), nullptr,
                     0);
  body += keynum_sk;
  body.append(reinterpret_cast<char*>(chk), sizeof chk);
  pair.secret_file = "untrusted comment: minisign secret key\n" + fw::base64_encode(body) + "\n";
  sodium_memzero(sk, sizeof sk);
  return pair;
}

}  // namespace pelno::tools
