/*
 * Encrypts a settings secret into marked text and opens it again, under a 32-byte random key held
 * either in the desktop key ring or in a file in the app data folder. Sealing picks the key source
 * from the configured mode and records it in the text's prefix; unsealing follows that prefix
 * alone, whatever the mode is now. Keys are created only while sealing, since a new key could not
 * open an old text. Both directions share one SealState, whose mutex is held across key fetching,
 * so a slow key-ring call also holds up other callers.
 */
#include "config/seal.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "fw/base64.hpp"
#include "fw/fd.hpp"
#include "fw/log.hpp"
#include "fw/text.hpp"

namespace pelno::config {

namespace {

// Shorter than the two prefixes below: a text such as sealed:v2:x still counts as sealed, so it
// ends as an unknown format instead of being handed on as a plain key.
constexpr std::string_view kSealedMark = "sealed:";
constexpr std::string_view kRingPrefix = "sealed:v1:ring:";
constexpr std::string_view kFilePrefix = "sealed:v1:file:";
constexpr const char* kKeyFileName = "seal.key";
constexpr size_t kKeyLen = crypto_secretbox_KEYBYTES;
// After a failure the key ring (or a value that would not open) is left
// alone for this long, so a load per request never waits on the bus.
constexpr auto kRetryAfter = std::chrono::seconds(60);
// seal_secret compares error texts with this constant to tell a resting ring from a fresh failure,
// so ring_key must return it unwrapped or the fallback notice would be logged on every seal.
constexpr const char* kRingResting = "密钥环暂不可用";

enum class Source { Ring, File };

// Each copy wipes its own bytes when destroyed. Declaring the copy operations leaves the type
// without move operations, so a move is a copy whose source is still wiped later.
struct SealKey {
  std::array<unsigned char, kKeyLen> bytes{};
  SealKey() = default;
  SealKey(const SealKey&) = default;
  SealKey& operator=(const SealKey&) = default;
  ~SealKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

// The application's sealing state: the fetched sealing keys (never the
// plain service key) and the memory of recent failures.
struct SealState {
  // Guards every field below. It is not recursive, so file_key and ring_key, which run with it
  // held, must not lock it again.
  std::mutex mu;
  SealKeyStore where = SealKeyStore::Auto;
  std::chrono::milliseconds ring_timeout{5000};
  std::optional<SealKey> ring_key;
  std::optional<SealKey> file_key;
  std::optional<fw::Clock::MonoTime> ring_down_at;
  // Digest of the last stored text that would not open, and when.
  std::string failed_digest;
  fw::Clock::MonoTime failed_at{};
  std::string warned_digest;
};

// Must run before the first random or crypto call; the function-local static makes concurrent
// first callers wait for one initialisation.
void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

std::string to_base64(const unsigned char* data, size_t len) {
  return fw::base64_encode(std::string_view(reinterpret_cast<const char*>(data), len));
}

// The bytes of a Base64 text, in a vector the caller can wipe.
std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  auto bytes = fw::base64_decode(text);
  if (!bytes) return std::nullopt;
  std::vector<unsigned char> out(bytes->begin(), bytes->end());
  sodium_memzero(bytes->data(), bytes->size());
  return out;
}

std::string digest_of(std::string_view text) {
  std::array<unsigned char, 16> d{};
  crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// ---- the key ring ----

const SecretSchema* seal_schema() {
  // Name and folder attribute together identify the stored item. Changing either would make
  // lookups miss keys saved earlier, and texts sealed under them would no longer open.
  static const SecretSchema schema = {
      "com.pelno.desktop.SealKey",
      SECRET_SCHEMA_NONE,
      {{"folder", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

// Runs `call` with a cancellable that is cancelled once `limit` has passed,
// so no key-ring call (a bus that does not answer, a prompt nobody sees)
// can hold the caller longer than that.
template <class F>
auto with_deadline(std::chrono::milliseconds limit, F call) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lk(mu);
    // The predicate covers a call that finishes before this thread starts waiting: done is already
    // true, so it returns at once instead of sleeping for the whole limit.
    if (!cv.wait_for(lk, limit, [&] { return done; })) g_cancellable_cancel(cancellable);
  });
  auto result = call(cancellable);
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  // Joining before the unref ensures the watchdog cannot cancel an object already released, and
  // keeps the captured locals alive until it ends.
  watchdog.join();
  g_object_unref(cancellable);
  return result;
}

std::string take_error(GError* error, const char* fallback) {
  if (!error) return fallback;
  std::string text = error->message ? error->message : fallback;
  g_error_free(error);
  return text;
}

// Looks the sealing key up; nothing when the ring has none (or holds one
// that is not a key).
fw::Result<std::optional<SealKey>> ring_lookup(const std::string& folder, std::chrono::milliseconds limit) {
  return with_deadline(limit, [&](GCancellable* c) -> fw::Result<std::optional<SealKey>> {
    GError* error = nullptr;
    gchar* text = secret_password_lookup_sync(seal_schema(), c, &error, "folder", folder.c_str(),
                                              static_cast<const char*>(nullptr));
    if (error) return fw::err(take_error(error, "key ring lookup failed"));
    if (!text) return std::optional<SealKey>();
    auto bytes = from_base64(text);
    secret_password_free(text);
    // A value of the wrong length counts as no key, so a sealing caller stores a new one over it
    // and an unsealing caller gets an error.
    if (!bytes || bytes->size() != kKeyLen) {
      if (bytes) sodium_memzero(bytes->data(), bytes->size());
      return std::optional<SealKey>();
    }
    SealKey key;
    std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
    sodium_memzero(bytes->data(), bytes->size());
    return std::optional<SealKey>(key);
  });
}

fw::Result<void> ring_store(const std::string& folder, const SealKey& key, std::chrono::milliseconds limit) {
  std::string text = to_base64(key.bytes.data(), key.bytes.size());
  auto r = with_deadline(limit, [&](GCancellable* c) -> fw::Result<void> {
    GError* error = nullptr;
    gboolean ok =
        secret_password_store_sync(seal_schema(), SECRET_COLLECTION_DEFAULT, "Pelno desktop sealing key", text.c_str(),
                                   c, &error, "folder", folder.c_str(), static_cast<const char*>(nullptr));
    if (!ok || error) return fw::err(take_error(error, "key ring store failed"));
    return {};
  });
  sodium_memzero(text.data(), text.size());
  return r;
}

// ---- the key file ----

enum class FileState { Ok, Missing, Corrupt, Failed };

struct FileRead {
  FileState state;
  SealKey key;
  std::string error;
};

FileRead read_key_file(const std::filesystem::path& path) {
  FileRead out{FileState::Failed, {}, {}};
  fw::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.ok()) {
    out.state = errno == ENOENT ? FileState::Missing : FileState::Failed;
    out.error = fw::os_error_text(errno);
    return out;
  }
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.error = fw::os_error_text(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    out.error = "密钥文件不属于当前用户";
    return out;
  }
  // Any group or other permission bit triggers the change: 0644 & 077 gives 044, so the mode is
  // set to 0600, while 0600 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  size_t got = 0;
  bool extra = false;
  while (got < kKeyLen) {
    ssize_t n = ::read(fd, out.key.bytes.data() + got, kKeyLen - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Asks for one byte past the key to detect a longer file: 33 bytes fill the key and leave one
  // for the probe, giving Corrupt, as does a 31-byte file, which stops the loop early.
  if (got == kKeyLen) {
    unsigned char probe = 0;
    ssize_t n;
    do n = ::read(fd, &probe, 1);
    while (n < 0 && errno == EINTR);
    extra = n != 0;
  }
  out.state = (got == kKeyLen && !extra) ? FileState::Ok : FileState::Corrupt;
  return out;
}

// Puts a fresh key at `path`: written whole into a private temp file first,
// then linked in (when `replace` is false, so of several creators exactly
// one wins) or renamed over a corrupt one. The caller reads the file again
// afterwards, whoever won.
fw::Result<void> create_key_file(const std::filesystem::path& path, bool replace) {
  std::error_code ec;
  auto dir = path.parent_path();
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fw::err(fw::os_error_text(errno));
  }
  SealKey key;
  randombytes_buf(key.bytes.data(), key.bytes.size());
  auto tmp = dir / fmt::format(".{}.{}.{}", kKeyFileName, ::getpid(), randombytes_random());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fw::err(fw::os_error_text(errno));
  auto written =
      fw::write_all_fd(fd, std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
  if (written && ::fsync(fd) != 0) written = fw::err(fw::os_error_text(errno));
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  // link fails with EEXIST if the name is taken, which leaves the other creator's key in place and
  // counts as success below; rename would overwrite it.
  int rc = replace ? ::rename(tmp.c_str(), path.c_str()) : ::link(tmp.c_str(), path.c_str());
  int saved = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && !(saved == EEXIST && !replace)) return fw::err(fw::os_error_text(saved));
  return {};
}

// ---- fetching the keys (the state's lock held) ----

fw::Result<SealKey> file_key(const fw::AppHandle& app, SealState& st, bool create) {
  if (st.file_key) return *st.file_key;
  auto path = app.paths().app_data_dir / kKeyFileName;
  auto read = read_key_file(path);
  if (read.state == FileState::Missing || read.state == FileState::Corrupt) {
    // Unsealing passes create as false: a fresh key could not open the old text, so the absence is
    // reported and no key is made.
    if (!create) return fw::err(read.state == FileState::Missing ? "密钥文件不存在" : "密钥文件已损坏");
    if (read.state == FileState::Corrupt) fw::log::warn(kLogTarget, "密钥文件已损坏，重新生成");
    if (auto made = create_key_file(path, read.state == FileState::Corrupt); !made)
      return fw::err(fmt::format("创建密钥文件失败: {}", made.error()));
    read = read_key_file(path);
  }
  if (read.state != FileState::Ok)
    return fw::err(read.error.empty() ? "密钥文件已损坏" : fmt::format("读取密钥文件失败: {}", read.error));
  st.file_key = read.key;
  return read.key;
}

// With create set this can make three ring calls, each with its own limit, so at the default 5000
// ms the state's lock may be held for about 15 seconds.
fw::Result<SealKey> ring_key(const fw::AppHandle& app, SealState& st, bool create) {
  if (st.ring_key) return *st.ring_key;
  auto now = app.clock().mono_now();
  if (st.ring_down_at && now - *st.ring_down_at < kRetryAfter) return fw::err(kRingResting);
  const std::string folder = app.paths().app_data_dir.string();
  auto down = [&](const std::string& why) -> fw::Result<SealKey> {
    // Counted from the time read before the calls: after a lookup that ran out at 5 seconds, about
    // 55 seconds of the 60 remain.
    st.ring_down_at = now;
    return fw::err(fmt::format("密钥环不可用: {}", why));
  };
  auto found = ring_lookup(folder, st.ring_timeout);
  if (!found) return down(found.error());
  if (!*found) {
    if (!create) return fw::err("密钥环中没有封装密钥");
    SealKey fresh;
    randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
    if (auto stored = ring_store(folder, fresh, st.ring_timeout); !stored) return down(stored.error());
    // Read it back: of two creators the one stored last is the key.
    found = ring_lookup(folder, st.ring_timeout);
    if (!found) return down(found.error());
    if (!*found) return down("封装密钥写入后读不到");
  }
  st.ring_down_at.reset();
  st.ring_key = **found;
  return **found;
}

std::string seal_with(const SealKey& key, std::string_view prefix, const std::string& plain) {
  // Layout is a 24-byte nonce, then a 16-byte tag with the ciphertext: a 10-byte secret gives a
  // 50-byte box. The nonce is drawn anew each time, so sealing the same secret twice gives
  // different texts.
  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), box.data(), key.bytes.data());
  return std::string(prefix) + to_base64(box.data(), box.size());
}

}  // namespace

void set_seal_key_store(const fw::AppHandle& app, SealKeyStore where, std::chrono::milliseconds ring_timeout) {
  auto& st = app.state<SealState>();
  std::lock_guard lk(st.mu);
  // The mode affects later seals only: unsealing goes by the prefix, and keys already cached stay
  // cached.
  st.where = where;
  st.ring_timeout = ring_timeout;
}

bool is_sealed(std::string_view stored) { return stored.starts_with(kSealedMark); }

fw::Result<std::string> seal_secret(const fw::AppHandle& app, const std::string& plain) {
  // An empty secret stays empty and needs no key; unseal_secret returns it unchanged because it
  // has no mark.
  if (plain.empty()) return std::string();
  ensure_sodium();
  auto& st = app.state<SealState>();
  std::lock_guard lk(st.mu);
  if (st.where != SealKeyStore::KeyFile) {
    auto key = ring_key(app, st, true);
    if (key) return seal_with(*key, kRingPrefix, plain);
    if (st.where == SealKeyStore::KeyRing) return fw::err(key.error());
    // Without a key ring (no session bus, no Secret Service) the key file
    // is the expected place; said once per retry period.
    if (key.error() != kRingResting) fw::log::info(kLogTarget, "{}，改用密钥文件", key.error());
  }
  PELNO_TRY(key, file_key(app, st, true));
  return seal_with(*key, kFilePrefix, plain);
}

std::optional<std::string> unseal_secret(const fw::AppHandle& app, const std::string& stored) {
  if (!is_sealed(stored)) return stored;
  ensure_sodium();
  auto& st = app.state<SealState>();
  const std::string digest = digest_of(stored);
  const auto now = app.clock().mono_now();

  std::string why;
  std::optional<std::string> plain;
  {
    std::lock_guard lk(st.mu);
    // The text that failed last is refused without touching ring or file until 60 seconds have
    // passed; a different text is tried at once.
    if (st.failed_digest == digest && now - st.failed_at < kRetryAfter) return std::nullopt;

    std::optional<Source> source;
    std::string_view body = stored;
    if (body.starts_with(kRingPrefix)) {
      source = Source::Ring;
      body.remove_prefix(kRingPrefix.size());
    } else if (body.starts_with(kFilePrefix)) {
      source = Source::File;
      body.remove_prefix(kFilePrefix.size());
    }
    auto box = source ? from_base64(body) : std::nullopt;
    if (!source) {
      why = "未知的封装格式";
    } else if (!box || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
      why = "封装数据损坏";
    } else {
      auto key = *source == Source::Ring ? ring_key(app, st, false) : file_key(app, st, false);
      if (!key) {
        why = key.error();
      } else {
        // The length check above keeps this from wrapping below zero. A 50-byte box gives 50 - 24
        // - 16 = 10 bytes of secret.
        const size_t n = box->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES;
        std::string out(n, '\0');
        // Returns 0 only if the tag matches, so a wrong key or an altered box ends in the error
        // branch and out is dropped.
        if (crypto_secretbox_open_easy(
                reinterpret_cast<unsigned char*>(out.data()), box->data() + crypto_secretbox_NONCEBYTES,
                box->size() - crypto_secretbox_NONCEBYTES, box->data(), key->bytes.data()) == 0) {
          plain = std::move(out);
        } else {
          why = "校验失败";
        }
      }
    }
    if (plain) return plain;
    // Every kind of failure is remembered, a missing key included, so a key that comes back is not
    // noticed for this text until the hold ends, unless another text fails in between.
    st.failed_digest = digest;
    st.failed_at = now;
    if (st.warned_digest == digest) return std::nullopt;
    st.warned_digest = digest;
  }
  fw::log::warn(kLogTarget, "已保存的服务密钥无法解密，按未设置处理: {}", why);
  return std::nullopt;
}

}  // namespace pelno::config
