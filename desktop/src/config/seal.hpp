#pragma once
// Sealing of the service key in the store with the user's own protection.
//
// The value is sealed with an authenticated cipher (XSalsa20-Poly1305, a
// fresh random nonce each time) under a 32-byte sealing key. The sealing key
// lives in the Secret Service key ring when one answers on the session bus,
// otherwise in the key file "seal.key" (0600) of the app data folder. A
// sealed value is stored as "sealed:v1:ring:" or "sealed:v1:file:" (which
// key sealed it) followed by the Base64 of nonce and cipher text; anything
// else is a plain value from before sealing was in place.
//
// The sealing keys are fetched once and kept in the application's state,
// so unsealing at every settings load costs a Base64 decode and a cipher
// open. The plain service key is never cached and never logged.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "fw/app.hpp"
#include "fw/result.hpp"

namespace pelno::config {

// Where new sealing keys are kept.
enum class SealKeyStore {
  Auto,     // the key ring when it answers, else the key file
  KeyFile,  // always the key file (tests, and hosts without a key ring)
  KeyRing,  // only the key ring; sealing fails without one
};

// Seam for tests and hosts: where this application keeps its sealing key,
// and how long one key-ring call may take before it counts as failed.
void set_seal_key_store(const fw::AppHandle& app, SealKeyStore where,
                        std::chrono::milliseconds ring_timeout = std::chrono::seconds(5));

// Whether a stored text is in the sealed form (of any version).
bool is_sealed(std::string_view stored);

// The text to store for `plain`; an empty key stays empty. Fails only when
// no sealing key can be had (then nothing may be written in clear).
fw::Result<std::string> seal_secret(const fw::AppHandle& app, const std::string& plain);

// The plain key for a stored text: a plain stored value comes back as it
// is; a sealed one that cannot be opened gives nothing, with a warning that
// never holds the value.
std::optional<std::string> unseal_secret(const fw::AppHandle& app, const std::string& stored);

}  // namespace pelno::config
