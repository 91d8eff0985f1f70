/*
 * Carries an update through three calls made in order: check finds a newer version, download
 * stores and verifies its package, and install puts it in place of the executable. The UpdateInfo
 * from check feeds download, whose DownloadedPackage feeds install. The temporary file has one
 * owner at a time: TempFile while it is being written, then DownloadedPackage, and each deletes it
 * unless told otherwise. The Updater methods only read the settings, so no progress is remembered
 * between calls except in those objects.
 */
#include "fw/updater/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "fw/base64.hpp"
#include "fw/log.hpp"
#include "fw/updater/semver.hpp"

namespace fw::updater {
namespace {

constexpr std::string_view kLogTarget = "updater";

std::string os_error(int e) { return std::strerror(e); }

// write may take only part of the data, so the span shrinks by what was accepted until it is
// empty.
Result<void> write_all(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(fmt::format("cannot write the update package: {}", os_error(errno)));
    }
    // Without this, a write that accepts nothing would repeat forever.
    if (n == 0) return err("cannot write the update package: the disk accepted no bytes");
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

// The caller's flags let the same code flush a file or, with O_DIRECTORY, a folder. errno is saved
// before close can change it.
Result<void> fsync_path(const std::filesystem::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return err(fmt::format("cannot open {}: {}", p.string(), os_error(errno)));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return err(fmt::format("cannot flush {} to disk: {}", p.string(), os_error(e)));
  return {};
}

Result<void> looks_like_executable(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(fmt::format("cannot open {}: {}", p.string(), os_error(errno)));
  char magic[4] = {0};
  ssize_t n = ::pread(fd, magic, sizeof magic, 0);
  ::close(fd);
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x
  // escape. A file shorter than four bytes is refused too.
  if (n != 4 || std::memcmp(magic,
                            "\x7f"
                            "ELF",
                            4) != 0)
    return err("the update package is not a Linux executable; refused");
  return {};
}

// A file descriptor that is closed, and its file deleted, unless kept.
struct TempFile {
  std::filesystem::path path;
  // Set back to -1 by whoever closes the descriptor early, so the destructor does not close it a
  // second time.
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// The file goes into the target's own folder because rename cannot move a file across file
// systems. For a target /opt/app/prog the name looks like /opt/app/.prog.update-0a1b2c3d4e5f, six
// random bytes in hex.
Result<void> create_temp_beside(const std::filesystem::path& target, TempFile& out) {
  auto dir = target.parent_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint8_t rnd[6];
    randombytes_buf(rnd, sizeof rnd);
    std::string suffix;
    for (uint8_t b : rnd) suffix += fmt::format("{:02x}", b);
    auto path = dir / fmt::format(".{}.update-{}", target.filename().string(), suffix);
    // O_EXCL makes open fail if the name exists, even as a symbolic link, so an existing file is
    // never written to. Mode 0600 keeps the package private and not executable until install
    // changes it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      out.path = path;
      out.fd = fd;
      return {};
    }
    // Only a taken name is worth another attempt; other errors, such as a read-only folder, would
    // not go away with a new name.
    if (errno != EEXIST)
      return err(fmt::format("cannot write the update beside the program in {}: {}", dir.string(), os_error(errno)));
  }
  return err(fmt::format("cannot write the update beside the program in {}: no free temporary name", dir.string()));
}

// The pointer refers into `obj`, so `obj` must outlive it. Callers make sure first that it is an
// object.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A missing key and a null both count as absent, but a value of another type is an error, which
// makes check_one reject the manifest.
Result<std::optional<std::string>> optional_text(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return err(fmt::format("the update manifest's \"{}\" is not a text", key));
  return std::optional<std::string>(v->get<std::string>());
}

}  // namespace

std::string platform_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err(fmt::format("cannot find the program's executable: {}", ec.message()));
  std::string s = p.string();
  // Linux appends this to the link's text once the running file has been unlinked or replaced.
  // "/opt/app/prog (deleted)" is cut back to "/opt/app/prog".
  constexpr std::string_view kDeleted = " (deleted)";
  if (s.size() > kDeleted.size() && s.compare(s.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    s.resize(s.size() - kDeleted.size());
  return std::filesystem::path(s);
}

// Checks only the shape of the configuration. An empty endpoint list passes here and is refused by
// check; the version and the key are parsed when check_one and download need them. Settings not
// named here keep their defaults.
Result<UpdaterSettings> UpdaterSettings::from_config(const Json& updater_config, std::string current_version,
                                                     std::filesystem::path executable) {
  if (!updater_config.is_object()) return err("the updater configuration is not an object");
  UpdaterSettings s;
  const Json* endpoints = member(updater_config, "endpoints");
  if (!endpoints || !endpoints->is_array()) return err("the updater configuration has no \"endpoints\" list");
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return err("the updater configuration's endpoints must be texts");
    s.endpoints.push_back(e.get<std::string>());
  }
  const Json* pubkey = member(updater_config, "pubkey");
  if (!pubkey || !pubkey->is_string()) return err("the updater configuration has no \"pubkey\" text");
  s.pubkey = pubkey->get<std::string>();
  s.current_version = std::move(current_version);
  s.executable = std::move(executable);
  return s;
}

DownloadedPackage::DownloadedPackage(std::filesystem::path temp, std::filesystem::path target, Signature signature,
                                     uint64_t size)
    : temp_(std::move(temp)), target_(std::move(target)), signature_(std::move(signature)), size_(size) {}

DownloadedPackage::~DownloadedPackage() {
  // After an install the temporary name has been renamed away, so there is nothing left to delete.
  if (!installed_) ::unlink(temp_.c_str());
}

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

Result<std::optional<UpdateInfo>> Updater::check() const {
  if (settings_.endpoints.empty()) return err("no update address is configured");
  std::string last_error;
  for (const auto& endpoint : settings_.endpoints) {
    auto r = check_one(endpoint);
    // An answer of "no newer version" is a success as well and ends the search; only a failure
    // moves on to the next address.
    if (r) return r;
    fw::log::warn(kLogTarget, "update check at {} failed: {}", endpoint, r.error());
    last_error = r.error();
  }
  // The caller sees just the last address's error; the earlier ones are in the log.
  return err(last_error);
}

Result<std::optional<UpdateInfo>> Updater::check_one(const std::string& endpoint) const {
  auto current = parse_semver(settings_.current_version);
  if (!current)
    return err(fmt::format("the program's version {} is not a semantic version", settings_.current_version));

  FetchOptions options = settings_.fetch;
  options.total_timeout = settings_.manifest_deadline;
  PELNO_TRY(text, fetch_text(endpoint, settings_.max_manifest_bytes, options, "update manifest"));
  // The last argument turns exceptions off: malformed text gives a discarded value, which the next
  // line tests.
  Json manifest = Json::parse(*text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return err("the update manifest is not a JSON object");

  const Json* version = member(manifest, "version");
  if (!version || !version->is_string()) return err("the update manifest has no \"version\" text");
  auto offered = parse_semver(version->get<std::string>());
  if (!offered)
    return err(fmt::format("the update manifest's version {} is not a semantic version", version->get<std::string>()));
  // Equal or older means no update. With 2.0.6 running, an offered "v2.0.6+5" compares as 0, since
  // the build is ignored. This comes before the platform lookup, so a missing package for this
  // platform is an error only when the version is newer.
  if (compare(*offered, *current) <= 0) return std::optional<UpdateInfo>();

  const Json* platforms = member(manifest, "platforms");
  const Json* entry = platforms && platforms->is_object() ? member(*platforms, settings_.target.c_str()) : nullptr;
  if (!entry || !entry->is_object())
    return err(fmt::format("the update manifest offers no package for {}", settings_.target));
  const Json* url = member(*entry, "url");
  const Json* signature = member(*entry, "signature");
  if (!url || !url->is_string() || !signature || !signature->is_string())
    return err(fmt::format("the update manifest's entry for {} lacks \"url\" or \"signature\"", settings_.target));
  // Only this outer Base64 layer is checked here; the signature file's text is parsed in download.
  auto sig_text = fw::base64_decode_lenient(signature->get<std::string>());
  if (!sig_text) return err("the update manifest's signature is not valid Base64");

  PELNO_TRY(notes, optional_text(manifest, "notes"));
  PELNO_TRY(date, optional_text(manifest, "pub_date"));

  UpdateInfo info;
  info.current_version = settings_.current_version;
  // The version as compared, without a tag's leading "v": the page writes its own "v" before it.
  info.version = offered->to_string();
  info.date = *date;
  info.body = *notes;
  info.url = url->get<std::string>();
  info.signature = *sig_text;
  return std::optional<UpdateInfo>(std::move(info));
}

Result<std::unique_ptr<DownloadedPackage>> Updater::download(const UpdateInfo& update,
                                                             const DownloadProgress& progress) const {
  PELNO_TRY(key, public_key_from_setting(settings_.pubkey));
  PELNO_TRY(sig, parse_signature(update.signature));
  // verify makes the same comparison later; doing it here avoids fetching a package that is bound
  // to be refused.
  if (sig->key_id != key->key_id)
    return err(fmt::format("the update package was signed with another key (key id {}, expected {})",
                           key_id_text(sig->key_id), key_id_text(key->key_id)));
  PELNO_TRY(https, require_https(update.url));

  std::error_code ec;
  // Resolves symbolic links, so that the later rename replaces the real file and not a link
  // pointing to it. It also fails early when the executable does not exist.
  auto target = std::filesystem::canonical(settings_.executable, ec);
  if (ec)
    return err(fmt::format("cannot find the program's executable {}: {}", settings_.executable.string(), ec.message()));

  // From here on, each early return closes and deletes the temporary file through this object's
  // destructor.
  TempFile temp;
  PELNO_TRY(made, create_temp_beside(target, temp));

  uint64_t received = 0;
  auto report = [&](const DownloadEvent& e) {
    if (progress) progress(e);
  };
  FetchSink sink;
  sink.on_start = [&](std::optional<uint64_t> length) -> Result<void> {
    // The space check is skipped when the server gives no length or the file system cannot be
    // queried; a full disk then shows up in write_all.
    if (length) {
      struct statvfs vfs {};
      if (::fstatvfs(temp.fd, &vfs) == 0) {
        // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of
        // 4096 bytes are 4096000 free bytes.
        uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        if (*length > free_bytes)
          return err(fmt::format("not enough disk space for the update package ({} bytes needed, {} free)", *length,
                                 free_bytes));
      }
    }
    report({DownloadEvent::Kind::Started, length, 0});
    return {};
  };
  sink.on_chunk = [&](std::span<const uint8_t> chunk) -> Result<void> {
    // A piece is counted and reported only once all of it has been written.
    if (auto r = write_all(temp.fd, chunk); !r) return r;
    received += chunk.size();
    report({DownloadEvent::Kind::Progress, std::nullopt, chunk.size()});
    return {};
  };
  FetchOptions options = settings_.fetch;
  options.low_speed_bytes = settings_.package_low_speed_bytes;
  PELNO_TRY(fetched, fetch(update.url, settings_.max_package_bytes, options, "update package", sink));
  // verify_file opens the file anew by its path, so the data is flushed and the writing descriptor
  // closed before the check.
  if (::fsync(temp.fd) != 0) return err(fmt::format("cannot flush the update package to disk: {}", os_error(errno)));
  ::close(temp.fd);
  temp.fd = -1;

  if (auto r = verify_file(*key, *sig, temp.path); !r) {
    fw::log::error(kLogTarget, "update package {} refused: {}", update.url, r.error());
    return err(r.error());
  }
  // Runs after the signature check, because a valid signature does not show that the signed file
  // is a program. Finished is reported only when both have passed.
  PELNO_TRY(runnable, looks_like_executable(temp.path));
  report({DownloadEvent::Kind::Finished, std::nullopt, 0});

  // Hands the file over: TempFile now leaves it alone, and the DownloadedPackage deletes it unless
  // it gets installed.
  temp.keep = true;
  return std::make_unique<DownloadedPackage>(temp.path, target, *sig, received);
}

Result<void> Updater::install(DownloadedPackage& package) const {
  PELNO_TRY(key, public_key_from_setting(settings_.pubkey));
  // What is renamed into place is exactly what was signed.
  PELNO_TRY(r, verify_file(*key, package.signature(), package.temp_path()));
  // The file was created with mode 0600; without this step the replaced program could not be
  // started.
  if (::chmod(package.temp_path().c_str(), 0755) != 0)
    return err(fmt::format("cannot make the update package executable: {}", os_error(errno)));
  // Flushed before the rename, so that after a power loss the program's name does not point to
  // contents that never reached the disk.
  if (auto r = fsync_path(package.temp_path(), O_RDONLY); !r) return r;
  // The rename swaps the file in one step, and the running process keeps using the old one. A
  // failure up to here leaves the executable as it was. Once it succeeds the update counts as
  // installed, so a failed flush of the folder is only logged.
  if (::rename(package.temp_path().c_str(), package.target().c_str()) != 0)
    return err(fmt::format("cannot replace {}: {}", package.target().string(), os_error(errno)));
  package.mark_installed();
  // The rename itself reaches the disk with the folder.
  if (auto r = fsync_path(package.target().parent_path(), O_RDONLY | O_DIRECTORY); !r)
    fw::log::warn(kLogTarget, "{}", r.error());
  fw::log::info(kLogTarget, "update installed into {}", package.target().string());
  return {};
}

}  // namespace fw::updater
