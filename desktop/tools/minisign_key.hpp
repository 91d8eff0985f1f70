#pragma once
// Key pairs in the minisign file format (Ed25519, "Ed"), for signing update
// packages. The public key file's Base64 is what the updater settings hold.
#include <cstdint>
#include <string>

namespace pelno::tools {

struct MinisignKeyPair {
  uint64_t key_id = 0;      // as the comment line prints it
  std::string public_file;  // "untrusted comment: minisign public key <ID>\n<Base64>\n"
  std::string secret_file;  // unencrypted secret key file (keep it private)
};

MinisignKeyPair make_minisign_key_pair();

}  // namespace pelno::tools
