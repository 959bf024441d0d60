/*
 * Replaces an installed program folder with the contents of a gzip-compressed tar package.
 * install_package unpacks into a "tree" folder under staging, checks and flushes the result, and
 * only then exchanges it with the installed folder, so a failure before the swap leaves the
 * installation as it was. Unpacking reads the archive strictly forward: each header is checked,
 * long names from metadata entries are carried to the next real entry, and files are created
 * relative to open folder descriptors. Nearly all failures travel back as text in std::expected,
 * often built from errno, so errno must survive until the message is made. A step hook can refuse
 * named steps to exercise the failure paths.
 */
#include "platform/updater/package_installer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

namespace orvane::updater {
namespace {

namespace fs = std::filesystem;

// Returns the error of a std::expected<void, std::string> step.
#define TRY_STEP(expr)                                             \
  do {                                                             \
    auto _step = (expr);                                           \
    if (!_step) return std::unexpected(std::move(_step).error());  \
  } while (0)


constexpr std::size_t kBlock = 512;
constexpr std::uint64_t kMaxEntries = 100000;
constexpr std::uint64_t kMaxTotalBytes = 4ull << 30;
constexpr std::uint64_t kMaxMetadataBytes = 1u << 20;

std::string errno_text(int err) { return std::string(std::strerror(err)); }

// Owns one file descriptor and closes it on destruction; -1 means it holds none. Moving passes the
// ownership on and leaves the source empty, so a descriptor is not closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Owns a zlib read handle. Test ok() before any other call, because the reads use the handle
// without checking it.
class GzReader {
 public:
  explicit GzReader(const fs::path& path) : file_(gzopen(path.c_str(), "rb")) {}
  ~GzReader() {
    if (file_) gzclose(file_);
  }
  bool ok() const { return file_ != nullptr; }
  bool is_direct() { return gzdirect(file_) != 0; }

  // Reads exactly `n` bytes; false on a short read or a decompression error.
  std::expected<void, std::string> read_exact(void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      // gzread takes an unsigned length and reports the count as an int, so a large request is
      // split into pieces of at most 1 MiB.
      unsigned ask = static_cast<unsigned>(std::min<std::size_t>(n, 1u << 20));
      int got = gzread(file_, p, ask);
      if (got < 0) {
        int code = 0;
        const char* msg = gzerror(file_, &code);
        return std::unexpected(std::string("the package is not a valid gzip stream: ") + (msg ? msg : "read error"));
      }
      if (got == 0) return std::unexpected(std::string("the package archive is truncated"));
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return {};
  }

  // Reads up to one block; returns the count (0 at the end).
  std::expected<std::size_t, std::string> read_block(char* buf) {
    std::size_t have = 0;
    // A single gzread may return less than was asked, so the loop goes on until the block is full
    // or the stream ends. The caller can then tell a clean end (0) from a cut block (1 to 511).
    while (have < kBlock) {
      int got = gzread(file_, buf + have, static_cast<unsigned>(kBlock - have));
      if (got < 0) {
        int code = 0;
        const char* msg = gzerror(file_, &code);
        return std::unexpected(std::string("the package is not a valid gzip stream: ") + (msg ? msg : "read error"));
      }
      if (got == 0) break;
      have += static_cast<std::size_t>(got);
    }
    return have;
  }

 private:
  gzFile file_;
};

// A tar text field that fills its whole width has no closing NUL, so the scan stops at the width
// as well.
std::string field(const char* p, std::size_t n) {
  std::size_t len = 0;
  while (len < n && p[len] != '\0') ++len;
  return std::string(p, len);
}

// Reads a tar number field, which is either octal text padded with blanks or NULs, or the binary
// form. "0000644" followed by a NUL gives octal 644, which is 420; a field with no digits gives 0,
// and any other trailing character makes the field invalid.
std::optional<std::uint64_t> numeric_field(const char* p, std::size_t n) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  if (u[0] & 0x80) {
    // Base-256 form of large sizes: big-endian with the top bit as a flag.
    if (u[0] & 0x40) return std::nullopt;  // negative
    std::uint64_t v = u[0] & 0x3f;
    for (std::size_t i = 1; i < n; ++i) {
      // A value that already uses its top eight bits would lose them in the shift, so it is
      // refused first.
      if (v >> 56) return std::nullopt;
      v = (v << 8) | u[i];
    }
    return v;
  }
  std::uint64_t v = 0;
  std::size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    // Stops before the multiplication by eight could overflow 64 bits.
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(p[i] - '0');
    any = true;
  }
  for (; i < n; ++i) {
    if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
  }
  if (!any) return 0;
  return v;
}

bool checksum_ok(const char* h) {
  auto stored = numeric_field(h + 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    // The checksum is defined with its own eight bytes taken as spaces, since it is not known
    // while the sum is made. Bytes are added as unsigned, so names with bytes above 127 sum the
    // same on every platform.
    sum += (i >= 148 && i < 156) ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(h[i]);
  }
  return sum == *stored;
}

// Splits an entry name into its components, dropping "." and empty ones.
std::expected<std::vector<std::string>, std::string> entry_components(const std::string& name) {
  if (name.empty()) return std::unexpected(std::string("the package holds an entry without a name"));
  if (name[0] == '/') return std::unexpected("the package entry \"" + name + "\" has an absolute path");
  std::vector<std::string> parts;
  // "./bin//app" becomes "bin" and "app", while "./" leaves an empty list, which stands for the
  // root of the tree. A ".." is refused wherever it appears, even in "a/../b", which would stay
  // inside.
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return std::unexpected("the package entry \"" + name + "\" leaves the installation folder");
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// A relative link target is safe when all its ".." come first and do not
// climb above the tree: every later component descends, through real
// folders or through links that are themselves confined, so the link
// resolves inside the tree.
bool link_target_confined(const std::string& target, std::size_t link_depth) {
  if (target.empty() || target[0] == '/') return false;
  // link_depth is the number of folders between the root of the tree and the link. For a link at
  // lib/x/a the depth is 2, so "../../bin/app" passes and "../../../etc" does not. "../b/../c" is
  // refused because a ".." follows a descent, and b could itself be a link.
  std::size_t ups = 0;
  bool descending = false;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    std::string part = target.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") {
      if (descending) return false;
      ++ups;
    } else if (!part.empty() && part != ".") {
      descending = true;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return ups <= link_depth;
}

// Reads the records of a pax extended header that matter here. A name or
// link target holding a NUL byte is refused: the checks below would see the
// whole text while the system calls stop at the NUL.
std::expected<void, std::string> parse_pax(const std::string& data, std::optional<std::string>& path,
                                           std::optional<std::string>& linkpath, std::optional<std::uint64_t>& size) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t space = data.find(' ', pos);
    if (space == std::string::npos) return {};
    std::uint64_t len = 0;
    for (std::size_t i = pos; i < space; ++i) {
      if (data[i] < '0' || data[i] > '9') return {};
      len = len * 10 + static_cast<std::uint64_t>(data[i] - '0');
    }
    if (len == 0 || pos + len > data.size() || data[pos + len - 1] != '\n') return {};
    // The length at the start of a record counts the whole record, its own digits and the newline
    // included. In "12 path=a/b" plus newline, the length is 12 and the space is at index 2, so 8
    // characters from index 3 remain: "path=a/b".
    std::string record = data.substr(space + 1, pos + len - space - 2);
    std::size_t eq = record.find('=');
    if (eq != std::string::npos) {
      std::string key = record.substr(0, eq);
      std::string value = record.substr(eq + 1);
      if ((key == "path" || key == "linkpath") && value.find('\0') != std::string::npos) {
        return std::unexpected("the package archive has a " + key + " record holding a NUL byte");
      }
      if (key == "path") path = value;
      else if (key == "linkpath") linkpath = value;
      else if (key == "size") {
        std::uint64_t v = 0;
        bool ok = !value.empty();
        for (char c : value) {
          // The shift test keeps the multiplication by ten within 64 bits. One bad character
          // rejects the whole value, and the size then comes from the entry's own header.
          if (c < '0' || c > '9' || (v >> 59)) ok = false;
          else v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (ok) size = v;
      }
    }
    pos += len;
  }
  return {};
}

using StepHook = std::function<bool(std::string_view step)>;

// An empty hook allows every step, which is the normal case outside fault tests.
bool step_allowed(const StepHook& hook, std::string_view step) { return !hook || hook(step); }

// Flushes `fd` to disk; the hook sees the flush as "fsync <what>" before it
// happens and may fail it (as EIO).
int flush_fd(const StepHook& hook, int fd, const std::string& what) {
  if (!step_allowed(hook, "fsync " + what)) {
    // Callers build their message from errno, so a refused step has to set it just as a failed
    // system call would.
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

// The name a step gives to a path inside the staged tree.
std::string tree_name(const std::string& rel) { return rel.empty() ? "tree" : "tree/" + rel; }

// Writes one archive below a folder descriptor. It borrows both the reader and the descriptor, so
// the caller must keep them open while it is in use. Call run first and sync_dirs after it,
// because the list of folders to flush is filled during run.
class Unpacker {
 public:
  Unpacker(GzReader& in, int root_fd, StepHook hook) : in_(in), root_fd_(root_fd), hook_(std::move(hook)) {}

  std::expected<void, std::string> run() {
    std::array<char, kBlock> h{};
    // Overrides read from metadata entries. They wait here through any further metadata until the
    // next real entry takes them.
    std::optional<std::string> next_path, next_link;
    std::optional<std::uint64_t> next_size;
    std::uint64_t entries = 0;
    while (true) {
      auto got = in_.read_block(h.data());
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;  // end without the two zero blocks: accepted
      if (*got != kBlock) return std::unexpected(std::string("the package archive is truncated"));
      // This test has to come before the checksum: an all-zero block sums to 256 from the eight
      // assumed spaces but stores 0, so it would be reported as damaged.
      if (std::all_of(h.begin(), h.end(), [](char c) { return c == 0; })) break;
      if (!checksum_ok(h.data())) return std::unexpected(std::string("the package archive has a damaged header"));
      // Metadata entries count toward the limit too, so a long run of them cannot keep the loop
      // going.
      if (++entries > kMaxEntries) return std::unexpected(std::string("the package archive has too many entries"));

      char type = h[156];
      auto size_field = numeric_field(h.data() + 124, 12);
      if (!size_field) return std::unexpected(std::string("the package archive has a damaged header"));
      const bool metadata = type == 'x' || type == 'g' || type == 'L' || type == 'K';
      // A pax "size" record describes the next file entry, not metadata.
      std::uint64_t size = metadata ? *size_field : next_size.value_or(*size_field);

      if (metadata) {
        // The size comes from the archive and sets the allocation below, so it is limited to 1 MiB
        // first.
        if (size > kMaxMetadataBytes) return std::unexpected(std::string("the package archive has an oversized header"));
        std::string data(size, '\0');
        TRY_STEP(in_.read_exact(data.data(), data.size()));
        TRY_STEP(skip_padding(size));
        // A global header ('g') is read to keep the stream in step, but its records are not
        // applied.
        if (type == 'x') TRY_STEP(parse_pax(data, next_path, next_link, next_size));
        // The name may be stored with a closing NUL; field cuts it there so that it does not
        // become part of the path.
        if (type == 'L') next_path = field(data.data(), data.size());
        if (type == 'K') next_link = field(data.data(), data.size());
        continue;
      }

      std::string name;
      if (next_path) {
        name = *next_path;
      } else {
        // Only POSIX ustar has a name prefix; the old GNU format keeps other
        // data in those bytes.
        std::string prefix = (std::memcmp(h.data() + 257, "ustar\0", 6) == 0) ? field(h.data() + 345, 155) : "";
        name = field(h.data(), 100);
        if (!prefix.empty()) name = prefix + "/" + name;
      }
      std::string link = next_link ? *next_link : field(h.data() + 157, 100);
      // Cleared as soon as they are used, so that an override applies to exactly one entry and
      // does not rename the one after it.
      next_path.reset();
      next_link.reset();
      next_size.reset();
      auto mode = numeric_field(h.data() + 100, 8).value_or(0644);

      total_ += size;
      if (total_ > kMaxTotalBytes) return std::unexpected(std::string("the package archive is too large"));

      auto parts = entry_components(name);
      if (!parts) return std::unexpected(parts.error());
      switch (type) {
        case '0':
        // A NUL type is how old archives mark a regular file, and '7' is a contiguous file; both
        // are written like '0'.
        case '\0':
        case '7':
          if (parts->empty()) return std::unexpected("the package entry \"" + name + "\" is not a file name");
          TRY_STEP(write_file(name, *parts, size, mode));
          break;
        case '5':
          // A folder normally has no data, but any size it declares must be read past, or the next
          // header would be read from the wrong place. An entry for the root itself creates
          // nothing, since that folder is already open.
          TRY_STEP(skip_data(size));
          if (!parts->empty()) TRY_STEP(make_dir(name, *parts));
          break;
        case '2':
          if (parts->empty()) return std::unexpected("the package entry \"" + name + "\" is not a file name");
          TRY_STEP(skip_data(size));
          TRY_STEP(make_symlink(name, *parts, link));
          break;
        case '1':
          return std::unexpected("the package entry \"" + name + "\" is a hard link, which packages may not hold");
        default:
          return std::unexpected("the package entry \"" + name + "\" has an unsupported type");
      }
    }
    return {};
  }

  // Flushes every folder of the tree so the renamed tree is complete on disk.
  std::expected<void, std::string> sync_dirs() {
    for (const auto& rel : dirs_) {
      // The root is duplicated rather than used directly, because Fd closes what it holds and the
      // root descriptor belongs to the caller.
      Fd fd(rel.empty() ? ::dup(root_fd_)
                        : ::openat(root_fd_, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd || flush_fd(hook_, fd.get(), tree_name(rel)) != 0) {
        return std::unexpected("could not flush the staged folder \"" + rel + "\": " + errno_text(errno));
      }
    }
    return {};
  }

 private:
  std::expected<void, std::string> skip_padding(std::uint64_t size) {
    // Data is padded to whole blocks: 700 bytes leave 188 in the last block and need 324 more. The
    // outer remainder turns 512 into 0 for a size that already fits, such as 1024.
    std::size_t pad = static_cast<std::size_t>((kBlock - size % kBlock) % kBlock);
    std::array<char, kBlock> junk{};
    if (pad) return in_.read_exact(junk.data(), pad);
    return {};
  }

  std::expected<void, std::string> skip_data(std::uint64_t size) {
    std::vector<char> buf(64 * 1024);
    std::uint64_t left = size;
    while (left > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      TRY_STEP(in_.read_exact(buf.data(), n));
      left -= n;
    }
    return skip_padding(size);
  }

  // Opens the folder that holds the last component, creating missing
  // folders on the way; never follows a link.
  std::expected<Fd, std::string> open_parent(const std::string& name, const std::vector<std::string>& parts) {
    // The walk goes one component at a time from a duplicate of the root, each opened relative to
    // the folder before it. Opening the joined path in one call would check only the last
    // component for a link, and an earlier link in the archive could then redirect the write.
    Fd cur(::dup(root_fd_));
    std::string rel;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      rel += (rel.empty() ? "" : "/") + parts[i];
      int fd = ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // Only a missing folder is created. Any other error falls through to the messages below with
      // errno still holding its cause.
      if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(cur.get(), parts[i].c_str(), 0755) != 0) {
          return std::unexpected("could not create the folder of \"" + name + "\": " + errno_text(errno));
        }
        // Folders without an entry of their own are recorded too, so that sync_dirs flushes them.
        dirs_.insert(rel);
        fd = ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
          return std::unexpected("the package entry \"" + name + "\" passes through a symbolic link or a file");
        }
        return std::unexpected("could not open the folder of \"" + name + "\": " + errno_text(errno));
      }
      // The assignment closes the previous level, so at most two folders of the walk are open at
      // once, however deep the path is.
      cur = Fd(fd);
    }
    return cur;
  }

  std::expected<void, std::string> write_file(const std::string& name, const std::vector<std::string>& parts,
                                              std::uint64_t size, std::uint64_t mode) {
    auto parent = open_parent(name, parts);
    if (!parent) return std::unexpected(parent.error());
    // Only the question of whether anyone may execute the file is kept: 0600 becomes 0644 and
    // 04711 becomes 0755. Set-user-ID and similar bits are dropped.
    mode_t perm = (mode & 0111) ? 0755 : 0644;
    // O_EXCL makes an existing name an error, whether it is a file or a link, so a later entry
    // cannot overwrite an earlier one or write through it.
    Fd fd(::openat(parent->get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
    if (!fd) {
      if (errno == EEXIST) return std::unexpected("the package holds \"" + name + "\" more than once");
      return std::unexpected("could not create \"" + name + "\": " + errno_text(errno));
    }
    std::vector<char> buf(256 * 1024);
    std::uint64_t left = size;
    while (left > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      TRY_STEP(in_.read_exact(buf.data(), n));
      std::size_t off = 0;
      while (off < n) {
        // write may take only part of the buffer, so the offset moves by what was accepted; a call
        // interrupted by a signal is simply repeated.
        ssize_t w = ::write(fd.get(), buf.data() + off, n - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return std::unexpected("could not write \"" + name + "\": " + errno_text(errno));
        }
        off += static_cast<std::size_t>(w);
      }
      left -= n;
    }
    std::string rel;
    // Built from the cleaned components and not from the entry name, so "./a" and "a" give the
    // hook the same step name.
    for (const auto& p : parts) rel += (rel.empty() ? "" : "/") + p;
    // The hook is asked after the data is written but before the mode is set and the file flushed,
    // so a refusal leaves a file that was written and not finished.
    bool written = step_allowed(hook_, "write " + tree_name(rel));
    if (!written) errno = EIO;
    // The umask may have narrowed the bits; the package decides them.
    if (!written || ::fchmod(fd.get(), perm) != 0 || flush_fd(hook_, fd.get(), tree_name(rel)) != 0) {
      return std::unexpected("could not write \"" + name + "\": " + errno_text(errno));
    }
    return skip_padding(size);
  }

  std::expected<void, std::string> make_dir(const std::string& name, const std::vector<std::string>& parts) {
    auto parent = open_parent(name, parts);
    if (!parent) return std::unexpected(parent.error());
    if (::mkdirat(parent->get(), parts.back().c_str(), 0755) != 0) {
      struct stat st{};
      // A folder that exists already is fine, for example when a file inside it came first and
      // open_parent made it. The check does not follow links, so a link to a folder under this
      // name is still refused.
      if (errno != EEXIST || ::fstatat(parent->get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode)) {
        return std::unexpected("could not create the folder \"" + name + "\": " + errno_text(errno));
      }
    }
    std::string rel;
    for (const auto& p : parts) rel += (rel.empty() ? "" : "/") + p;
    dirs_.insert(rel);
    return {};
  }

  std::expected<void, std::string> make_symlink(const std::string& name, const std::vector<std::string>& parts,
                                                const std::string& target) {
    // Callers refuse an empty component list beforehand, so the subtraction cannot wrap. The
    // target is checked before open_parent, so a refused link leaves no new folders behind.
    if (!link_target_confined(target, parts.size() - 1)) {
      return std::unexpected("the package entry \"" + name + "\" is a symbolic link that leaves the installation folder");
    }
    auto parent = open_parent(name, parts);
    if (!parent) return std::unexpected(parent.error());
    if (::symlinkat(target.c_str(), parent->get(), parts.back().c_str()) != 0) {
      if (errno == EEXIST) return std::unexpected("the package holds \"" + name + "\" more than once");
      return std::unexpected("could not create the link \"" + name + "\": " + errno_text(errno));
    }
    return {};
  }

  GzReader& in_;
  int root_fd_;
  StepHook hook_;
  std::uint64_t total_ = 0;
  // Starts with the empty path, which stands for the root, so the root is flushed even when no
  // entry creates a folder. As a set it also flushes a folder once when several entries name it.
  std::set<std::string> dirs_{""};
};

// Flushing a folder makes the names in it durable, such as a finished rename; flushing a file does
// not cover its name.
std::expected<void, std::string> fsync_path(const fs::path& dir, const StepHook& hook, const std::string& what) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || flush_fd(hook, fd.get(), what) != 0) {
    return std::unexpected("could not flush the folder " + dir.string() + ": " + errno_text(errno));
  }
  return {};
}

std::string cannot_update_itself(const fs::path& dir, std::string_view why) {
  return "This installation cannot update itself: " + dir.string() + " " + std::string(why) +
         ". Update it with the tool that installed it, such as the system's package manager.";
}

}  // namespace

std::expected<void, std::string> check_installable(const InstallTarget& target) {
  const fs::path& dir = target.install_dir;
  std::error_code ec;
  // The error_code overload keeps an unreadable path from throwing; it counts as not found
  // instead.
  if (dir.empty() || !fs::is_directory(dir, ec)) {
    return std::unexpected("The program's installation folder " + dir.string() + " could not be found.");
  }
  if (!fs::is_regular_file(dir / kInstallMarker, ec)) {
    return std::unexpected(cannot_update_itself(
        dir, "was not installed as a self-updating copy (it has no " + std::string(kInstallMarker) + " marker)"));
  }
  fs::path parent = dir.parent_path();
  // The swap changes names in the parent folder, and moving a folder to a different parent also
  // needs write access to the folder itself, so both are tested.
  if (::access(dir.c_str(), W_OK) != 0 || ::access(parent.c_str(), W_OK) != 0) {
    return std::unexpected(cannot_update_itself(dir, "or its parent folder is not writable by this user"));
  }
  return {};
}

std::expected<void, std::string> unpack_package(const fs::path& archive, const fs::path& dest,
                                                const std::function<bool(std::string_view step)>& step_hook) {
  GzReader in(archive);
  if (!in.ok()) return std::unexpected("could not open the downloaded package: " + errno_text(errno));
  // The destination must already exist and must not be a link. The descriptor is declared before
  // the unpacker and so stays open for as long as the unpacker uses it.
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return std::unexpected("could not open the staging folder: " + errno_text(errno));
  // zlib passes non-gzip input through unchanged; a package must be gzip.
  if (in.is_direct()) return std::unexpected(std::string("the package is not a gzip-compressed tar archive"));
  Unpacker unpacker(in, root.get(), step_hook);
  auto ran = unpacker.run();
  if (!ran) return ran;
  return unpacker.sync_dirs();
}

std::expected<void, std::string> install_package(const InstallTarget& target, const fs::path& staging,
                                                 const fs::path& archive) {
  const fs::path& dir = target.install_dir;
  fs::path tree = staging / "tree";
  struct stat dir_stat{};
  // Read before anything is unpacked, because these permissions are copied onto the new folder
  // further down.
  if (::stat(dir.c_str(), &dir_stat) != 0) {
    return std::unexpected("could not read the installation folder: " + errno_text(errno));
  }
  // Fails when a "tree" folder is left from an earlier run, so old and new files are not mixed.
  // Mode 0700 keeps other users out while the tree is incomplete.
  if (::mkdir(tree.c_str(), 0700) != 0) return std::unexpected("could not create the staging folder: " + errno_text(errno));

  const StepHook& hook = target.fault_for_testing;
  auto unpacked = unpack_package(archive, tree, hook);
  if (!unpacked) return unpacked;
  if (!step_allowed(hook, "unpacked")) return std::unexpected(std::string("injected failure after unpacking"));

  std::error_code ec;
  // is_regular_file follows links, so a marker that is a link to a file needs the second test to
  // be refused.
  if (!fs::is_regular_file(tree / kInstallMarker, ec) || fs::is_symlink(tree / kInstallMarker, ec)) {
    return std::unexpected("the package has no " + std::string(kInstallMarker) + " marker at its top level");
  }
  struct stat exe{};
  // lstat looks at the entry itself, so a link named like the program does not pass. The owner's
  // execute bit is there only if the package gave the file an execute bit.
  if (::lstat((tree / target.executable_name).c_str(), &exe) != 0 || !S_ISREG(exe.st_mode) || !(exe.st_mode & 0100)) {
    return std::unexpected("the package holds no executable program file \"" + target.executable_name + "\"");
  }
  // The new folder takes the installed folder's permissions.
  if (::chmod(tree.c_str(), dir_stat.st_mode & 07777) != 0) {
    return std::unexpected("could not set the staged folder's permissions: " + errno_text(errno));
  }
  // unpack_package has flushed this folder already, but its mode has changed since, so it is
  // flushed once more. The flush of staging after it makes the name "tree" durable before the swap
  // relies on it.
  auto synced = fsync_path(tree, hook, "tree");
  if (!synced) return synced;
  synced = fsync_path(staging, hook, "staging");
  if (!synced) return synced;
  if (!step_allowed(hook, "before-swap")) return std::unexpected(std::string("injected failure before the swap"));

  fs::path parent = dir.parent_path();
  // When the hook refuses the exchange, the comma expression sets EINVAL and yields -1, which
  // leads into the fallback just as a file system without support would.
  int rc = step_allowed(hook, "exchange")
               ? ::renameat2(AT_FDCWD, tree.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE)
               : (errno = EINVAL, -1);
  // The two folders have traded names: the new program is at the installed path and the previous
  // one is now staging/tree, which is left in place here.
  if (rc == 0) {
    synced = fsync_path(parent, hook, "parent");
    if (synced) synced = fsync_path(staging, hook, "staging");
    // Ignore a flush failure here: the swap is done and visible; only its
    // durability across a power loss is in doubt.
    return {};
  }
  // These three errors mean that the exchange itself is not supported. With any other, such as
  // EXDEV when staging is on a different file system, nothing has moved and the fallback is not
  // tried.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    return std::unexpected("could not swap in the new installation: " + errno_text(errno));
  }
  // No atomic exchange on this file system: move the installed folder aside,
  // move the new one in, and move the old one back if that fails.
  fs::path aside = staging / "previous";
  // From here until the second rename succeeds, nothing exists at the installed path. If this
  // first rename fails, the installation is still where it was.
  if (::rename(dir.c_str(), aside.c_str()) != 0) {
    return std::unexpected("could not move the installed folder aside: " + errno_text(errno));
  }
  // The cause is kept in a variable because the rename that moves the old folder back may
  // overwrite errno.
  int err = 0;
  if (!step_allowed(hook, "moved-aside")) {
    err = EIO;
  } else if (::rename(tree.c_str(), dir.c_str()) != 0) {
    err = errno;
  }
  if (err != 0) {
    // If this fails too, the previous installation exists only under staging, so the message names
    // the place and staging must not be cleared.
    if (::rename(aside.c_str(), dir.c_str()) != 0) {
      return std::unexpected("could not move the new installation in (" + errno_text(err) +
                             ") nor the previous one back; it is at " + aside.string());
    }
    return std::unexpected("could not move the new installation in: " + errno_text(err));
  }
  (void)fsync_path(parent, hook, "parent");  // Ignore: see above.
  // On this path the previous installation stays in staging/previous; removing it is left to the
  // caller.
  return {};
}

}  // namespace orvane::updater
