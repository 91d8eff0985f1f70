#pragma once
// Signatures in the minisign format, checked with libsodium (Ed25519).
//
// Public-key file: an "untrusted comment:" line, then the Base64 of "Ed",
// the 8-byte key id and the 32-byte public key.
// Signature file: an "untrusted comment:" line; the Base64 of the algorithm
// ("Ed": the signature covers the file itself; "ED": it covers the file's
// BLAKE2b-512 digest), the key id and the 64-byte signature; a
// "trusted comment:" line; and the Base64 of the 64-byte signature over the
// file's signature followed by the trusted comment.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "fw/result.hpp"

namespace fw::updater {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// The key id as minisign prints it (16 upper-case hex digits).
std::string key_id_text(const KeyId& id);

Result<PublicKey> parse_public_key(std::string_view file_text);
// The updater setting: the Base64 text of a whole public-key file.
Result<PublicKey> public_key_from_setting(std::string_view base64_file);

Result<Signature> parse_signature(std::string_view file_text);

// Checks the signature of `message` and the trusted comment.
Result<void> verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> message);
// The same for a file's content (mapped, not read into memory).
Result<void> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file);

}  // namespace fw::updater
