// pelno-keygen PUBLIC_FILE SECRET_FILE: makes a minisign key pair for
// signing update packages and prints the Base64 of the public key file,
// the form of the PELNO_UPDATE_PUBKEY build setting. The secret key file
// is created 0600 and never overwritten; keep it out of the repository.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "fw/base64.hpp"
#include "tools/minisign_key.hpp"

namespace {

bool write_new(const char* path, const std::string& text, mode_t mode) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    std::cerr << "pelno-keygen: " << path << ": " << std::strerror(errno) << "\n";
    return false;
  }
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = (::close(fd) == 0) && ok;
  if (!ok) std::cerr << "pelno-keygen: cannot write " << path << "\n";
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pelno-keygen PUBLIC_FILE SECRET_FILE\n";
    return 2;
  }
  auto pair = pelno::tools::make_minisign_key_pair();
  if (!write_new(argv[2], pair.secret_file, 0600) || !write_new(argv[1], pair.public_file, 0644)) return 1;
  std::cout << fw::base64_encode(pair.public_file) << "\n";
  return 0;
}
