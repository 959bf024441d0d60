// orvane-sign-update: makes the update key pair and signs update packages.
//
//   orvane-sign-update keygen SECRET_KEY_FILE PUBLIC_KEY_FILE
//       Writes a new key pair. The public-key file holds the Base64 text
//       for the ORVANE_UPDATE_PUBKEY build setting; the secret-key file is
//       created with mode 0600 and must be kept offline.
//   orvane-sign-update sign SECRET_KEY_FILE PACKAGE VERSION
//       Prints the manifest's "signature" text for PACKAGE, signed for
//       VERSION.
//   orvane-sign-update verify PUBLIC_KEY_FILE PACKAGE VERSION SIGNATURE
//       Checks a signature text as the updater does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/updater/update_signature.hpp"

namespace {

using namespace orvane::updater;

bool read_text(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

bool hash_file(const std::string& path, PackageHash& hash) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  PackageHasher hasher;
  std::string buf(1 << 16, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    hasher.update(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return false;
  hash = hasher.finish();
  return true;
}

bool write_file(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = (::fsync(fd) == 0) && ok;
  return (::close(fd) == 0) && ok;
}

int usage() {
  std::cerr << "usage: orvane-sign-update keygen SECRET_KEY_FILE PUBLIC_KEY_FILE\n"
               "       orvane-sign-update sign SECRET_KEY_FILE PACKAGE VERSION\n"
               "       orvane-sign-update verify PUBLIC_KEY_FILE PACKAGE VERSION SIGNATURE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  if (command == "keygen" && argc == 4) {
    UpdateKeyPair pair = generate_update_key_pair();
    if (!write_file(argv[2], pair.secret_key_text + "\n", 0600)) {
      std::perror(argv[2]);
      return 1;
    }
    if (!write_file(argv[3], pair.public_key_text + "\n", 0644)) {
      std::perror(argv[3]);
      return 1;
    }
    return 0;
  }
  if (command == "sign" && argc == 5) {
    std::string secret;
    PackageHash hash{};
    if (!read_text(argv[2], secret)) {
      std::perror(argv[2]);
      return 1;
    }
    if (!hash_file(argv[3], hash)) {
      std::perror(argv[3]);
      return 1;
    }
    auto signature = sign_update_package(secret, hash, argv[4], std::filesystem::path(argv[3]).filename().string());
    std::fill(secret.begin(), secret.end(), '\0');
    if (!signature) {
      std::cerr << "orvane-sign-update: " << signature.error() << "\n";
      return 1;
    }
    std::cout << *signature << "\n";
    return 0;
  }
  if (command == "verify" && argc == 6) {
    std::string pub;
    PackageHash hash{};
    if (!read_text(argv[2], pub) || !hash_file(argv[3], hash)) {
      std::cerr << "orvane-sign-update: cannot read the key or the package\n";
      return 1;
    }
    auto key = parse_update_public_key(pub);
    if (!key) {
      std::cerr << "orvane-sign-update: " << key.error() << "\n";
      return 1;
    }
    auto ok = verify_update_signature(*key, argv[5], hash, argv[4], std::filesystem::path(argv[3]).filename().string());
    if (!ok) {
      std::cerr << "orvane-sign-update: " << ok.error() << "\n";
      return 1;
    }
    std::cout << "signature verified for version " << argv[4] << "\n";
    return 0;
  }
  return usage();
}
