/*
 * Decodes minisign key and signature text into fixed-size structs and checks a message or file
 * against them. Both parsers split the text into lines, decode Base64 and copy fields from fixed
 * offsets once the decoded length has been checked. verify compares key ids first, then checks the
 * signature over the message and finally the one over the trusted comment; verify_file maps a file
 * and hands the bytes to verify. Nothing is kept between calls, and bad input comes back as an
 * error in the Result.
 */
#include "fw/updater/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "fw/base64.hpp"

namespace fw::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init returns 1 when the library is already set up, so only a negative value is a failure;
// that ends the process.
void sodium_once() {
  // Safe to call from several threads and more than once.
  if (sodium_init() < 0) std::abort();
}

// The lines of a small text file, without line ends; a final empty line
// (after the last line feed) is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text` and are valid only while its buffer lives. "a\r\nb\n" gives "a"
  // and "b", "a\n\n" gives "a" and an empty line, and empty text gives no lines.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::string s;
  // Runs from the last byte to the first, so the id reads as a little-endian number: bytes 01 02
  // ... 08 print as 0807060504030201.
  for (size_t i = id.size(); i-- > 0;) s += fmt::format("{:02X}", id[i]);
  return s;
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
    return err("the update public key is not a minisign public key (a comment line and a key line)");
  auto raw = fw::base64_decode_lenient(lines[1]);
  // The exact length, 42 bytes, makes the fixed offsets below valid: algorithm at 0, key id at 2,
  // key at 10.
  if (!raw || raw->size() != 2 + 8 + 32 || raw->compare(0, 2, "Ed") != 0)
    return err("the update public key is not a minisign Ed25519 public key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<PublicKey> public_key_from_setting(std::string_view base64_file) {
  // Two layers of Base64: this one wraps the whole file, and the key line inside it is decoded
  // again by parse_public_key.
  auto text = fw::base64_decode_lenient(base64_file);
  if (!text) return err("the update public key setting is not valid Base64");
  return parse_public_key(*text);
}

Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    return err("the update signature is not a minisign signature file");
  auto raw = fw::base64_decode_lenient(lines[1]);
  if (!raw || raw->size() != 2 + 8 + 64) return err("the update signature line is malformed");
  Signature sig;
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return err("the update signature uses an unknown algorithm");
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Kept without prefix and line end, because verify feeds exactly these bytes to the second
  // signature check.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = fw::base64_decode_lenient(lines[3]);
  if (!global || global->size() != 64) return err("the update signature's trusted comment signature is malformed");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Result<void> verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> message) {
  sodium_once();
  // The id proves nothing by itself; comparing it first gives a clearer error than a failed
  // signature would.
  if (sig.key_id != key.key_id)
    return err(fmt::format("the update package was signed with another key (key id {}, expected {})",
                           key_id_text(sig.key_id), key_id_text(key.key_id)));
  int rc;
  if (sig.prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(), key.key.data());
  }
  if (rc != 0) return err("the update package's signature does not verify against the configured public key");
  // The second signature covers the 64 signature bytes plus the comment, which ties the comment to
  // this one signature: a 20-byte comment makes 84 bytes.
  std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return err("the update signature's trusted comment does not verify against the configured public key");
  return {};
}

Result<void> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(fmt::format("cannot open {}: {}", file.string(), std::strerror(errno)));
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer is about the very file that gets mapped.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(fmt::format("{} is not a regular file", file.string()));
  }
  size_t size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file is verified as an empty message.
  if (size == 0) {
    ::close(fd);
    return verify(key, sig, {});
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved because close may change errno. The mapping itself stays valid after the descriptor is
  // closed.
  int map_errno = errno;
  ::close(fd);
  if (map == MAP_FAILED) return err(fmt::format("cannot read {}: {}", file.string(), std::strerror(map_errno)));
  auto r = verify(key, sig, std::span<const uint8_t>(static_cast<const uint8_t*>(map), size));
  ::munmap(map, size);
  return r;
}

}  // namespace fw::updater
