/*
 * Finds and installs newer releases over HTTPS with libcurl. Updater::create validates the
 * configuration, check turns the fetched manifest into an UpdateOffer holding a copy of that
 * configuration, and download_and_install works from the offer alone, so the Updater need not
 * outlive it. The package is stored and hashed in one write callback, and install_package runs
 * only once the signature matches that hash. A successful install records the new program path
 * under a mutex, where restart_program_path finds it.
 */
#include "platform/updater/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/updater/package_installer.hpp"
#include "platform/updater/semver.hpp"
#include "platform/updater/update_signature.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxManifestBytes = 1u << 20;
// 2ull << 30 is 2,147,483,648, one more than a signed 32-bit int can hold, hence the 64-bit
// literal. The error text in on_package_data spells out the limit and has to change with it.
constexpr std::uint64_t kMaxPackageBytes = 2ull << 30;

// Both create and download_and_install call this before they make a handle, since an offer can be
// installed without going through create in the same call chain. call_once makes concurrent first
// calls wait until the global setup is complete.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one easy handle for the length of a request. curl_easy_init can fail, so users test `curl`
// before setting options. It must not be copied: both copies would clean up the same handle.
struct CurlHandle {
  CURL* curl = curl_easy_init();
  ~CurlHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

// The settings every updater request shares: HTTPS only (redirects too),
// certificate and host checks on, the connect limit.
void apply_common(CURL* curl, const UpdaterConfig& config, const std::string& url, char* errbuf) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its timeouts, which matters because requests may run on
  // any thread of the program.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Turns HTTP statuses of 400 and above into a failed transfer, so a server's error page is not
  // parsed as a manifest or stored as a package.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // curl_easy_setopt is variadic and reads numeric options as long, so the chrono count needs the
  // cast, just as the constants need their L suffix.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(config.timeouts.connect.count()));
  // Unlike the string options, this buffer is not copied: libcurl writes into the caller's array
  // during the transfer, and curl_failure reads it afterwards.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  std::string agent = "Orvane/" + config.current_version + " updater";
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());  // copied by libcurl
  if (!config.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, config.ca_file.c_str());
}

std::string curl_failure(CURLcode code, const char* errbuf) {
  std::string text = curl_easy_strerror(code);
  if (errbuf[0] != '\0') text += std::string(" (") + errbuf + ")";
  return text;
}

std::expected<void, std::string> check_https_url(const std::string& url, std::string_view what) {
  CURLU* u = curl_url();
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && std::string_view(scheme) == "https" &&
            host[0] != '\0';
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (!ok) return std::unexpected(std::string(what) + " \"" + url + "\" is not an HTTPS URL");
  return {};
}

// The file name a package address ends in: the last segment of its path,
// decoded. The package's signature must name it.
std::expected<std::string, std::string> package_file_name(const std::string& url) {
  CURLU* u = curl_url();
  char* path = nullptr;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PATH, &path, CURLU_URLDECODE) == CURLUE_OK;
  // Copied before curl_free releases the buffer. Only the path part was requested, so a query
  // string such as "?x=1" does not end up in the file name.
  std::string text = ok && path ? path : "";
  curl_free(path);
  curl_url_cleanup(u);
  // For "/r/app.tar.gz" the last slash is at index 2, so the name starts at 3 and is "app.tar.gz".
  // A path that ends in a slash leaves an empty name, which is refused.
  std::string name = text.substr(text.rfind('/') == std::string::npos ? 0 : text.rfind('/') + 1);
  if (name.empty()) return std::unexpected("the update package address \"" + url + "\" names no file");
  return name;
}

std::mutex g_installed_mutex;
std::optional<fs::path> g_installed_program;  // guarded by g_installed_mutex

// A staging folder beside the installation folder, removed with everything
// in it (the downloaded package, the staged tree or the previous
// installation) when the attempt ends.
class StagingFolder {
 public:
  static std::expected<StagingFolder, std::string> create(const fs::path& install_dir) {
    // Appended: GCC 12 misreads a literal before a temporary string as an
    // overlapping copy (-Wrestrict).
    std::string prefix = std::string(".").append(install_dir.filename().string()).append(".update-");
    // Has to run before mkdtemp: the new folder carries the same prefix and would otherwise be
    // deleted as a leftover.
    remove_stale(install_dir.parent_path(), prefix);
    std::string pattern = (install_dir.parent_path() / (prefix + "XXXXXX"));
    // For /opt/orvane the pattern is "/opt/.orvane.update-XXXXXX". mkdtemp replaces the six X's in
    // place and creates the folder for this user only, so `pattern` holds the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected("could not create a staging folder beside " + install_dir.string() + ": " +
                             std::strerror(errno));
    }
    return StagingFolder(pattern);
  }
  // The source path is cleared explicitly because a moved-from path has no guaranteed value. An
  // empty path tells the destructor that it owns nothing, so the folder is removed once, by the
  // last holder.
  StagingFolder(StagingFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // Ignore: a leftover staging folder is harmless and hidden; the
    // installation's outcome does not depend on it.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}

  // Removes staging folders that an earlier attempt left when the process
  // ended mid-way. Only one installation runs at a time (the program is
  // single-instance and the commands hold the installing flag).
  static void remove_stale(const fs::path& parent, const std::string& prefix) {
    // `ec` belongs to the iteration and ends the loop, also when the parent cannot be opened. Each
    // entry gets its own code, so one folder that resists removal does not stop the rest.
    std::error_code ec;
    for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      if (it->path().filename().string().starts_with(prefix) && it->is_directory(entry_ec) &&
          !it->is_symlink(entry_ec)) {
        // Ignore: a folder that cannot be removed is only wasted space.
        fs::remove_all(it->path(), entry_ec);
      }
    }
  }

  fs::path path_;
};

// State shared with on_package_data through CURLOPT_WRITEDATA. The descriptor is not closed by a
// destructor; download_and_install does that. `local_error` keeps the precise reason when the
// callback aborts, because libcurl itself reports just a write error.
struct Download {
  int fd = -1;
  CURL* curl = nullptr;
  updater::PackageHasher hasher;
  std::uint64_t received = 0;
  const UpdateChunkCallback* on_chunk = nullptr;
  std::string local_error;
};

// Returning anything other than the delivered byte count makes libcurl abort the transfer, so 0
// signals failure here. The size is counted before writing, which keeps the chunk that crosses the
// limit off the disk.
std::size_t on_package_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& d = *static_cast<Download*>(user);
  std::size_t n = size * count;
  d.received += n;
  if (d.received > kMaxPackageBytes) {
    d.local_error = "the update package is larger than the 2 GiB limit";
    return 0;
  }
  std::size_t off = 0;
  // write may accept fewer bytes than asked: if 10,000 of 16,384 are taken, the next round writes
  // the remaining 6,384 from offset 10,000. An interrupted call is repeated.
  while (off < n) {
    ssize_t w = ::write(d.fd, data + off, n - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      d.local_error = std::string("could not store the downloaded package: ") + std::strerror(errno);
      return 0;
    }
    off += static_cast<std::size_t>(w);
  }
  // Hashed only after the whole chunk is stored, so the digest covers the same bytes in the same
  // order as the file.
  d.hasher.update(data, n);
  // Stays negative when the response announces no length, and the progress callback then receives
  // no total.
  curl_off_t length = -1;
  curl_easy_getinfo(d.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<std::uint64_t> total;
  if (length >= 0) total = static_cast<std::uint64_t>(length);
  if (*d.on_chunk) (*d.on_chunk)(n, total);
  return n;
}

struct ManifestBody {
  std::string text;
  bool too_large = false;
};

std::size_t on_manifest_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<ManifestBody*>(user);
  std::size_t n = size * count;
  // Checked before appending, so the text never exceeds the limit; exactly 1,048,576 bytes still
  // pass. The flag lets check tell this abort from a network failure.
  if (body.text.size() + n > kMaxManifestBytes) {
    body.too_large = true;
    return 0;
  }
  body.text.append(data, n);
  return n;
}

updater::InstallTarget install_target(const UpdaterConfig& config) {
  updater::InstallTarget target;
  std::optional<fs::path> program = running_program_path();
  target.install_dir = config.install_dir;
  if (target.install_dir.empty() && program) target.install_dir = program->parent_path();
  std::error_code ec;
  if (!target.install_dir.empty()) {
    // Resolves symbolic links so that the real folder is replaced and staging lands beside it:
    // /opt/current pointing to /opt/orvane-1 yields /opt/orvane-1. If resolution fails, the path
    // is kept as given.
    fs::path canonical = fs::canonical(target.install_dir, ec);
    if (!ec) target.install_dir = canonical;
  }
  target.executable_name = config.executable_name;
  if (target.executable_name.empty() && program) target.executable_name = program->filename().string();
  target.fault_for_testing = config.fault_for_testing;
  return target;
}

}  // namespace

std::optional<fs::path> running_program_path() {
  // Computed once and cached, even when the result is none, so later calls still give the path
  // from before a swap. Linux appends " (deleted)" to the link when the file is gone, and such a
  // path cannot be started.
  static const std::optional<fs::path> path = []() -> std::optional<fs::path> {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty() || p.string().ends_with(" (deleted)")) return std::nullopt;
    return p;
  }();
  return path;
}

std::optional<fs::path> installed_update_program() {
  std::lock_guard lock(g_installed_mutex);
  return g_installed_program;
}

fs::path restart_program_path() { return installed_update_program().value_or(fs::path("/proc/self/exe")); }

std::expected<Updater, std::string> Updater::create(UpdaterConfig config) {
  if (config.endpoint.empty()) return std::unexpected(std::string("no update endpoint is configured"));
  auto url_ok = check_https_url(config.endpoint, "the update endpoint");
  if (!url_ok) return std::unexpected(url_ok.error());
  if (config.pubkey_base64.empty()) return std::unexpected(std::string("no update public key is configured"));
  auto key = updater::parse_update_public_key(config.pubkey_base64);
  if (!key) return std::unexpected(key.error());
  if (!updater::parse_semver(config.current_version)) {
    return std::unexpected("the current version \"" + config.current_version + "\" is not a semantic version");
  }
  // Zero must be refused because libcurl reads it as "use the default" or "no limit" for these
  // options, which would silently remove the bound.
  if (config.timeouts.connect.count() < 1 || config.timeouts.manifest.count() < 1 ||
      config.timeouts.stall.count() < 1) {
    return std::unexpected(std::string("the updater's time limits must be at least one second"));
  }
  // Remember the program's own path now, before any installation can move it.
  (void)running_program_path();
  ensure_curl();
  return Updater(std::move(config));
}

std::expected<std::shared_ptr<UpdateOffer>, std::string> Updater::check() const {
  CurlHandle h;
  if (!h.curl) return std::unexpected(std::string("could not start an HTTPS request"));
  char errbuf[CURL_ERROR_SIZE] = {};
  ManifestBody body;
  apply_common(h.curl, config_, config_.endpoint, errbuf);
  curl_easy_setopt(h.curl, CURLOPT_TIMEOUT, static_cast<long>(config_.timeouts.manifest.count()));
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, on_manifest_data);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(h.curl);
  // Tested before the result code, since the aborted transfer also sets `rc` and would hide the
  // real cause behind a generic write error.
  if (body.too_large) return std::unexpected(std::string("the update manifest is larger than 1 MiB"));
  if (rc != CURLE_OK) return std::unexpected("could not fetch the update manifest: " + curl_failure(rc, errbuf));

  auto manifest = updater::parse_update_manifest(body.text);
  if (!manifest) return std::unexpected(manifest.error());
  auto offered = updater::parse_semver(manifest->version);
  auto current = updater::parse_semver(config_.current_version);
  // Only a strictly greater version counts, so an equal or older one in the feed gives a null
  // offer, not an error.
  if (updater::compare_semver(*offered, *current) != std::strong_ordering::greater) {
    return std::shared_ptr<UpdateOffer>();
  }
  auto package = manifest->platforms.find(std::string(updater::current_platform_key()));
  if (package == manifest->platforms.end()) return std::shared_ptr<UpdateOffer>();
  auto url_ok = check_https_url(package->second.url, "the update package address");
  if (!url_ok) return std::unexpected(url_ok.error());

  auto offer = std::make_shared<UpdateOffer>();
  offer->version = manifest->version;
  offer->current_version = config_.current_version;
  offer->notes = manifest->notes;
  offer->date = manifest->pub_date;
  offer->package_url = package->second.url;
  offer->signature = package->second.signature;
  offer->config = config_;
  return offer;
}

std::expected<void, std::string> download_and_install(const UpdateOffer& offer, const UpdateChunkCallback& on_chunk,
                                                      const UpdateDownloadedCallback& on_downloaded) {
  ensure_curl();
  auto key = updater::parse_update_public_key(offer.config.pubkey_base64);
  if (!key) return std::unexpected(key.error());
  updater::InstallTarget target = install_target(offer.config);
  if (target.install_dir.empty() || target.executable_name.empty()) {
    return std::unexpected(std::string("the program's installation folder could not be determined"));
  }
  // Runs before any network traffic, so an installation that cannot be replaced fails without a
  // download.
  auto installable = updater::check_installable(target);
  if (!installable) return std::unexpected(installable.error());
  auto file_name = package_file_name(offer.package_url);
  if (!file_name) return std::unexpected(file_name.error());

  // From here on, each return removes the folder and the package in it through the destructor.
  auto staging = StagingFolder::create(target.install_dir);
  if (!staging) return std::unexpected(staging.error());
  fs::path archive = staging->path() / "package.tar.gz";

  Download d;
  // O_EXCL insists on creating the file, O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile, and 0600 limits access to this user.
  d.fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (d.fd < 0) return std::unexpected(std::string("could not store the downloaded package: ") + std::strerror(errno));
  CurlHandle h;
  if (!h.curl) {
    ::close(d.fd);
    return std::unexpected(std::string("could not start an HTTPS request"));
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  d.curl = h.curl;
  d.on_chunk = &on_chunk;
  apply_common(h.curl, offer.config, offer.package_url, errbuf);
  // No overall limit: a download that keeps moving may take as long as it
  // needs; one that delivers nothing for the stall time is given up.
  curl_easy_setopt(h.curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h.curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(offer.config.timeouts.stall.count()));
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, on_package_data);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &d);
  CURLcode rc = curl_easy_perform(h.curl);
  // Closed before either result is examined, so the descriptor is released on both paths. The
  // close result counts too, because a delayed write error may surface only here.
  int close_rc = ::close(d.fd);
  if (rc != CURLE_OK) {
    if (!d.local_error.empty()) return std::unexpected(d.local_error);
    return std::unexpected("could not download the update package: " + curl_failure(rc, errbuf));
  }
  if (close_rc != 0) {
    return std::unexpected(std::string("could not store the downloaded package: ") + std::strerror(errno));
  }
  if (on_downloaded) on_downloaded();

  auto verified =
      updater::verify_update_signature(*key, offer.signature, d.hasher.finish(), offer.version, *file_name);
  if (!verified) return std::unexpected(verified.error());

  auto installed = updater::install_package(target, staging->path(), archive);
  if (!installed) return std::unexpected("the update could not be installed: " + installed.error());
  {
    std::lock_guard lock(g_installed_mutex);
    g_installed_program = target.install_dir / target.executable_name;
  }
  return {};
}

}  // namespace orvane
