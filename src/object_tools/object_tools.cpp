/*
 * Works on the objects of one bucket through a client looked up for a profile: it searches keys,
 * counts objects below prefixes, opens an object on the desktop, signs URLs and rewrites metadata.
 * Search and counting both page through listings with a Pager and keep a cancellation token
 * registered while they run, looking at it before each page is requested. Opening runs in a fixed
 * order: name check, size check, download into a new private folder, content-type check on the
 * received bytes, then the opener. Errors travel as Result values, except that a search puts its
 * listing errors into its last batch.
 */
#include "object_tools/object_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "aws/bucket_checks.hpp"
#include "aws/client_cache.hpp"
#include "aws/errors.hpp"
#include "aws/keys.hpp"
#include "aws/objects.hpp"
#include "lib/app_handle.hpp"
#include "profiles/validation.hpp"
#include "storage/repository.hpp"
#include "transfers/paths.hpp"

namespace orvane {

namespace {

using ojson = nlohmann::ordered_json;

// This is also the rhythm of a search: one batch is posted and the token is checked once per page,
// so 2500 keys arrive as 1000, 1000 and 500.
constexpr int kPageSize = 1000;
constexpr std::string_view kCancelled = "The operation was cancelled.";
// One text for three refusals in open_object: the name, a name without a usable local form, and
// the content type.
constexpr std::string_view kOpenRefused =
    "For safety, Orvane does not open executable or script files directly. Download it instead.";
constexpr std::string_view kTemporaryWarning =
    "This connection uses temporary credentials. The URL stops working when those credentials expire, even if "
    "that is earlier than the chosen expiry.";

// Extensions of programs, scripts, installers and launchers, lower case.
// The first block is the classic list; the second names what Linux desktops
// run or install when such a file is opened.
constexpr std::array<std::string_view, 60> BLOCKED_OPEN_EXTENSIONS = {
    "app",  "applescript", "bat", "bin",      "cmd",      "com",    "command", "cpl",    "csh",  "dll",
    "dmg",  "elf",         "exe", "gadget",   "hta",      "inf",    "ins",     "isp",    "jar",  "js",
    "jse",  "ksh",         "lnk", "msc",      "msi",      "msp",    "pif",     "pkg",    "ps1",  "ps2",
    "psc1", "reg",         "run", "scf",      "scpt",     "scr",    "sh",      "shb",    "so",   "terminal",
    "url",  "vb",          "vbe", "vbs",      "workflow", "ws",     "wsc",     "wsf",    "wsh",  "zsh",
    "py",   "pl",          "rb",  "php",      "desktop",  "appimage", "deb",   "rpm",    "dylib", "xpi"};
// The array size must equal the number of entries. A larger one would leave empty strings at the
// end, and these would match the empty extension of a name that ends in a dot.
constexpr std::array<std::string_view, 14> LINUX_OPEN_EXTENSIONS = {
    "bash", "fish", "pyw",  "pyz",        "jnlp",  "flatpak", "flatpakref",
    "flatpakrepo", "snap", "x86_64", "aarch64", "mjs", "cjs", "lua"};

// Content types whose default application runs or installs what it is given.
// Every subtype of application/x-executable (shell, Python, Perl, Ruby, Lua
// scripts, AppImages) is refused as well.
constexpr std::array<std::string_view, 22> RUNNABLE_CONTENT_TYPES = {
    "application/x-executable",     "application/x-sharedlib",      "application/x-pie-executable",
    "application/x-desktop",        "application/x-ms-dos-executable", "application/x-msdownload",
    "application/x-msi",            "application/x-ms-shortcut",    "application/x-java-jnlp-file",
    "application/x-java-archive",   "application/vnd.flatpak",      "application/vnd.flatpak.ref",
    "application/vnd.flatpak.repo", "application/vnd.snap",         "application/vnd.debian.binary-package",
    "application/x-rpm",            "application/x-csh",            "application/javascript",
    "text/javascript",              "application/x-php",            "text/x-python3",
    "application/x-shellscript"};

AppError cancelled_error() { return AppError::make(ErrorCode::Cancelled, kCancelled); }

// Raised by Pager::next; a search reports it in its final batch, a summary returns it in place of
// its counts.
AppError repeated_token_error() {
  return AppError::make(ErrorCode::Service,
                        "The storage service repeated a listing position, so the listing was stopped.");
}

// One page of a listing without delimiter; `seen` holds every token used so
// far, so that a service handing one back a second time ends the listing.
struct Pager {
  // The client and the bucket are held by reference, so both must outlive the pager; the prefix is
  // its own copy.
  const sdk::S3Client& client;
  const std::string& bucket;
  std::string prefix;
  // Empty for the first request, afterwards the position the next page starts from.
  std::optional<std::string> token;
  // A set instead of just the last token, so that a longer cycle such as A, B, A is caught too.
  std::set<std::string> seen;
  // Callers test this after using a page, because the last page carries contents as well.
  bool finished = false;

  // Requests the page at `token` and moves the position on before handing the page out. On an
  // error the position stays where it was.
  Result<sdk::ListObjectsV2Result> next(const rt::CancellationToken& cancel) {
    sdk::ListObjectsV2Request request;
    request.bucket = bucket;
    request.prefix = prefix;
    request.continuation_token = token;
    request.max_keys = kPageSize;
    auto page = client.list_objects_v2(request, cancel);
    if (!page) return fail(aws::app_error_from_sdk(page.error()));
    // Both parts are needed to go on: a page marked as truncated but without a token leaves
    // nothing to continue from and counts as the last one.
    if (page->is_truncated && page->next_continuation_token) {
      // The page that carries a repeated token is dropped with its contents. If page 1 returns T
      // and page 2, asked for with T, returns T again, the insert fails and the caller sees only
      // page 1.
      if (!seen.insert(*page->next_continuation_token).second) return fail(repeated_token_error());
      token = page->next_continuation_token;
    } else {
      finished = true;
    }
    // The token was copied above, so the contents can be moved out without losing the position.
    return std::move(*page);
  }
};

// Builds progress batches and the final one in the same shape, so a receiver tells them apart by
// `done` alone.
ojson search_batch(const std::string& search_id, ojson matches, std::uint64_t scanned, bool done,
                   bool limit_reached, const std::optional<AppError>& error) {
  // The ordered type keeps the keys in the order they are inserted here, and the tests compare the
  // dumped text.
  ojson out = ojson::object();
  out["searchId"] = search_id;
  out["matches"] = std::move(matches);
  out["scanned"] = scanned;
  out["done"] = done;
  out["limitReached"] = limit_reached;
  // A default-constructed value is JSON null, so the field is present even when there is no error.
  out["error"] = error ? app_error_to_ordered_json(*error) : ojson();
  return out;
}

// Changes only the bytes A to Z and leaves the bytes of multi-byte UTF-8 characters alone,
// whatever the locale. That is enough for the extension tables, which are plain ASCII.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// --- Key search ---------------------------------------------------------------

void run_search(const sdk::S3Client& client, const std::string& bucket, const std::string& prefix,
                std::string_view query, const std::string& search_id, const rt::CancellationToken& token,
                const SearchPost& post) {
  // Lowered once here, while each key is lowered in the loop with the same function; both sides
  // must use the same mapping to compare equal.
  const std::string needle = unicode_lowercase(query);
  std::uint64_t scanned = 0;
  // Counts matches over all pages, while `scanned` counts every listed key whether it matched or
  // not.
  std::size_t total = 0;
  bool limit_reached = false;
  std::optional<AppError> error;
  Pager pager{client, bucket, prefix, std::nullopt, {}};
  while (true) {
    // A cancelled search leaves the loop without another request, yet still posts its final batch
    // below.
    if (token.is_cancelled()) break;
    auto page = pager.next(token);
    if (!page) {
      // Cancellation during a request is no failure: the final batch then has a null error, just
      // as when it is noticed between pages.
      if (page.error().code != ErrorCode::Cancelled) error = page.error();
      break;
    }
    ojson matches = ojson::array();
    // The whole page is counted up front, even if the loop below stops partway through it at the
    // match limit.
    scanned += page->contents.size();
    for (const auto& summary : page->contents) {
      if (total >= SEARCH_MATCH_LIMIT) break;
      // Only the part below the prefix is matched; a key outside the prefix
      // (which a sound service never lists) has no such part.
      if (!summary.key.starts_with(prefix) || summary.key.size() == prefix.size()) continue;
      std::string rest = unicode_lowercase(std::string_view(summary.key).substr(prefix.size()));
      if (rest.find(needle) == std::string::npos) continue;
      matches.push_back(aws::object_entry_to_json(aws::to_object_entry(summary)));
      ++total;
    }
    limit_reached = total >= SEARCH_MATCH_LIMIT;
    // Runs on this thread, so the next page is not requested until the receiver returns. A page
    // without matches is posted too, as progress.
    post(search_batch(search_id, std::move(matches), scanned, false, limit_reached, std::nullopt));
    if (limit_reached || pager.finished) break;
  }
  // Every way out of the loop leads here, so a receiver can wait for `done`. The matches are empty
  // because each page has already delivered its own.
  post(search_batch(search_id, ojson::array(), scanned, true, limit_reached, error));
}

Result<void> search_objects(ClientCache& clients, rt::TokenRegistry& searches, const Uuid& profile_id,
                            const std::string& bucket, const std::string& prefix, const std::string& query,
                            const std::string& search_id, const SearchPost& post) {
  std::string_view trimmed = trim_unicode(query);
  // Checked before anything is registered, so a blank query does not cancel a search that is still
  // running.
  if (trimmed.empty()) return fail(AppError::make(ErrorCode::InvalidInput, "Enter something to search for."));
  auto client = TRY(clients.client_for_bucket(profile_id, bucket));

  // Registered only once the client is known: a failed lookup leaves earlier searches running.
  rt::CancellationToken token = searches.replace_all(search_id);
  run_search(client.client, bucket, prefix, trimmed, search_id, token, post);
  // The token goes along with the id so that only the entry made above is removed, not that of a
  // newer search with the same id.
  searches.remove_own(search_id, token);
  // Success means that the search ran and posted its final batch; a listing error is found only
  // there.
  return {};
}

// --- Prefix summaries -----------------------------------------------------------

Result<ojson> summarize_prefixes(ClientCache& clients, rt::TokenRegistry& scans, const Uuid& profile_id,
                                 const std::string& bucket, const std::vector<std::string>& prefixes,
                                 const std::string& scan_id) {
  auto client = TRY(clients.client_for_bucket(profile_id, bucket));
  rt::CancellationToken token = scans.replace(scan_id);
  // The lambda is called on the spot. An early return or TRY inside it leaves only the lambda, so
  // the scan is still taken out of the registry afterwards.
  auto counted = [&]() -> Result<ojson> {
    ojson out = ojson::array();
    for (const auto& requested : prefixes) {
      std::string prefix = requested;
      // Without the slash "photos" would also count "photos-old/c.jpg". An empty prefix stays
      // empty and covers the whole bucket.
      if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
      std::uint64_t objects = 0, bytes = 0;
      bool truncated = false;
      // A new pager for each prefix: a position and the set of seen tokens belong to one listing
      // only.
      Pager pager{client.client, bucket, prefix, std::nullopt, {}};
      while (true) {
        if (token.is_cancelled()) return fail(cancelled_error());
        auto page = TRY(pager.next(token));
        for (const auto& summary : page.contents) {
          ++objects;
          bytes += aws::to_object_entry(summary).size;
        }
        // Tested after a whole page, so the count is not cut to the cap. With full pages of 1000
        // the hundredth page reaches 100000 and ends this prefix; the next prefix starts again
        // from zero.
        if (objects >= SCAN_OBJECT_CAP) {
          truncated = true;
          break;
        }
        if (pager.finished) break;
      }
      ojson summary = ojson::object();
      // The prefix as it was listed, with its slash, not as the caller wrote it.
      summary["prefix"] = prefix;
      summary["objects"] = objects;
      summary["bytes"] = bytes;
      summary["truncated"] = truncated;
      out.push_back(std::move(summary));
    }
    return out;
  }();
  scans.remove_own(scan_id, token);
  // A cancel that hits a running request comes back through the SDK's error. It is replaced so
  // that the caller gets the same message as for a cancel between pages.
  if (!counted && counted.error().code == ErrorCode::Cancelled) return fail(cancelled_error());
  return counted;
}

// --- Opening objects ---------------------------------------------------------------

bool open_name_allowed(std::string_view key) {
  std::string name = ascii_lower(aws::key_name(key));
  // Only the last extension counts: "archive.tar.gz" is judged by "gz", "backup.tar.sh" by "sh".
  // For ".bashrc" the leading dot is the one found, which makes "bashrc" the extension.
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  // A view into `name`, which must therefore stay alive and unchanged until both tables have been
  // searched.
  std::string_view extension = std::string_view(name).substr(dot + 1);
  // Generic because the two tables differ in size and so in type.
  auto blocked = [&](const auto& table) { return std::ranges::find(table, extension) != table.end(); };
  return !blocked(BLOCKED_OPEN_EXTENSIONS) && !blocked(LINUX_OPEN_EXTENSIONS);
}

// Asks GIO for "is a" instead of comparing text, so a type registered as a subtype of a listed one
// is caught as well.
bool content_type_can_run_code(const std::string& content_type) {
  if (g_content_type_is_a(content_type.c_str(), "application/x-executable")) return true;
  for (std::string_view runnable : RUNNABLE_CONTENT_TYPES) {
    // The copy supplies the terminating zero that the C function needs and a string_view does not
    // promise.
    if (g_content_type_is_a(content_type.c_str(), std::string(runnable).c_str())) return true;
  }
  return false;
}

// Lets GIO weigh the name and the first bytes together. The `uncertain` answer is not used: the
// best guess counts either way.
std::string guess_content_type(const std::string& file_name, std::string_view head) {
  gboolean uncertain = FALSE;
  gchar* guessed = g_content_type_guess(file_name.c_str(), reinterpret_cast<const guchar*>(head.data()),
                                        head.size(), &uncertain);
  std::string out = guessed ? guessed : "application/octet-stream";
  // The returned text belongs to the caller and is copied before it is freed; g_free accepts null.
  g_free(guessed);
  return out;
}

namespace {

// A private folder (0700), created when missing; an existing one is
// tightened.
Result<void> make_private_dir(const std::filesystem::path& path) {
  // Creating first and looking only on EEXIST leaves no gap between a test for existence and the
  // creation.
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    if (err != EEXIST) return fail(app_error_from_errno(err));
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this path fails the directory test
    // below, even if it points to a folder.
    if (::lstat(path.c_str(), &st) != 0) return fail(app_error_from_errno(errno));
    if (!S_ISDIR(st.st_mode)) return fail(app_error_from_errno(ENOTDIR));
    // The mask picks the group and other bits: 0755 gives 055 and is tightened, 0700 gives 0 and
    // is left alone.
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return fail(app_error_from_errno(errno));
  }
  return {};
}

// Owns one descriptor. The order is create, any number of write_all calls, then finish; without
// finish the destructor closes the file unsynced and leaves it on disk.
class OutputFile {
 public:
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<void> create(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a symbolic link as the last path component, O_CLOEXEC keeps the
    // descriptor out of programs started later, and 0600 gives no execute bit.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail(app_error_from_errno(errno));
    return {};
  }
  // Writes all of `data`; false with errno kept on failure.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      // write may take fewer bytes than offered, so the rest is offered again until nothing is
      // left.
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved at once, because later calls may change errno before write_error is asked.
        error_ = errno;
        return false;
      }
      // Treated as a failure, since retrying a write that takes nothing could loop forever.
      if (n == 0) {
        error_ = EIO;
        zero_write_ = true;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  Result<void> finish() {
    if (::fsync(fd_) != 0) return fail(app_error_from_errno(errno));
    int fd = fd_;
    // Cleared before close, so the destructor does not close the same number again even when close
    // reports an error.
    fd_ = -1;
    if (::close(fd) != 0) return fail(app_error_from_errno(errno));
    return {};
  }
  // Meaningful only after write_all has returned false.
  AppError write_error() const {
    if (zero_write_) return app_error_from_io(std::make_error_code(std::errc::io_error), "failed to write whole buffer");
    return app_error_from_errno(error_);
  }

 private:
  int fd_ = -1;
  int error_ = 0;
  bool zero_write_ = false;
};

}  // namespace

Result<void> open_object(ClientCache& clients, const std::filesystem::path& local_data_dir, Opener& opener,
                         const Uuid& profile_id, const std::string& bucket, const std::string& key) {
  // Comes first because it needs neither profile nor network; a refused name causes no request.
  if (!open_name_allowed(key)) return fail(AppError::make(ErrorCode::Unsupported, kOpenRefused));
  auto client = TRY(clients.client_for_bucket(profile_id, bucket));
  auto details = TRY(aws::fetch_object_details(client.client, bucket, key));
  if (details.size > OPEN_MAX_BYTES) {
    return fail(AppError::make(ErrorCode::InvalidInput,
                               "The object is too large to open directly. Download it instead."));
  }
  std::string name = aws::key_name(key);
  auto file_name = safe_file_name(name);
  if (!file_name) return fail(AppError::make(ErrorCode::Unsupported, kOpenRefused));

  auto opened = local_data_dir / "opened";
  // A random folder for each call, so opening the same object twice never overwrites a copy that
  // an application still has open.
  auto folder = opened / Uuid::new_v4().to_simple_string();
  std::error_code ec;
  std::filesystem::create_directories(local_data_dir, ec);
  if (ec) return fail(app_error_from_io(ec));
  // Parent before child: mkdir makes one level at a time.
  TRY_VOID(make_private_dir(opened));
  TRY_VOID(make_private_dir(folder));
  auto path = folder / *file_name;

  OutputFile file;
  std::string head;  // the first bytes, for the content-type guess
  std::uint64_t received = 0;
  bool body_started = false;
  bool write_failed = false;
  bool too_large = false;
  bool file_ready = false;
  // A callback can only answer true or false, so the reasons for stopping are kept in these locals
  // and read after the request.
  std::optional<AppError> create_error;

  sdk::GetObjectRequest request;
  request.bucket = bucket;
  request.key = key;
  sdk::CallbackSink sink;
  sink.on_headers = [&](int, const sdk::HttpHeaders&) {
    body_started = true;
    // Guards against a second call: create would truncate the file and lose the first descriptor.
    if (!file_ready) {
      auto created = file.create(path);
      if (!created) {
        create_error = created.error();
        return false;
      }
      file_ready = true;
    }
    return true;
  };
  sink.on_data = [&](std::string_view chunk) {
    // Counted before writing, so the chunk that crosses the limit never reaches the disk.
    received += chunk.size();
    // The size was checked on HEAD; an object replaced by a larger one in
    // between must not fill the disk.
    if (received > OPEN_MAX_BYTES) {
      too_large = true;
      return false;
    }
    // Collects across chunks: after 3000 bytes, a second chunk of 3000 adds only 1096.
    if (head.size() < 4096) head.append(chunk.substr(0, 4096 - head.size()));
    if (!file.write_all(chunk)) {
      write_failed = true;
      return false;
    }
    return true;
  };
  request.sink = std::move(sink);
  // The callbacks refer to locals of this function, which live until this call returns. The fresh
  // token is shared with nobody, so nothing cancels the download.
  auto got = client.client.get_object(request, rt::CancellationToken());
  // The callbacks' own reasons are looked at before `got`, because they say why the transfer was
  // stopped.
  if (create_error) return fail(*create_error);
  if (write_failed) return fail(file.write_error());
  if (too_large) {
    return fail(AppError::make(ErrorCode::InvalidInput,
                               "The object is too large to open directly. Download it instead."));
  }
  if (!got) {
    const auto& error = got.error();
    // Only a connection failure or timeout after the headers counts as interrupted, and is marked
    // retryable. The same failure before them takes the general mapping below.
    bool stream_broke = body_started && (error.kind == sdk::S3ErrorKind::Dispatch ||
                                         error.kind == sdk::S3ErrorKind::Timeout) && !error.is_cancelled();
    if (stream_broke) {
      return fail(AppError::full(ErrorCode::Network, "The download was interrupted.", error.describe(), true));
    }
    return fail(aws::app_error_from_sdk(error));
  }
  if (!file_ready) TRY_VOID(file.create(path));  // an empty body reached no callback
  // Synced and closed before the opener runs, so the application finds a complete file.
  TRY_VOID(file.finish());

  // The opener picks the application by content type, which it guesses from
  // the name and the bytes: a harmless name can still carry a script.
  if (content_type_can_run_code(guess_content_type(*file_name, head))) {
    // The error code is ignored on purpose: the refusal is returned even if the folder cannot be
    // removed.
    std::filesystem::remove_all(folder, ec);
    return fail(AppError::make(ErrorCode::Unsupported, kOpenRefused));
  }
  std::string failure;
  if (!opener.open_path(path, &failure)) {
    return fail(AppError::with_message(ErrorCode::Internal, fmt::format("Could not open the file: {}", failure)));
  }
  return {};
}

// --- Presigned URLs -------------------------------------------------------------------

Result<ojson> presign_url(ClientCache& clients, const Uuid& profile_id, const std::string& bucket, const std::string& key,
                          const std::string& method, std::uint64_t expires_secs,
                          const std::optional<std::string>& content_type) {
  auto client = TRY(clients.client_for_bucket(profile_id, bucket));
  TRY_VOID(aws::check_bucket_argument(bucket));
  TRY_VOID(aws::validate_object_key(key));
  // Both bounds are included: 1 and 604800 pass, 0 and 604801 get the same message.
  if (expires_secs < 1 || expires_secs > PRESIGN_MAX_SECS) {
    return fail(AppError::make(ErrorCode::InvalidInput, "Presigned URLs can be valid for at most 7 days."));
  }
  sdk::PresignRequest request;
  request.bucket = bucket;
  request.key = key;
  request.expires = std::chrono::seconds(expires_secs);
  request.time = std::chrono::system_clock::now();
  bool put = method == "put";
  // The type becomes a signed header of the upload, so whoever uses the URL must send the same
  // one. It is ignored for GET, and an empty text counts as none.
  if (put && content_type && !content_type->empty()) request.content_type = content_type;
  auto url = put ? client.client.presign_put_object(request, rt::CancellationToken())
                 : client.client.presign_get_object(request, rt::CancellationToken());
  if (!url) return fail(aws::app_error_from_sdk(url.error()));
  Timestamp expires_at = now_utc() + std::chrono::seconds(expires_secs);

  const auto& auth = client.profile->auth;
  // These two kinds do not expire by themselves; for the other kinds the warning is given whatever
  // the URL contains.
  bool long_term = std::holds_alternative<auth::Static>(auth) || std::holds_alternative<auth::Environment>(auth);
  // Keys from the environment can be temporary too; the URL then carries
  // their session token and ends with them.
  bool session = url->find("X-Amz-Security-Token=") != std::string::npos;
  ojson out = ojson::object();
  out["url"] = *url;
  out["method"] = put ? "PUT" : "GET";
  out["expiresAt"] = format_json_time(expires_at);
  out["warning"] = (!long_term || session) ? ojson(std::string(kTemporaryWarning)) : ojson();
  return out;
}

// --- Metadata update -----------------------------------------------------------------

std::uint64_t metadata_copy_part_size(std::uint32_t part_size_mib) {
  // Widened before the multiplication: in 32 bits, 4096 MiB would wrap to 0. A setting of 16 gives
  // the floor of 67108864, one of 100 gives 104857600.
  return std::max<std::uint64_t>(std::uint64_t{part_size_mib} * 1048576ULL, 67108864ULL);
}

Result<ojson> update_object_metadata(ClientCache& clients, std::uint32_t part_size_mib, const Uuid& profile_id,
                                     const std::string& bucket, const std::string& key,
                                     const aws::MetadataUpdate& update) {
  auto client = TRY(clients.client_for_bucket(profile_id, bucket));
  std::uint64_t part_size = metadata_copy_part_size(part_size_mib);
  TRY_VOID(aws::validate_metadata_update(update));
  aws::CopyEndpoint endpoint{client.client, bucket, key};
  // Nothing cancels this copy: the page has no way to stop it halfway.
  aws::CopyRequest request{update, endpoint, endpoint, rt::CancellationToken(), part_size, 4, {}};
  TRY(aws::copy_object(request));
  // Read again after the copy, so the answer shows what the service now stores, including the new
  // modification time.
  auto details = TRY(aws::fetch_object_details(client.client, bucket, key));
  return aws::object_details_to_json(details);
}

}  // namespace orvane
