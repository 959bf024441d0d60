/*
 * Builds what the updater tests feed on: folders, tar.gz packages, signatures and a local server.
 * TarBuilder appends finished 512-byte blocks to one string, which tar() closes and gzip()
 * compresses; make_package uses it, and make_installation writes a matching folder to disk.
 * HttpsServer runs a Python script as a child process, learns its ports from the child's first
 * output line and serves files written below its temporary folder. Its constructor returns only
 * once the ports are known, so URLs can be used at once.
 */
#include "platform/updater/tests/update_test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/updater/update_signature.hpp"

extern char** environ;

namespace orvane::updater::testing {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& content, unsigned mode) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the content is on file
  // before the mode may take away write access.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string read_file(const fs::path& path) {
  // A file that cannot be opened reads as an empty string and raises no error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // With an error code in place of exceptions, a missing root gives an empty map, and an error
  // during the walk ends it with what was collected so far.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).string();
    // Links are tested first because is_regular_file and is_directory follow them and would record
    // the target instead.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = read_file(it->path());
    } else if (it->is_directory()) {
      // The trailing slash keeps folders apart from empty files, and lets a comparison notice an
      // empty folder that came or went.
      out[rel + "/"] = "";
    }
  }
  return out;
}

void TarBuilder::header(const std::string& name, char type, std::size_t size, unsigned mode, const std::string& link) {
  char h[512] = {};
  // The name field holds 100 bytes and longer names are cut; pax_file carries such names instead.
  std::strncpy(h, name.c_str(), 100);
  std::snprintf(h + 100, 8, "%07o", mode);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  // Numbers are octal text with leading zeros: a size of 1024 becomes "00000002000". Eleven digits
  // and the ending zero byte fill the field.
  std::snprintf(h + 124, 12, "%011zo", size);
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = type;
  std::strncpy(h + 157, link.c_str(), 100);
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  // The checksum is defined over the header with its own field read as eight spaces, so the spaces
  // must go in before the sum and every other field must be final by then.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six octal digits are enough, as 512 bytes of 255 add up to 130560, or 377000 in octal. The
  // field ends with a zero byte and a space.
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  out_.append(h, 512);
}

// Fills up to the next 512-byte boundary: a 10-byte body after its header makes 522 bytes and gets
// 502 more. The outer modulo adds nothing when the size already fits.
static void pad(std::string& out) { out.append((512 - out.size() % 512) % 512, '\0'); }

TarBuilder& TarBuilder::file(const std::string& name, const std::string& content, unsigned mode) {
  header(name, '0', content.size(), mode, "");
  out_ += content;
  pad(out_);
  return *this;
}

TarBuilder& TarBuilder::dir(const std::string& name) {
  header(name, '5', 0, 0755, "");
  return *this;
}

TarBuilder& TarBuilder::symlink(const std::string& name, const std::string& target) {
  header(name, '2', 0, 0777, target);
  return *this;
}

TarBuilder& TarBuilder::hardlink(const std::string& name, const std::string& target) {
  header(name, '1', 0, 0644, target);
  return *this;
}

TarBuilder& TarBuilder::pax_header(const std::string& key, const std::string& value) {
  std::string record = " " + key + "=" + value + "\n";
  // A pax record begins with its own length, digits included, so the length is searched for. For "
  // path=ab\n", 9 characters, it starts at 10, but two digits and 9 make 11, so the loop settles
  // on 11.
  std::size_t len = record.size() + 1;
  while (std::to_string(len).size() + record.size() != len) ++len;
  record = std::to_string(len) + record;
  header("PaxHeaders/x", 'x', record.size(), 0644, "");
  out_ += record;
  pad(out_);
  return *this;
}

TarBuilder& TarBuilder::pax_file(const std::string& name, const std::string& content) {
  // The plain header gets a different name, so a reader that ignores the pax record produces a
  // visibly wrong file.
  return pax_header("path", name).file("placeholder-name", content);
}

// Two zero blocks of 512 bytes mark the end of a tar archive.
std::string TarBuilder::tar() const { return out_ + std::string(1024, '\0'); }

std::string TarBuilder::tar_gz() const { return gzip(tar()); }

std::string gzip(const std::string& data) {
  z_stream zs{};
  // 31 is the largest window, 15, plus 16, which makes zlib write a gzip header and trailer.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // Compression runs in a single deflate call, so the buffer must hold the worst case from the
  // start; it is cut to the real size afterwards.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string make_package(const std::string& program_text) {
  return TarBuilder()
      .file(".orvane-install", "")
      .file("orvane", program_text, 0755)
      .dir("share")
      .file("share/readme.txt", "readme of " + program_text)
      .tar_gz();
}

void make_installation(const fs::path& dir, const std::string& program_text) {
  write_file(dir / ".orvane-install", "");
  write_file(dir / "orvane", program_text, 0755);
  write_file(dir / "share" / "readme.txt", "readme of " + program_text);
  // make_package has no such file, so its absence after an update shows that the old content was
  // replaced and not merged.
  write_file(dir / "old-only.txt", "a file the new version no longer ships");
}

std::string sign(const std::string& secret_key_text, const std::string& package, const std::string& version,
                 const std::string& file) {
  PackageHasher hasher;
  hasher.update(package.data(), package.size());
  auto sig = sign_update_package(secret_key_text, hasher.finish(), version,
                                 file.empty() ? "orvane-" + version + ".tar.gz" : file);
  // Throws because the caller expects a usable signature; a silent empty one would make refusal
  // tests pass for the wrong reason.
  if (!sig) throw std::runtime_error(sig.error());
  return *sig;
}

HttpsServer::HttpsServer() {
  fs::create_directories(dir_.path() / "certs");
  fs::create_directories(dir_.path() / "files");
  fs::create_directories(dir_.path() / "releases");
  int out_pipe[2];
  int in_pipe[2];
  // Close-on-exec keeps the child from inheriting the pipe ends by accident. If it held the write
  // end of its own input, it would never see that input close. The duplicates made on 0 and 1 stay
  // open in the child.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  std::string script = ORVANE_UPDATE_TEST_SERVER;
  std::string root = dir_.path().string();
  std::string certs = (dir_.path() / "certs").string();
  char* argv[] = {const_cast<char*>("python3"), script.data(), root.data(), certs.data(), nullptr};
  if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "cannot start the test HTTPS server\n");
    std::abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(in_pipe[0]);
  // Held open for the life of this object; when it closes, even through a crash of the tests, the
  // server's input ends.
  stdin_fd_ = in_pipe[1];
  FILE* out = ::fdopen(out_pipe[0], "r");
  char line[64] = {};
  // Blocks until the server prints its line or exits. The exit shows up as end of file only
  // because the parent has already closed its copy of the write end.
  if (!std::fgets(line, sizeof line, out) ||
      std::sscanf(line, "PORT %d %d %d", &port_, &plain_port_, &wrong_name_port_) != 3) {
    std::fprintf(stderr, "the test HTTPS server did not start\n");
    std::abort();
  }
  std::fclose(out);
}

HttpsServer::~HttpsServer() {
  ::close(stdin_fd_);
  ::kill(pid_, SIGTERM);
  // Waiting reaps the child and also keeps dir_ in place until the server has gone, as members are
  // destroyed after this body.
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HttpsServer::plain_url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(plain_port_) + path;
}

std::string HttpsServer::wrong_name_url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(wrong_name_port_) + path;
}

void HttpsServer::put_file(const std::string& name, const std::string& content) {
  write_file(dir_.path() / "files" / name, content);
}

// There is one manifest for the whole server, so each call replaces the offer made before.
void HttpsServer::put_manifest(const std::string& json) { write_file(dir_.path() / "releases" / "update.json", json); }

}  // namespace orvane::updater::testing
