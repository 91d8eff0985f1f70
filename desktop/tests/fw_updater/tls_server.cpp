/*
 * Issues certificates by running the openssl program, answers HTTPS requests on a loopback port,
 * and writes minisign keys and signatures with libsodium. The certificate paths from server_cert()
 * go into a TlsServer, whose single thread accepts one connection at a time, reads the request,
 * asks the handler for a response and writes it out. The test thread and the server thread share
 * the stop flag and the list of served paths, the latter under a mutex. The CA must exist before a
 * server certificate is signed, which the TestPki constructor ensures.
 */
#include "fw_updater/tls_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "fw/base64.hpp"

extern char** environ;

namespace updater_test {
namespace fs = std::filesystem;

namespace {

// Runs a program to its end and throws unless it exits with 0. The arguments are taken by value
// because argv points into these strings and needs writable characters. The failure message reads
// args[1], so callers pass at least two entries.
void run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so rc is tested and not errno.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  // A signal can interrupt the wait; without the retry, status would be read before the child has
  // ended.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("failed: " + args[0] + " " + args[1]);
}

}  // namespace

TestPki::TestPki() {
  run({"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       (dir_ / "ca.key").string(),
       "-out",
       (dir_ / "ca.pem").string(),
       "-days",
       "2",
       "-subj",
       "/CN=Pelno Test CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"});
}

TestPki::~TestPki() = default;

// The name is both the common name and the stem of the files, so a second call with the same name
// overwrites the first pair.
std::pair<std::string, std::string> TestPki::server_cert(const std::string& name, const std::string& alt_names) {
  auto key = dir_ / (name + ".key");
  auto csr = dir_ / (name + ".csr");
  auto pem = dir_ / (name + ".pem");
  auto ext = dir_ / (name + ".ext");
  // The unnamed stream is closed at the end of this statement, so the text is on disk before
  // openssl reads it.
  std::ofstream(ext) << "subjectAltName=" << alt_names << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(),
       "-out", csr.string(), "-subj", "/CN=" + name});
  // The extensions come from the -extfile, since the request made above carries only the subject
  // and the key.
  run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", (dir_ / "ca.pem").string(), "-CAkey",
       (dir_ / "ca.key").string(), "-CAcreateserial", "-out", pem.string(), "-days", "2", "-extfile", ext.string()});
  return {pem.string(), key.string()};
}

TlsServer::TlsServer(const std::string& cert_file, const std::string& key_file, Handler handler)
    : handler_(std::move(handler)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("TLS server set-up failed");
  ctx_ = ctx;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port was left at 0, so the kernel picks a free one, and getsockname() writes it back into
  // addr for url() to use.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("TLS server bind failed");
  port_ = ntohs(addr.sin_port);
  // Started last, when the context and the listening socket that serve() reads are ready.
  thread_ = std::thread([this] { serve(); });
}

// The thread uses the socket and the context, so it is joined before either is released.
TlsServer::~TlsServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsServer::url(const std::string& path, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_) + path;
}

std::vector<std::string> TlsServer::paths_served() const {
  std::lock_guard lk(mu_);
  return paths_;
}

void TlsServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Waits at most 50 ms, so that stop_ is noticed even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are served in turn; the 5 s limits keep a silent client from blocking the next
    // one for good.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    handle(fd);
    ::close(fd);
  }
  OPENSSL_thread_stop();
}

void TlsServer::handle(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  // Each way out of handle() goes through here. The error queue belongs to the thread, and
  // leftovers could be taken for errors of the next connection. The descriptor itself is closed by
  // serve().
  auto done = [&] {
    SSL_free(ssl);
    ERR_clear_error();
  };
  // A client that refuses the certificate ends here, so its request never reaches paths_.
  if (SSL_accept(ssl) != 1) return done();
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return done();
    head.append(buf, static_cast<size_t>(n));
  }
  // In "GET /latest.json HTTP/1.1" the spaces are at 3 and 16, so the path is the 12 characters
  // from 4.
  size_t sp1 = head.find(' ');
  size_t sp2 = head.find(' ', sp1 + 1);
  std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    // The lock is released before the handler runs, so a handler may call paths_served().
    std::lock_guard lk(mu_);
    paths_.push_back(path);
  }
  TlsResponse r = handler_(path);
  uint64_t body_size = r.filler_bytes ? r.filler_bytes : r.body.size();
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
  for (auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  if (r.send_length) out += "Content-Length: " + std::to_string(body_size) + "\r\n";
  out += "\r\n";
  const bool trickle = r.byte_interval.count() > 0;
  if (!r.filler_bytes && !trickle) out += r.body;
  bool ok = SSL_write(ssl, out.data(), static_cast<int>(out.size())) > 0;
  // A server that drips: until the client gives up (or the test ends).
  for (size_t i = 0; trickle && ok && !stop_ && i < r.body.size(); ++i) {
    std::this_thread::sleep_for(r.byte_interval);
    ok = SSL_write(ssl, r.body.data() + i, 1) > 0;
  }
  std::string filler(64 * 1024, 'x');
  // A 4 MiB filler goes out as 64 writes of 64 KiB. When the client hangs up, the write fails and
  // the loop ends, provided the process ignores SIGPIPE.
  for (uint64_t sent = 0; ok && sent < r.filler_bytes;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(filler.size(), r.filler_bytes - sent));
    ok = SSL_write(ssl, filler.data(), static_cast<int>(n)) > 0;
    sent += n;
  }
  // SSL_shutdown must not follow a failed write. After a complete one it tells the client that the
  // body has ended, which matters without a Content-Length.
  if (ok) SSL_shutdown(ssl);
  done();
}

TestKey::TestKey() {
  // sodium_init() returns 1 when it was already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  crypto_sign_keypair(pk_, sk_);
  randombytes_buf(id_.data(), id_.size());
}

std::string base64(std::string_view data) { return fw::base64_encode(data); }

std::string TestKey::pubkey_setting() const {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  raw.append(reinterpret_cast<const char*>(pk_), sizeof pk_);
  std::string file =
      "untrusted comment: minisign public key " + fw::updater::key_id_text(id_) + "\n" + base64(raw) + "\n";
  // Base64 is applied twice: to the key line inside the file, then to the whole file.
  return base64(file);
}

std::string TestKey::signature_file(std::string_view data, bool prehashed, const std::string& trusted_comment) const {
  unsigned char sig[crypto_sign_BYTES];
  // The prehashed form signs the 64-byte BLAKE2b digest, the legacy form the data itself. The
  // letters "ED" or "Ed" tell the verifier which one to check.
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk_);
  } else {
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk_);
  }
  std::string line = prehashed ? "ED" : "Ed";
  line.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  line.append(reinterpret_cast<const char*>(sig), sizeof sig);
  // Only the signature bytes and the comment are covered here, not the algorithm letters or the
  // key id.
  std::string global_msg(reinterpret_cast<const char*>(sig), sizeof sig);
  global_msg += trusted_comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                       sk_);
  return "untrusted comment: signature from minisign secret key\n" + base64(line) +
         "\ntrusted comment: " + trusted_comment + "\n" +
         base64(std::string_view(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
}

}  // namespace updater_test
