// Test support for the updater: temporary folders, a tar.gz builder that can
// write hostile entries, signed packages and a loopback HTTPS server with its
// own certificate authority.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lib/tests/temp_dir.hpp"
#include "platform/updater/updater.hpp"

namespace orvane::updater::testing {

// A fresh temporary folder, removed with its content on destruction.
using TempDir = orvane::testing::TempDir;

void write_file(const std::filesystem::path& path, const std::string& content, unsigned mode = 0644);
std::string read_file(const std::filesystem::path& path);

// Every regular file and link under `root`, relative path to content (a
// link's content is "-> target"), for before/after comparisons.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

class TarBuilder {
 public:
  TarBuilder& file(const std::string& name, const std::string& content, unsigned mode = 0644);
  TarBuilder& dir(const std::string& name);
  TarBuilder& symlink(const std::string& name, const std::string& target);
  TarBuilder& hardlink(const std::string& name, const std::string& target);
  // A file whose name travels in a pax extended header.
  TarBuilder& pax_file(const std::string& name, const std::string& content);
  // A pax extended header of one record, for the entry added next.
  TarBuilder& pax_header(const std::string& key, const std::string& value);
  std::string tar() const;
  std::string tar_gz() const;

 private:
  void header(const std::string& name, char type, std::size_t size, unsigned mode, const std::string& link);
  std::string out_;
};

std::string gzip(const std::string& data);

// An installable package: the marker, an executable "orvane" holding
// `program_text`, and "share/readme.txt".
std::string make_package(const std::string& program_text);

// An installation folder as the package above would leave it.
void make_installation(const std::filesystem::path& dir, const std::string& program_text);

// Signs `package` for `version` and the file name `file` (by default the
// name the updater tests publish it under) with `secret_key_text`.
std::string sign(const std::string& secret_key_text, const std::string& package, const std::string& version,
                 const std::string& file = "");

class HttpsServer {
 public:
  HttpsServer();  // starts the server; aborts the test binary when it cannot
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::string url(const std::string& path) const;  // "https://127.0.0.1:N" + path
  // The same routes over plain HTTP.
  std::string plain_url(const std::string& path) const;
  // The same routes over HTTPS with a certificate of the trusted test
  // authority that names another host.
  std::string wrong_name_url(const std::string& path) const;
  std::string ca_file() const { return (dir_.path() / "certs" / "ca.crt").string(); }
  void put_file(const std::string& name, const std::string& content);
  void put_manifest(const std::string& json);

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  int plain_port_ = 0;
  int wrong_name_port_ = 0;
};

}  // namespace orvane::updater::testing
