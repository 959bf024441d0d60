/*
 * Implements an S3 client. Operation methods fill an Op with method, bucket, key, query, headers
 * and body; Executor builds the URL, signs, sends and retries; the method then reads its result
 * from the headers or the XML body. The way the payload is hashed is settled before the retry
 * loop, while credentials, signing time and signature are made anew for each attempt. Operations
 * of one client share its Impl, including a clock offset learnt from an answer about skewed time.
 * Presigning uses the same URL builder but sends no S3 request.
 */
#include "sdk/s3_client.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <random>

#include "lib/ascii.hpp"
#include "lib/result.hpp"
#include "sdk/credentials_time.hpp"
#include "sdk/s3_xml.hpp"
#include "sdk/sigv4.hpp"

namespace orvane::sdk {

std::string checksum_base64_of_state(std::uint32_t crc);
std::string checksum_base64_of_state64(std::uint64_t crc);

std::string_view checksum_algorithm_name(ChecksumAlgorithm a) {
  switch (a) {
    case ChecksumAlgorithm::Crc32: return "CRC32";
    case ChecksumAlgorithm::Crc32c: return "CRC32C";
    case ChecksumAlgorithm::Sha256: return "SHA256";
    case ChecksumAlgorithm::Crc64Nvme: return "CRC64NVME";
  }
  // Reached only with a value outside the enumeration; the switch has a case for each algorithm
  // that this code uses.
  return "CRC32";
}

// Compares against the names given by checksum_algorithm_name without regard to case, so "crc32c"
// and "CRC32C" both match. An unknown name gives nullopt and leaves the error to the caller.
std::optional<ChecksumAlgorithm> checksum_algorithm_from_name(std::string_view name) {
  for (auto a : {ChecksumAlgorithm::Crc32, ChecksumAlgorithm::Crc32c, ChecksumAlgorithm::Sha256,
                 ChecksumAlgorithm::Crc64Nvme}) {
    if (ascii_iequals(name, checksum_algorithm_name(a))) return a;
  }
  return std::nullopt;
}

namespace {
// Extra wait for an answer, in milliseconds per MiB the server has to process. It is atomic
// because a test may change it while other threads compute limits; no other data depends on it, so
// relaxed order is enough.
std::atomic<std::int64_t> answer_wait_per_mib_ms{250};
}  // namespace

// Returns the value that was in force before, so that a test can put it back.
std::chrono::milliseconds set_answer_wait_per_mib_for_testing(std::chrono::milliseconds per_mib) {
  return std::chrono::milliseconds(answer_wait_per_mib_ms.exchange(per_mib.count(), std::memory_order_relaxed));
}

// Extends the first-byte wait by the work asked of the server. A base of 30 s with 1 GiB and one
// part gives 30000 + 1024 * 250 + 100 = 286100 ms at the default rate.
std::chrono::milliseconds answer_wait_limit(std::chrono::milliseconds base, std::uint64_t bytes,
                                            std::uint64_t parts) {
  using namespace std::chrono_literals;
  constexpr std::chrono::milliseconds kPerPart = 100ms;
  constexpr std::chrono::milliseconds kMost = 6h;
  // A base of zero or less is handed back as it is, so the size cannot turn such a setting into a
  // real limit.
  if (base.count() <= 0) return base;
  // In milliseconds as a double: no product can overflow, and the result is
  // capped before it is turned back into an integer.
  const double per_mib = static_cast<double>(answer_wait_per_mib_ms.load(std::memory_order_relaxed));
  const double ms = static_cast<double>(base.count()) + static_cast<double>(bytes) / 1048576.0 * per_mib +
                    static_cast<double>(parts) * static_cast<double>(kPerPart.count());
  // The cap applies to the extension and not to the base: a configured base above six hours is
  // kept.
  if (ms >= static_cast<double>(kMost.count())) return std::max(base, std::chrono::milliseconds(kMost));
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// Doubles the first backoff with each retry up to max_backoff. With an initial 100 ms, retries 1,
// 2 and 3 give 100, 200 and 400 ms. The shift is clamped to 30, so a large retry number cannot
// shift past the width of the type.
std::chrono::milliseconds backoff_ceiling(const RetryOptions& r, int retry) {
  double cap = static_cast<double>(r.initial_backoff.count()) * static_cast<double>(1ULL << std::clamp(retry - 1, 0, 30));
  cap = std::min(cap, static_cast<double>(r.max_backoff.count()));
  return std::chrono::milliseconds(static_cast<long long>(std::max(0.0, cap)));
}

// ---------------------------------------------------------------------------
// Names and addresses

namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alnum(char c) { return is_lower_alnum(c) || (c >= 'A' && c <= 'Z'); }

bool looks_like_ipv4(std::string_view s) {
  int dots = 0;
  for (char c : s) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

S3Error construction_error(std::string message) {
  S3Error e;
  e.kind = S3ErrorKind::Construction;
  e.message = std::move(message);
  return e;
}

}  // namespace

// The region becomes part of the host name and of the signature scope, so characters such as a
// slash, a dot or an at sign must not get in.
bool is_valid_region(std::string_view r) {
  if (r.empty() || r.size() > 64) return false;
  return std::all_of(r.begin(), r.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

// Looser than the rules for new buckets: upper case, underscores and up to 255 characters pass,
// and such names are then addressed in the path. The names . and .. are refused because they would
// act as dot segments there.
bool is_valid_bucket_name(std::string_view bucket) {
  if (bucket.empty() || bucket.size() > 255 || bucket == "." || bucket == "..") return false;
  return std::all_of(bucket.begin(), bucket.end(),
                     [](char c) { return is_alnum(c) || c == '.' || c == '-' || c == '_'; });
}

// Tells whether the bucket can stand as a label in front of the host. A valid bucket that fails
// here is still reachable, since url_for then puts it in the path.
bool is_virtual_host_compatible(std::string_view b, bool https) {
  if (b.size() < 3 || b.size() > 63) return false;
  if (!is_lower_alnum(b.front()) || !is_lower_alnum(b.back())) return false;
  for (char c : b) {
    if (!is_lower_alnum(c) && c != '-' && c != '.') return false;
  }
  // An empty label, or one that begins or ends with a hyphen, is not a proper host name. The two
  // ends of the whole name were checked above.
  if (b.find("..") != std::string_view::npos || b.find(".-") != std::string_view::npos ||
      b.find("-.") != std::string_view::npos)
    return false;
  if (looks_like_ipv4(b)) return false;
  // A dotted name would not match the endpoint's wildcard certificate.
  if (https && b.find('.') != std::string_view::npos) return false;
  return true;
}

// Builds the value for the copy-source header. The key is encoded with the same flag as in
// url_for, and the bucket is put in as given.
std::string copy_source_value(std::string_view bucket, std::string_view key) {
  return std::string(bucket) + "/" + uri_encode(key, true);
}

// Joins the parts that are present into one line, for example: the service returned an error (HTTP
// 404) NoSuchKey: some text; first cause. A status of 0 means that no HTTP answer belongs to the
// error and is left out.
std::string S3Error::describe() const {
  std::string out = message;
  if (status) out += " (HTTP " + std::to_string(status) + ")";
  if (code) out += " " + *code;
  if (service_message) out += ": " + *service_message;
  for (const auto& c : causes) out += "; " + c;
  return out;
}

// ---------------------------------------------------------------------------
// The client

struct S3Client::Impl {
  S3ClientConfig config;
  CredentialsProviderPtr credentials;
  HttpClient http;
  std::optional<UrlParts> endpoint;  // custom endpoint
  std::string base_path;             // custom endpoint path without trailing '/'
  bool endpoint_forces_path = false;
  // Server clock minus ours, learnt from a RequestTimeTooSkewed answer;
  // added to the signing time of every later request.
  mutable std::atomic<long long> clock_offset_ms{0};

  Impl(S3ClientConfig c, CredentialsProviderPtr p, HttpClient h)
      : config(std::move(c)), credentials(std::move(p)), http(std::move(h)) {}
};

S3Result<S3Client> S3Client::create(S3ClientConfig config, CredentialsProviderPtr credentials) {
  if (!credentials) return std::unexpected(construction_error("no credentials provider"));
  if (!is_valid_region(config.region)) return std::unexpected(construction_error("invalid region \"" + config.region + "\""));
  // Must come before Impl takes its copy of the configuration below, as a later change to this
  // local would not reach it.
  if (config.retry.max_attempts < 1) config.retry.max_attempts = 1;
  // A client supplied by the caller is copied and used in place of one built from the HTTP
  // options.
  HttpClient http = config.http_client ? *config.http_client : HttpClient(config.http);
  auto impl = std::make_shared<Impl>(config, std::move(credentials), std::move(http));
  if (!config.endpoint_url.empty()) {
    // Read as the profile rule reads it, so what passed the rule is what
    // the client reaches.
    auto url = parse_endpoint_url(config.endpoint_url);
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->has_userinfo || url->has_query ||
        url->has_fragment)
      return std::unexpected(construction_error("invalid endpoint URL \"" + config.endpoint_url + "\""));
    auto parts = std::optional<UrlParts>(std::move(url->parts));
    if (parts->scheme == "http" && !config.allow_insecure_http)
      return std::unexpected(construction_error("plain HTTP endpoints are not allowed for this connection"));
    // The trailing slashes go because url_for adds its own: /store/ becomes /store, and an object
    // is then addressed as /store/bucket/key. A path of just / becomes empty.
    impl->base_path = parts->path;
    while (!impl->base_path.empty() && impl->base_path.back() == '/') impl->base_path.pop_back();
    const std::string& h = parts->host;
    // A bucket label cannot be put in front of an IP address, and a host that is localhost or has
    // no dot seldom has names below it. A colon marks an IPv6 address. Such endpoints get the
    // bucket in the path.
    impl->endpoint_forces_path = looks_like_ipv4(h) || h.find(':') != std::string::npos || h == "localhost" ||
                                 h.find('.') == std::string::npos;
    // The reference h points into parts, so it must not be used after this move.
    impl->endpoint = std::move(*parts);
  }
  return S3Client(std::move(impl));
}

const S3ClientConfig& S3Client::config() const { return impl_->config; }
const std::string& S3Client::region() const { return impl_->config.region; }
HttpClient S3Client::http_client() const { return impl_->http; }

namespace {

using Query = std::vector<std::pair<std::string, std::optional<std::string>>>;

// One request as an operation method describes it, before addressing and signing. Executor::run
// adds checksum and encoding headers to it, so an Op is built for a single run and not used again.
struct Op {
  const char* name = "";
  std::string method = "GET";
  std::string bucket;
  // Left unset for bucket requests. A key that is set but empty is refused by url_for.
  std::optional<std::string> key;
  // A pair without a value is written as a bare name, such as ?versioning, and one with an empty
  // value as name=.
  Query query;
  HttpHeaders headers;
  RequestBody body;
  ResponseSink sink;
  std::function<void(std::uint64_t, std::uint64_t)> progress;
  bool no_body = false;
  bool flexible_checksum = false;   // PutObject / UploadPart
  bool requires_checksum = false;   // DeleteObjects
  bool error_in_success = false;    // CopyObject, UploadPartCopy, CompleteMultipartUpload
  // Not sent again once the request may have reached the server (copies,
  // completion, CreateMultipartUpload): a lost answer is reported instead.
  bool replay_after_send = true;
  // A checksum of this algorithm is sent whatever the checksum mode (a part
  // of an upload created with it).
  std::optional<ChecksumAlgorithm> required_checksum;
  std::function<void(const HttpHeaders&, std::string_view)> on_body;
  // Called before each attempt, the first included, so that state gathered from an earlier
  // response can be reset.
  std::function<void()> before_attempt;
  // The limit on the wait for the answer's first byte, in place of the
  // client's (HttpRequest::first_byte_timeout).
  std::optional<std::chrono::milliseconds> first_byte_timeout;
  // Checks a 2xx response; a message means a failed (retryable) attempt.
  std::function<std::optional<std::string>(const HttpResponse&)> validate;
};

std::string checksum_header_name(ChecksumAlgorithm a) {
  switch (a) {
    case ChecksumAlgorithm::Crc32: return "x-amz-checksum-crc32";
    case ChecksumAlgorithm::Crc32c: return "x-amz-checksum-crc32c";
    case ChecksumAlgorithm::Sha256: return "x-amz-checksum-sha256";
    case ChecksumAlgorithm::Crc64Nvme: return "x-amz-checksum-crc64nvme";
  }
  return "x-amz-checksum-crc32";
}

// A running checksum of one algorithm, in S3's base64 form at the end.
class ChecksumState {
 public:
  // The CRC variants need no setup beyond their zero start values; SHA-256 needs a digest context.
  // The context is held by a unique_ptr, so a state can be moved but not copied.
  explicit ChecksumState(ChecksumAlgorithm a) : algo_(a) {
    if (a == ChecksumAlgorithm::Sha256) {
      sha_.reset(EVP_MD_CTX_new());
      EVP_DigestInit_ex(sha_.get(), EVP_sha256(), nullptr);
    }
  }
  ChecksumAlgorithm algorithm() const { return algo_; }
  void update(const void* p, std::size_t n) {
    switch (algo_) {
      case ChecksumAlgorithm::Crc32: crc32_ = crc32_update(crc32_, p, n); break;
      case ChecksumAlgorithm::Crc32c: crc32_ = crc32c_update(crc32_, p, n); break;
      case ChecksumAlgorithm::Crc64Nvme: crc64_ = crc64nvme_update(crc64_, p, n); break;
      case ChecksumAlgorithm::Sha256: EVP_DigestUpdate(sha_.get(), p, n); break;
    }
  }
  // For SHA-256 this finalises the context, so it is called once, after the last update. A new
  // pass needs a new ChecksumState.
  std::string base64();

 private:
  ChecksumAlgorithm algo_;
  std::uint32_t crc32_ = 0;
  std::uint64_t crc64_ = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha_{nullptr, EVP_MD_CTX_free};
};

// One pass over a body: the hex SHA-256 (when asked) and a checksum (when asked).
struct BodyDigest {
  std::string sha256_hex;
  std::string checksum_b64;
};

std::string base64_raw(const unsigned char* d, unsigned int n) {
  // EVP_EncodeBlock writes four characters for each three bytes begun, plus a null byte, hence the
  // extra one. For 32 bytes that is 4 * 11 + 1 = 45, cut back to 44 by the resize.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

S3Error transport_failure(const TransportError& t, int attempts);

std::string ChecksumState::base64() {
  switch (algo_) {
    case ChecksumAlgorithm::Crc32:
    case ChecksumAlgorithm::Crc32c: return checksum_base64_of_state(crc32_);
    case ChecksumAlgorithm::Crc64Nvme: return checksum_base64_of_state64(crc64_);
    case ChecksumAlgorithm::Sha256: {
      unsigned char d[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_DigestFinal_ex(sha_.get(), d, &len);
      return base64_raw(d, len);
    }
  }
  return {};
}

// The request body could not be read: reported like a failed send.
S3Error body_source_failure(std::string why) {
  return transport_failure(TransportError{TransportErrorKind::BodySource, 0, std::move(why)}, 0);
}

// Feeds one pass over the body to both digests, so a file is read once even when both are wanted.
// An Op without a body feeds nothing. The digest context is freed by hand, so each early return
// has to release it.
S3Result<BodyDigest> digest_body(const RequestBody& body, bool want_sha, std::optional<ChecksumAlgorithm> algo) {
  BodyDigest out;
  EVP_MD_CTX* sha = want_sha ? EVP_MD_CTX_new() : nullptr;
  if (sha) EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  std::optional<ChecksumState> sum;
  if (algo) sum.emplace(*algo);
  auto feed = [&](const char* p, std::size_t n) {
    if (sha) EVP_DigestUpdate(sha, p, n);
    if (sum) sum->update(p, n);
  };
  if (auto* m = std::get_if<MemoryBody>(&body)) {
    auto v = m->view();
    feed(v.data(), v.size());
  } else if (auto* f = std::get_if<FileRangeBody>(&body)) {
    int fd = ::open(f->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::string why = "cannot open " + f->path.string() + ": " + std::strerror(errno);
      if (sha) EVP_MD_CTX_free(sha);
      return std::unexpected(body_source_failure(std::move(why)));
    }
    // Sized to the body and left uninitialised: hashing 4 KiB never fills 256 KiB of zeros.
    const auto cap = static_cast<std::size_t>(std::min<std::uint64_t>(f->length, 1 << 18));
    // At least one byte is allocated, for a range of length 0. The read loop does not run then,
    // and the digests are those of empty input.
    std::unique_ptr<char[]> buf(new char[std::max<std::size_t>(cap, 1)]);
    std::uint64_t done = 0;
    while (done < f->length) {
      // pread may return less than asked for, so the loop counts what came and asks for the rest
      // at offset + done. It does not move a shared file position.
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, f->length - done));
      ssize_t n = ::pread(fd, buf.get(), want, static_cast<off_t>(f->offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Saved before close, which may change errno. A result of 0 means the end of the file came
        // before the promised length and has no errno of its own.
        int err = errno;
        ::close(fd);
        if (sha) EVP_MD_CTX_free(sha);
        return std::unexpected(body_source_failure(n == 0 ? "the file " + f->path.string() +
                                                                 " became shorter while it was being uploaded"
                                                           : "cannot read " + f->path.string() + ": " +
                                                                 std::strerror(err)));
      }
      feed(buf.get(), static_cast<std::size_t>(n));
      done += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
  }
  if (sha) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(sha, d, &len);
    EVP_MD_CTX_free(sha);
    out.sha256_hex = hex_encode(std::string_view(reinterpret_cast<char*>(d), len));
  }
  if (sum) out.checksum_b64 = sum->base64();
  return out;
}

// Codes that name throttling or a passing fault. This is tested besides the status, since such a
// code may come with a status that is not retried, or inside a 200 answer.
bool retryable_code(std::string_view code) {
  static constexpr std::string_view kCodes[] = {
      "SlowDown", "Throttling", "ThrottlingException", "RequestTimeout", "RequestTimeTooSkewed", "InternalError",
      "ServiceUnavailable", "RequestLimitExceeded", "TooManyRequestsException", "BandwidthLimitExceeded",
      "RequestThrottled", "RequestThrottledException", "ProvisionedThroughputExceededException",
      "PriorRequestNotComplete", "TransactionInProgressException", "EC2ThrottledException"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

bool retryable_status(int status) { return status == 429 || status == 500 || status == 502 || status == 503 || status == 504; }

// Picks a random wait between zero and the ceiling, so that clients that failed together do not
// return together. For retry 3 with an initial 100 ms that is anything from 0 to 400 ms. The
// generator is per thread, so no lock is needed.
std::chrono::milliseconds backoff_delay(const RetryOptions& r, int retry) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> dist(0.0, static_cast<double>(backoff_ceiling(r, retry).count()));
  return std::chrono::milliseconds(static_cast<long long>(dist(rng)));
}

// A Retry-After header: delay seconds or an HTTP date.
std::optional<std::chrono::milliseconds> retry_after(const HttpHeaders& h) {
  auto v = h.get("retry-after");
  if (!v || v->empty()) return std::nullopt;
  unsigned long long secs = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), secs);
  // The number must fill the whole value, otherwise the text is tried as a date. The seconds are
  // capped at 3600 before the multiplication, so a huge number cannot overflow.
  if (ec == std::errc() && end == v->data() + v->size()) {
    return std::chrono::milliseconds(std::min<unsigned long long>(secs, 3600) * 1000);
  }
  if (auto when = parse_http_date(*v)) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(*when - std::chrono::system_clock::now());
    // A date already past gives zero instead of a negative wait.
    return std::max(d, std::chrono::milliseconds(0));
  }
  return std::nullopt;
}

// Upper limit on how long a server can make one retry wait. An answer asking for 120 seconds is
// followed after 60, unless the client's own backoff is longer.
constexpr std::chrono::milliseconds kMaxRetryAfter{60000};

// Turns a failure below HTTP into an S3Error. A stall timeout becomes the Timeout kind and the
// rest Dispatch, cancellation included, so callers tell a cancellation by the stored transport
// error and not by the kind.
S3Error transport_failure(const TransportError& t, int attempts) {
  S3Error e;
  e.headers = t.headers;
  e.kind = t.kind == TransportErrorKind::StallTimeout ? S3ErrorKind::Timeout : S3ErrorKind::Dispatch;
  e.message = t.kind == TransportErrorKind::Cancelled ? "the request was cancelled"
              : e.kind == S3ErrorKind::Timeout       ? "the request timed out"
                                                      : "the request could not be sent";
  e.causes.push_back(std::string(transport_error_kind_name(t.kind)) + ": " + t.message);
  e.transport = t;
  e.attempts = attempts;
  return e;
}

// The service refused the request as sent to another region than the
// bucket's: a redirect (a HEAD's 301 has no body), or a signature scoped to
// the wrong region where the answer names the right one.
bool wrong_region_answer(const HttpResponse& r, const S3Error& e) {
  if (r.status == 301 || e.code == "PermanentRedirect") return true;
  if (e.code != "AuthorizationHeaderMalformed") return false;
  // The malformed-authorization code has other causes too. It counts as a region mismatch only if
  // the answer names a region, in a header or in the XML.
  return r.headers.contains("x-amz-bucket-region") || r.body.find("<Region>") != std::string::npos;
}

// Builds the error from an HTTP answer. The ids are taken from the headers first and replaced by
// those in the XML document if it has them; an answer without a body, as for HEAD, keeps the
// header values and has no code.
S3Error service_failure(const HttpResponse& r, int attempts) {
  S3Error e;
  e.kind = S3ErrorKind::Service;
  e.status = r.status;
  e.headers = r.headers;
  e.attempts = attempts;
  e.request_id = r.headers.get("x-amz-request-id");
  e.host_id = r.headers.get("x-amz-id-2");
  if (auto doc = parse_error_document(r.body)) {
    e.code = doc->code;
    e.service_message = doc->message;
    if (doc->request_id) e.request_id = doc->request_id;
    if (doc->host_id) e.host_id = doc->host_id;
  }
  e.message = "the service returned an error";
  return e;
}

}  // namespace

// Builds, signs and sends one operation with retries.
class Executor {
 public:
  // Holds a reference to the client's state, so an Executor must not outlive the client. The
  // operations make one for the length of a call.
  explicit Executor(const S3Client::Impl& impl) : impl_(impl) {}

  S3Result<std::string> url_for(std::string_view bucket, const std::optional<std::string>& key, const Query& query) const {
    const auto& c = impl_.config;
    std::string scheme, host, path_prefix;
    int port = 0;
    if (impl_.endpoint) {
      scheme = impl_.endpoint->scheme;
      host = impl_.endpoint->host;
      port = impl_.endpoint->port;
      path_prefix = impl_.base_path;
    } else {
      scheme = "https";
      // Regions whose name begins with cn- live under a domain of their own.
      host = "s3." + c.region + (c.region.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com");
    }
    std::string path = path_prefix;
    // An empty key would turn an object request into a bucket request
    // (DeleteObject into DeleteBucket, GetObject into a listing).
    if (key && key->empty()) return std::unexpected(construction_error("the object key is empty"));
    if (key && bucket.empty()) return std::unexpected(construction_error("the bucket name is empty"));
    if (!bucket.empty()) {
      if (!is_valid_bucket_name(bucket))
        return std::unexpected(construction_error("invalid bucket name \"" + std::string(bucket) + "\""));
      // All three conditions must hold: the configuration does not force path style, the endpoint
      // can carry a label in front, and the bucket name fits in a host name.
      bool virtual_host = !c.force_path_style && !impl_.endpoint_forces_path &&
                          is_virtual_host_compatible(bucket, scheme == "https");
      if (virtual_host) {
        host = std::string(bucket) + "." + host;
      } else {
        path += "/" + std::string(bucket);
      }
    }
    // Added even without a key, so a bucket request ends in a slash and a key never runs into the
    // bucket name.
    path += "/";
    if (key) path += uri_encode(*key, true);
    UrlParts u;
    u.scheme = scheme;
    u.host = host;
    u.port = port;
    std::string url = scheme + "://" + u.authority() + path;
    bool first = true;
    for (const auto& [k, v] : query) {
      url += first ? '?' : '&';
      first = false;
      url += uri_encode(k);
      if (v) {
        url += '=';
        url += uri_encode(*v);
      }
    }
    return url;
  }

  // Sends the operation until it succeeds, meets an error not worth repeating or uses up its
  // attempts. Work that is the same for all attempts is done first. On failure the error of the
  // last attempt is returned.
  S3Result<HttpResponse> run(Op& op, const rt::CancellationToken& cancel) const {
    const auto& c = impl_.config;
    auto url = url_for(op.bucket, op.key, op.query);
    if (!url) return std::unexpected(std::move(url).error());
    bool https = url->starts_with("https:");

    // Payload hash and checksums, computed once for all attempts.
    bool has_body = !std::holds_alternative<std::monostate>(op.body);
    bool is_file = std::holds_alternative<FileRangeBody>(op.body);
    // Memory bodies are hashed in any case. A file is signed over plain HTTP, where nothing else
    // protects its content, and over HTTPS only if the configuration asks for it.
    bool sign_payload = !is_file || !https || c.sign_payload_over_https;
    std::optional<ChecksumAlgorithm> algo = op.required_checksum;
    // An algorithm required by the operation wins over the configured one and applies in each
    // checksum mode.
    if (!algo && op.flexible_checksum && c.checksum_mode == ChecksumMode::WhenSupported) algo = c.checksum_algorithm;
    // Starts as the hash of an empty payload, which is right for requests without a body, and is
    // replaced below when there is one.
    std::string payload_hash(kEmptyPayloadHash);
    // A file body is read once, while it is sent: its checksum goes in a
    // trailer and, where the payload is signed, each chunk is signed.
    // (In-memory bodies are hashed up front; they are small.)
    const bool streaming = is_file && op.flexible_checksum && (sign_payload || algo);
    std::string decoded_length;
    if (streaming) {
      // A missing or short file fails here, before any request.
      const auto& f = std::get<FileRangeBody>(op.body);
      std::error_code ec;
      auto size = std::filesystem::file_size(f.path, ec);
      if (ec) return std::unexpected(body_source_failure("cannot open " + f.path.string() + ": " + ec.message()));
      // The offset is compared first, so that the unsigned subtraction cannot wrap. With offset 8
      // and length 4 the file needs at least 12 bytes.
      if (size < f.offset || size - f.offset < f.length)
        return std::unexpected(body_source_failure("the file " + f.path.string() +
                                                   " became shorter while it was being uploaded"));
      // The marker must match the framing that chunked_encoding produces: a trailer follows when
      // there is an algorithm. The unsigned case has one for certain, as streaming without signing
      // requires algo.
      payload_hash = std::string(sign_payload ? (algo ? kStreamingSignedPayloadTrailer : kStreamingSignedPayload)
                                              : kStreamingUnsignedPayloadTrailer);
      decoded_length = std::to_string(body_length(op.body));
      auto enc = op.headers.get("content-encoding");
      // The framing is named in front of an encoding the object already has, so gzip becomes
      // aws-chunked,gzip.
      op.headers.set("Content-Encoding", enc ? "aws-chunked," + *enc : std::string("aws-chunked"));
      // The body on the wire is longer than the object because of the chunk framing, so the real
      // length is announced separately.
      op.headers.set("x-amz-decoded-content-length", decoded_length);
      if (algo) {
        op.headers.set("x-amz-sdk-checksum-algorithm", checksum_algorithm_name(*algo));
        // Only the name of the checksum header goes out in front. Its value follows the body,
        // because it is not known until the file has been read.
        op.headers.set("x-amz-trailer", checksum_header_name(*algo));
      }
    } else if (has_body && (sign_payload || algo)) {
      auto d = digest_body(op.body, sign_payload, algo);
      if (!d) return std::unexpected(std::move(d).error());
      if (sign_payload) payload_hash = d->sha256_hex;
      if (algo) {
        op.headers.set("x-amz-sdk-checksum-algorithm", checksum_algorithm_name(*algo));
        op.headers.set(checksum_header_name(*algo), d->checksum_b64);
      }
    }
    if (has_body && !sign_payload && !streaming) payload_hash = std::string(kUnsignedPayload);
    // This adds a Content-MD5 header whatever the checksum mode is. It applies to memory bodies,
    // the kind DeleteObjects sends.
    if (op.requires_checksum) {
      if (auto* m = std::get_if<MemoryBody>(&op.body)) op.headers.set("Content-MD5", md5_base64(m->view()));
    }

    SigningOptions so;
    so.service = "s3";
    so.region = c.region;
    HttpRequest req;
    req.method = op.method;
    req.url = *url;
    // Memory bodies from shared_body are held by pointer, so this copy and the repeats below use
    // the same bytes.
    req.body = op.body;
    req.sink = op.sink;
    req.progress = op.progress;
    req.no_body = op.no_body;
    // Tells the HTTP layer too not to send the request twice. The check on may_replay below covers
    // the retries of this loop.
    req.send_once = !op.replay_after_send;
    req.first_byte_timeout = op.first_byte_timeout;
    req.on_body = op.on_body;
    // Bytes in the result's own memory can be dropped and fetched again; bytes
    // in the caller's file or callback cannot be taken back.
    const bool callers_sink = !std::holds_alternative<MemorySink>(op.sink);

    // At least one attempt is made, so the loop body runs and last is set before the end of the
    // function.
    const int max_attempts = std::max(1, c.retry.max_attempts);
    std::optional<S3Error> last;
    std::optional<std::chrono::milliseconds> asked_delay;
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
      if (attempt > 1) {
        auto delay = backoff_delay(c.retry, attempt - 1);
        // The server's request raises the wait but does not shorten it, and it counts up to
        // kMaxRetryAfter. With a backoff of 200 ms and a Retry-After of 5, the wait is 5 seconds.
        if (asked_delay) delay = std::max(delay, std::min(*asked_delay, kMaxRetryAfter));
        asked_delay.reset();
        // The wait ends early on cancellation. The attempt that was about to begin is not counted.
        if (cancel.wait_for(delay)) {
          return std::unexpected(transport_failure({TransportErrorKind::Cancelled, 0, "cancelled"}, attempt - 1));
        }
      }
      if (op.before_attempt) op.before_attempt();
      // Asked for on each attempt, since credentials may expire during a long backoff. A failure
      // here ends the run at once and is not retried by this loop.
      auto creds = impl_.credentials->credentials(cancel);
      if (!creds) {
        S3Error e;
        e.kind = S3ErrorKind::Credentials;
        e.message = "failed to load credentials";
        e.causes.push_back(creds.error().message);
        for (const auto& cause : creds.error().causes) e.causes.push_back(cause);
        e.credentials = std::move(creds).error();
        e.attempts = attempt - 1;
        return std::unexpected(std::move(e));
      }
      // Starts again from the unsigned headers, so the date and signature of an earlier attempt
      // are not carried into this one.
      req.headers = op.headers;
      // The offset is 0 until a skew has been learnt. Since it is read inside the loop, the retry
      // after RequestTimeTooSkewed already uses it.
      so.time = std::chrono::system_clock::now() + std::chrono::milliseconds(impl_.clock_offset_ms.load());
      if (streaming) {
        auto signer = sign_request_streaming(req.method, req.url, req.headers, payload_hash, *creds, so);
        if (!signer) return std::unexpected(construction_error("cannot sign the request: " + signer.error().message));
        // The headers are signed in either case. The signer for the chunks is passed on only if
        // the payload is signed too; otherwise the encoding carries just the checksum trailer.
        req.aws_chunked = chunked_encoding(algo, sign_payload ? std::optional<ChunkSigner>(std::move(*signer)) : std::nullopt);
      } else if (auto s = sign_request(req.method, req.url, req.headers, payload_hash, *creds, so); !s) {
        return std::unexpected(construction_error("cannot sign the request: " + s.error().message));
      }
      auto resp = impl_.http.send(req, cancel);
      if (!resp) {
        const TransportError& te = resp.error();
        last = transport_failure(te, attempt);
        // A failure is tried again only if the caller has received no bytes, the server cannot
        // have acted on a request that must not repeat, the error is of a retryable kind, and
        // nobody has cancelled. Timeouts also need retry_timeouts.
        bool delivered = callers_sink && te.body_bytes > 0;
        bool may_replay = op.replay_after_send || !te.request_sent;
        bool may_retry = te.is_retryable() && (c.retry.retry_timeouts || !te.is_timeout());
        if (may_retry && !delivered && may_replay && !cancel.is_cancelled()) continue;
        return std::unexpected(std::move(*last));
      }
      bool ok = resp->status >= 200 && resp->status < 300;
      // Some operations send status 200 first and report a failure in the body afterwards. Such an
      // answer takes the service error path and is retried by its code, since the status 200 is
      // not a retryable one.
      if (ok && op.error_in_success && is_error_document(resp->body)) ok = false;
      if (ok) {
        // A response marked as stopped is returned without validation.
        if (op.validate && !resp->stopped) {
          if (auto problem = op.validate(*resp)) {
            S3Error e;
            e.kind = S3ErrorKind::Response;
            e.status = resp->status;
            e.headers = resp->headers;
            e.code = "ChecksumMismatch";
            e.message = "the response failed its integrity check";
            e.service_message = *problem;
            e.attempts = attempt;
            last = std::move(e);
            // A failed check is tried again only if the body went to memory. If it was delivered
            // to the caller's sink, the mismatch is reported straight away.
            if (callers_sink && resp->body_bytes > 0) break;
            continue;
          }
        }
        return std::move(*resp);
      }
      S3Error e = service_failure(*resp, attempt);
      // Requests without a bucket are left out, as there is nothing to report a region for. The
      // callback only informs; it does not change this run, which goes on with the same URL and
      // region.
      if (c.on_wrong_region && !op.bucket.empty() && wrong_region_answer(*resp, e)) c.on_wrong_region(op.bucket);
      // Here replay_after_send plays no part: the server answered with an error, so its outcome is
      // known and sending again does not depend on a guess.
      bool retry = retryable_status(resp->status) || (e.code && retryable_code(*e.code));
      if (e.code == "RequestTimeTooSkewed") learn_clock_offset(resp->headers);
      // Kept for the next round of the loop, which adds it to the backoff choice and then clears
      // it.
      asked_delay = retry_after(resp->headers);
      last = std::move(e);
      if (!retry) break;
    }
    return std::unexpected(std::move(*last));
  }

  // The aws-chunked encoding of one attempt: chunk signatures chained from
  // the request's, and the checksum trailer computed as the body goes out.
  static std::shared_ptr<const AwsChunkedEncoding> chunked_encoding(std::optional<ChecksumAlgorithm> algo,
                                                                    std::optional<ChunkSigner> signer) {
    // Shared by the callbacks below through a pointer, so that the checksum, the signature chain
    // and the restart act on the same state after this function has returned.
    struct State {
      std::optional<ChecksumAlgorithm> algo;
      std::optional<ChecksumState> sum;
      std::optional<ChunkSigner> signer;
    };
    auto st = std::make_shared<State>();
    st->algo = algo;
    if (algo) st->sum.emplace(*algo);
    st->signer = std::move(signer);
    auto enc = std::make_shared<AwsChunkedEncoding>();
    if (st->signer) {
      enc->chunk_size = 64 * 1024;
      // Each signature builds on the one before it, so chunks must be passed in the order in which
      // they are sent, and each one once.
      enc->extension = [st](std::string_view data) { return ";chunk-signature=" + st->signer->sign_chunk(data); };
      // The length of ";chunk-signature=" is 17, and a hex signature has 64 characters. This must
      // agree with the text built above, as it is given apart from it.
      enc->extension_length = 17 + 64;
    } else {
      enc->chunk_size = 1024 * 1024;
    }
    if (algo) {
      std::string name = checksum_header_name(*algo);
      // Lengths in base64: 32 bytes of SHA-256 take 44 characters, 8 bytes of CRC64 take 12 and 4
      // bytes of a CRC32 variant take 8.
      std::size_t value_length = *algo == ChecksumAlgorithm::Sha256 ? 44 : *algo == ChecksumAlgorithm::Crc64Nvme ? 12 : 8;
      enc->on_data = [st](std::string_view data) { st->sum->update(data.data(), data.size()); };
      // Finishes the checksum, so it must run after the last on_data call. The signature covers
      // the line with a single line feed, while the wire form ends in carriage return and line
      // feed.
      enc->trailer = [st, name] {
        std::string line = name + ":" + st->sum->base64();
        std::string out = line + "\r\n";
        if (st->signer) out += "x-amz-trailer-signature:" + st->signer->sign_trailer(line + "\n") + "\r\n";
        return out;
      };
      // Must equal the size of the text that the trailer callback returns. For CRC32 without a
      // signature that is 20 + 1 + 8 + 2 = 31 bytes; a signature line adds 24 + 64 + 2 = 90,
      // making 121.
      enc->trailer_length = name.size() + 1 + value_length + 2 + (st->signer ? 24 + 64 + 2 : 0);
    }
    // Puts the checksum and the signature chain back to their start, for when the body is sent
    // from the beginning again. Without it, a second pass would continue from the first one's
    // state.
    enc->restart = [st] {
      if (st->algo) st->sum.emplace(*st->algo);
      if (st->signer) st->signer->restart();
    };
    return enc;
  }

  // The server's Date against our clock; the next signature uses its time.
  void learn_clock_offset(const HttpHeaders& headers) const {
    auto date = headers.get("date");
    if (!date) return;
    auto server = parse_http_date(*date);
    if (!server) return;
    auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(*server - std::chrono::system_clock::now());
    impl_.clock_offset_ms.store(offset.count());
  }

 private:
  const S3Client::Impl& impl_;
};

// Gives the plain unsigned address. The key is always passed as present, so an empty one is an
// error and does not yield the bucket's address.
S3Result<std::string> S3Client::object_url(std::string_view bucket, std::string_view key) const {
  return Executor(*impl_).url_for(bucket, std::string(key), {});
}

// ---------------------------------------------------------------------------
// Operations

namespace {

// Memory bodies travel as one shared buffer: every attempt and the HTTP
// request read the same bytes.
RequestBody shared_body(const RequestBody& body) {
  if (auto* m = std::get_if<MemoryBody>(&body)) {
    // A body that is already shared is copied by pointer. Otherwise the caller's bytes are copied
    // once, here, and later copies of the body are cheap.
    if (m->shared) return *m;
    return MemoryBody{{}, std::make_shared<const std::string>(m->data)};
  }
  // No body becomes an empty memory body, so an upload of nothing is still hashed and given its
  // checksum in run.
  if (std::holds_alternative<std::monostate>(body)) return MemoryBody{};
  return body;
}

// Sets a header for each field that has a value; an unset field leaves the header out, so the
// service's default applies. Must run before Executor::run, which may put aws-chunked in front of
// the Content-Encoding set here.
void add_object_headers(HttpHeaders& h, const ObjectHeaders& o) {
  auto opt = [&](std::string_view name, const std::optional<std::string>& v) {
    if (v) h.set(name, *v);
  };
  opt("Content-Type", o.content_type);
  opt("Cache-Control", o.cache_control);
  opt("Content-Disposition", o.content_disposition);
  opt("Content-Encoding", o.content_encoding);
  opt("Content-Language", o.content_language);
  opt("Expires", o.expires);
  for (const auto& [k, v] : o.metadata) h.set("x-amz-meta-" + k, v);
  opt("x-amz-storage-class", o.storage_class);
  opt("x-amz-server-side-encryption", o.server_side_encryption);
  opt("x-amz-server-side-encryption-aws-kms-key-id", o.sse_kms_key_id);
  if (o.bucket_key_enabled) h.set("x-amz-server-side-encryption-bucket-key-enabled", *o.bucket_key_enabled ? "true" : "false");
  opt("x-amz-website-redirect-location", o.website_redirect_location);
  opt("x-amz-tagging", o.tagging);
}

// Keeps three outcomes apart: the header is absent, says true or says false. A missing header is
// not reported as false.
std::optional<bool> header_bool(const HttpHeaders& h, std::string_view name) {
  auto v = h.get(name);
  if (!v) return std::nullopt;
  return parse_s3_bool(*v);
}

Checksums checksums_from_headers(const HttpHeaders& h) {
  Checksums c;
  c.crc32 = h.get("x-amz-checksum-crc32");
  c.crc32c = h.get("x-amz-checksum-crc32c");
  c.crc64nvme = h.get("x-amz-checksum-crc64nvme");
  c.sha1 = h.get("x-amz-checksum-sha1");
  c.sha256 = h.get("x-amz-checksum-sha256");
  c.checksum_type = h.get("x-amz-checksum-type");
  return c;
}

// Collects object properties from response headers, for both HEAD and GET. Absent headers leave
// their fields unset, so a caller can tell missing from empty.
ObjectMetadata metadata_from(const HttpResponse& r) {
  const HttpHeaders& h = r.headers;
  ObjectMetadata m;
  if (auto v = h.get("content-length")) m.content_length = parse_s3_uint(*v);
  m.content_range = h.get("content-range");
  m.etag = h.get("etag");
  m.last_modified = h.get("last-modified");
  m.version_id = h.get("x-amz-version-id");
  m.content_type = h.get("content-type");
  m.cache_control = h.get("cache-control");
  m.content_disposition = h.get("content-disposition");
  m.content_encoding = h.get("content-encoding");
  m.content_language = h.get("content-language");
  m.expires = h.get("expires");
  m.storage_class = h.get("x-amz-storage-class");
  m.server_side_encryption = h.get("x-amz-server-side-encryption");
  m.sse_kms_key_id = h.get("x-amz-server-side-encryption-aws-kms-key-id");
  m.bucket_key_enabled = header_bool(h, "x-amz-server-side-encryption-bucket-key-enabled");
  m.sse_customer_algorithm = h.get("x-amz-server-side-encryption-customer-algorithm");
  m.checksums = checksums_from_headers(h);
  m.restore = h.get("x-amz-restore");
  m.archive_status = h.get("x-amz-archive-status");
  m.object_lock_mode = h.get("x-amz-object-lock-mode");
  m.object_lock_retain_until = h.get("x-amz-object-lock-retain-until-date");
  m.object_lock_legal_hold = h.get("x-amz-object-lock-legal-hold");
  m.website_redirect_location = h.get("x-amz-website-redirect-location");
  m.delete_marker = header_bool(h, "x-amz-delete-marker");
  if (auto v = h.get("x-amz-mp-parts-count")) {
    // Larger counts are dropped, which also keeps the cast to int in range.
    if (auto n = parse_s3_uint(*v); n && *n <= 10000) m.parts_count = static_cast<int>(*n);
  }
  for (const auto& [name, value] : h) {
    // The prefix has 11 characters, and a header that is nothing but the prefix is skipped. Names
    // are stored in lower case: X-Amz-Meta-Owner becomes owner. Names that differ only in case
    // share an entry, and the later value stays.
    if (name.size() > 11 && ascii_iequals(std::string_view(name).substr(0, 11), "x-amz-meta-")) {
      m.metadata[ascii_lower(std::string_view(name).substr(11))] = value;
    }
  }
  m.headers = h;
  return m;
}

// For a 2xx answer whose body is not the expected document. Up to 400 bytes of the body go into
// the cause, enough to recognise, say, a page sent by a proxy without copying a large answer.
S3Error response_error(const HttpResponse& r, std::string what, int attempts = 1) {
  S3Error e;
  e.kind = S3ErrorKind::Response;
  e.status = r.status;
  e.headers = r.headers;
  e.message = "the response could not be parsed";
  e.causes.push_back("expected " + what + ", got: " + r.body.substr(0, 400));
  e.attempts = attempts;
  return e;
}

// Shared ending of the XML operations: runs the parser, maps no result to a response error and
// adds the headers. It requires a result type with a headers member.
template <class T>
S3Result<T> parse_with(const HttpResponse& r, std::optional<T> (*parser)(std::string_view), const char* what) {
  auto v = parser(r.body);
  if (!v) return std::unexpected(response_error(r, what));
  v->headers = r.headers;
  return std::move(*v);
}

}  // namespace

// Sets no bucket, so the request goes to the service root. Fetches a single page; the caller
// passes the continuation token for the next one.
S3Result<ListBucketsResult> S3Client::list_buckets(const ListBucketsRequest& request,
                                                   const rt::CancellationToken& cancel) const {
  Op op;
  op.name = "ListBuckets";
  if (request.continuation_token) op.query.emplace_back("continuation-token", *request.continuation_token);
  if (request.max_buckets) op.query.emplace_back("max-buckets", std::to_string(*request.max_buckets));
  if (request.prefix) op.query.emplace_back("prefix", *request.prefix);
  auto r = TRY(Executor(*impl_).run(op, cancel));
  return parse_with<ListBucketsResult>(r, parse_list_buckets, "ListAllMyBucketsResult");
}

S3Result<HeadBucketResult> S3Client::head_bucket(const std::string& bucket, const rt::CancellationToken& cancel) const {
  Op op;
  op.name = "HeadBucket";
  op.method = "HEAD";
  op.bucket = bucket;
  // A HEAD answer may give a content length with no body after it, so the HTTP layer is told not
  // to wait for one.
  op.no_body = true;
  auto r = TRY(Executor(*impl_).run(op, cancel));
  HeadBucketResult out;
  // The region named by the service, which need not be the one the client signs for.
  out.bucket_region = r.headers.get("x-amz-bucket-region");
  out.headers = r.headers;
  return out;
}

S3Result<CreateBucketResult> S3Client::create_bucket(const CreateBucketRequest& request,
                                                     const rt::CancellationToken& cancel) const {
  Op op;
  op.name = "CreateBucket";
  op.method = "PUT";
  op.bucket = request.bucket;
  // Without a constraint the request has no body at all, and the payload hash stays that of empty
  // input.
  if (request.location_constraint) {
    op.body = MemoryBody{
        "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
        xml_escape(*request.location_constraint) + "</LocationConstraint></CreateBucketConfiguration>"};
    op.headers.set("Content-Type", "application/xml");
  }
  auto r = TRY(Executor(*impl_).run(op, cancel));
  CreateBucketResult out;
  out.location = r.headers.get("location");
  out.headers = r.headers;
  return out;
}

S3Result<void> S3Client::delete_bucket(const std::string& bucket, const rt::CancellationToken& cancel) const {
  Op op;
  op.name = "DeleteBucket";
  op.method = "DELETE";
  op.bucket = bucket;
  // The answer holds nothing the caller needs; TRY still passes on a failure.
  TRY(Executor(*impl_).run(op, cancel));
  return {};
}

S3Result<GetBucketVersioningResult> S3Client::get_bucket_versioning(const std::string& bucket,
                                                                    const rt::CancellationToken& cancel) const {
  Op op;
  op.name = "GetBucketVersioning";
  op.bucket = bucket;
  // A bare query name selects this sub-resource of the bucket. Without it the same GET would list
  // the objects.
  op.query.emplace_back("versioning", std::nullopt);
  auto r = TRY(Executor(*impl_).run(op, cancel));
  return parse_with<GetBucketVersioningResult>(r, parse_bucket_versioning, "VersioningConfiguration");
}

S3Result<GetBucketEncryptionResult> S3Client::get_bucket_encryption(const std::string& bucket,
                                                                    const rt::CancellationToken& cancel) const {
  Op op;
  op.name = "GetBucketEncryption";
  op.bucket = bucket;
  op.query.emplace_back("encryption", std::nullopt);
  auto r = TRY(Executor(*impl_).run(op, cancel));
  return parse_with<GetBucketEncryptionResult>(r, parse_bucket_encryption, "ServerSideEncryptionConfiguration");
}

S3Result<GetObjectLockConfigurationResult> S3Client::get_object_lock_configuration(
    const std::string& bucket, const rt::CancellationToken& cancel) const {
  Op op;
  op.name = "GetObjectLockConfiguration";
  op.bucket = bucket;
  op.query.emplace_back("object-lock", std::nullopt);
  auto r = TRY(Executor(*impl_).run(op, cancel));
  return parse_with<GetObjectLockConfigurationResult>(r, parse_object_lock_configuration, "ObjectLockConfiguration");
}

S3Result<ListObjectsV2Result> S3Client::list_objects_v2(const ListObjectsV2Request& request,
                                                        const rt::CancellationToken& cancel) const {
  Op op;
  op.name = "ListObjectsV2";
  op.bucket = request.bucket;
  // Selects version 2 of the listing, whose paging uses the continuation token. Without it the
  // service answers with the older form.
  op.query.emplace_back("list-type", "2");
  if (request.prefix) op.query.emplace_back("prefix", *request.prefix);
  if (request.delimiter) op.query.emplace_back("delimiter", *request.delimiter);
  if (request.continuation_token) op.query.emplace_back("continuation-token", *request.continuation_token);
  if (request.start_after) op.query.emplace_back("start-after", *request.start_after);
  // Optional fields are sent only if they are set, so a value of 0 differs from no value. One call
  // fetches one page.
  if (request.max_keys) op.query.emplace_back("max-keys", std::to_string(*request.max_keys));
  if (request.fetch_owner) op.query.emplace_back("fetch-owner", "true");
  auto r = TRY(Executor(*impl_).run(op, cancel));
  return parse_with<ListObjectsV2Result>(r, parse_list_objects_v2, "ListBucketResult");
}

S3Result<HeadObjectResult> S3Client::head_object(const HeadObjectRequest& request,
                                                 const rt::CancellationToken& cancel) const {
  Op op;
  op.name = "HeadObject";
  op.method = "HEAD";
  op.bucket = request.bucket;
  op.key = request.key;
  op.no_body = true;
  if (request.version_id) op.query.emplace_back("versionId", *request.version_id);
  if (request.if_match) op.headers.set("If-Match", *request.if_match);
  // If the condition makes the service answer 304, that lies outside 200 to 299 and reaches the
  // caller as a service error with that status, not as an empty result.
  if (request.if_none_match) op.headers.set("If-None-Match", *request.if_none_match);
  // The service returns the stored checksums only when this header asks for them.
  if (request.checksum_mode) op.headers.set("x-amz-checksum-mode", "ENABLED");
  auto r = TRY(Executor(*impl_).run(op, cancel));
  return metadata_from(r);
}

namespace {

// The full-object checksum the response carries, if it is one we can verify.
std::optional<std::pair<ChecksumAlgorithm, std::string>> verifiable_checksum(const HttpHeaders& h) {
  auto type = h.get("x-amz-checksum-type");
  // A composite checksum is made from the checksums of the parts and cannot be compared with one
  // computed over the whole body.
  if (type && *type == "COMPOSITE") return std::nullopt;
  auto pick = [&](const char* name, ChecksumAlgorithm a) -> std::optional<std::pair<ChecksumAlgorithm, std::string>> {
    auto v = h.get(name);
    // A hyphen marks a value with a part count after it, such as one ending in -3. The base64
    // alphabet used here has no hyphen, so a plain checksum is not rejected by mistake.
    if (!v || v->find('-') != std::string::npos) return std::nullopt;
    return std::make_pair(a, *v);
  };
  // CRC64NVME is always a full-object checksum (the default of objects
  // written to AWS today), also for multipart objects.
  if (auto v = pick("x-amz-checksum-crc64nvme", ChecksumAlgorithm::Crc64Nvme)) return v;
  // The first header that can be used decides, in this order. One checksum is enough, so the
  // others are not computed.
  if (auto v = pick("x-amz-checksum-crc32", ChecksumAlgorithm::Crc32)) return v;
  if (auto v = pick("x-amz-checksum-crc32c", ChecksumAlgorithm::Crc32c)) return v;
  if (auto v = pick("x-amz-checksum-sha256", ChecksumAlgorithm::Sha256)) return v;
  return std::nullopt;
}

}  // namespace

S3Result<GetObjectResult> S3Client::get_object(const GetObjectRequest& request,
                                               const rt::CancellationToken& cancel) const {
  Op op;
  op.name = "GetObject";
  op.bucket = request.bucket;
  op.key = request.key;
  if (request.version_id) op.query.emplace_back("versionId", *request.version_id);
  if (request.range) op.headers.set("Range", *request.range);
  if (request.if_match) op.headers.set("If-Match", *request.if_match);
  if (request.if_none_match) op.headers.set("If-None-Match", *request.if_none_match);
  op.sink = request.sink;
  op.progress = request.progress;
  // The full-object checksum is computed while the body streams in, and
  // checked once it is complete. A mismatch fails the attempt; it is tried
  // again only when the body went to memory.
  struct Running {
    bool started = false;
    std::optional<std::string> expected;
    std::optional<ChecksumState> sum;
  };
  auto state = std::make_shared<Running>();
  bool validated = false;
  // A range is left out because the stored checksum covers the whole object and would not match a
  // part of it.
  const bool check = impl_->config.checksum_mode == ChecksumMode::WhenSupported && !request.range;
  if (check) {
    op.headers.set("x-amz-checksum-mode", "ENABLED");
    // Replaces the content and keeps the object, so the other callbacks see the reset. Without it,
    // bytes of a failed attempt would count towards the next one's checksum.
    op.before_attempt = [state] { *state = Running{}; };
    auto start_sum = [](Running& s, const HttpHeaders& headers) {
      s.started = true;
      // If the response carries nothing that can be verified, sum stays empty and later chunks
      // pass through without work.
      if (auto v = verifiable_checksum(headers)) {
        s.sum.emplace(v->first);
        s.expected = v->second;
      }
    };
    op.on_body = [state, start_sum](const HttpHeaders& headers, std::string_view chunk) {
      Running& s = *state;
      // The algorithm is known only from the response headers, so the sum is set up when the first
      // chunk arrives.
      if (!s.started) start_sum(s, headers);
      if (s.sum) s.sum->update(chunk.data(), chunk.size());
    };
    op.validate = [state, start_sum, &validated](const HttpResponse& r) -> std::optional<std::string> {
      Running& s = *state;
      if (!s.started) start_sum(s, r.headers);  // empty body
      // No usable checksum is not an error: the object is returned, with checksum_validated left
      // false.
      if (!s.sum) return std::nullopt;
      std::string actual = s.sum->base64();
      if (actual != *s.expected) return "checksum mismatch: expected " + *s.expected + ", got " + actual;
      // The flag is captured by reference. That works because run calls this before it returns,
      // while the local variable still exists.
      validated = true;
      return std::nullopt;
    };
  }
  auto r = TRY(Executor(*impl_).run(op, cancel));
  GetObjectResult out;
  // Must read the headers before the body is moved out of the response on the next line.
  out.object = metadata_from(r);
  out.body = std::move(r.body);
  // Comes from the response and not from the size of body, which does not hold the bytes if they
  // went to the caller's file or callback.
  out.body_bytes = r.body_bytes;
  out.stopped = r.stopped;
  out.checksum_validated = validated;
  return out;
}

S3Result<PutObjectResult> S3Client::put_object(const PutObjectRequest& request,
                                               const rt::CancellationToken& cancel) const {
  Op op;
  op.name = "PutObject";
  op.method = "PUT";
  op.bucket = request.bucket;
  op.key = request.key;
  op.body = shared_body(request.body);
  if (std::holds_alternative<std::monostate>(op.body)) op.body = MemoryBody{};
  op.progress = request.progress;
  // Allows the configured checksum, and for a file the streaming form with the checksum after the
  // body. The upload may be sent again after a lost answer, since it writes the same bytes under
  // the same key.
  op.flexible_checksum = true;
  add_object_headers(op.headers, request.headers);
  if (request.if_none_match) op.headers.set("If-None-Match", *request.if_none_match);
  if (request.if_match) op.headers.set("If-Match", *request.if_match);
  // These are set after the typed headers, and run adds its own checksum and encoding headers
  // later still.
  for (const auto& [k, v] : request.extra_headers) op.headers.set(k, v);
  auto r = TRY(Executor(*impl_).run(op, cancel));
  PutObjectResult out;
  out.etag = r.headers.get("etag");
  out.version_id = r.headers.get("x-amz-version-id");
  out.checksums = checksums_from_headers(r.headers);
  out.headers = r.headers;
  return out;
}

S3Result<CopyObjectResult> S3Client::copy_object(const CopyObjectRequest& request,
                                                 const rt::CancellationToken& cancel) const {
  Op op;
  op.name = "CopyObject";
  op.method = "PUT";
  op.bucket = request.bucket;
  op.key = request.key;
  // A long copy may be answered with status 200 before it has finished, with the failure following
  // in the body.
  op.error_in_success = true;
  op.replay_after_send = false;
  // The server may stay silent while it copies, so the wait grows with the source. For 4 GiB the
  // default rate adds 4096 * 250 ms, about 17 minutes, to the configured base.
  op.first_byte_timeout = answer_wait_limit(impl_->http.options().first_byte_timeout, request.source_size, 1);
  op.headers.set("x-amz-copy-source", request.copy_source);
  if (request.copy_source_if_match) op.headers.set("x-amz-copy-source-if-match", *request.copy_source_if_match);
  if (request.metadata_directive) op.headers.set("x-amz-metadata-directive", *request.metadata_directive);
  if (request.tagging_directive) op.headers.set("x-amz-tagging-directive", *request.tagging_directive);
  add_object_headers(op.headers, request.headers);
  auto r = TRY(Executor(*impl_).run(op, cancel));
  // The parser's result is turned into the public type by hand, since the version id comes from a
  // header and not from the XML.
  auto parsed = parse_copy_result(r.body);
  if (!parsed) return std::unexpected(response_error(r, "CopyObjectResult"));
  CopyObjectResult out;
  out.etag = parsed->etag;
  out.last_modified = parsed->last_modified;
  out.version_id = r.headers.get("x-amz-version-id");
  out.headers = r.headers;
  return out;
}

S3Result<DeleteObjectResult> S3Client::delete_object(const DeleteObjectRequest& request,
                                                     const rt::CancellationToken& cancel) const {
  Op op;
  op.name = "DeleteObject";
  op.method = "DELETE";
  op.bucket = request.bucket;
  op.key = request.key;
  // With a version id that version itself is removed. In a versioned bucket a request without one
  // adds a delete marker instead, which the result shows.
  if (request.version_id) op.query.emplace_back("versionId", *request.version_id);
  auto r = TRY(Executor(*impl_).run(op, cancel));
  DeleteObjectResult out;
  out.delete_marker = header_bool(r.headers, "x-amz-delete-marker");
  out.version_id = r.headers.get("x-amz-version-id");
  out.headers = r.headers;
  return out;
}

S3Result<DeleteObjectsResult> S3Client::delete_objects(const DeleteObjectsRequest& request,
                                                       const rt::CancellationToken& cancel) const {
  // Nothing to delete counts as success, and no request is sent.
  if (request.objects.empty()) return DeleteObjectsResult{};
  // The service's limit is checked up front, so a caller with more keys has to split them and no
  // part of the list is deleted before the error.
  if (request.objects.size() > 1000) return std::unexpected(construction_error("DeleteObjects takes at most 1000 keys"));
  Op op;
  op.name = "DeleteObjects";
  op.method = "POST";
  op.bucket = request.bucket;
  op.query.emplace_back("delete", std::nullopt);
  // Has run add the MD5 of the XML. The request may be sent again after a lost answer, which suits
  // a deletion.
  op.requires_checksum = true;
  std::string xml = "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // In quiet mode the service lists only the keys it could not delete, so an empty result then
  // means success.
  if (request.quiet) xml += "<Quiet>true</Quiet>";
  for (const auto& o : request.objects) {
    // Keys may contain characters with a meaning in XML, so they are escaped before they enter the
    // document.
    xml += "<Object><Key>" + xml_escape(o.key) + "</Key>";
    if (o.version_id) xml += "<VersionId>" + xml_escape(*o.version_id) + "</VersionId>";
    xml += "</Object>";
  }
  xml += "</Delete>";
  op.body = MemoryBody{std::move(xml)};
  op.headers.set("Content-Type", "application/xml");
  auto r = TRY(Executor(*impl_).run(op, cancel));
  // A 200 answer can still report failures of single keys, so callers have to look at the parsed
  // result as well as at the return status.
  return parse_with<DeleteObjectsResult>(r, parse_delete_result, "DeleteResult");
}

S3Result<GetObjectTaggingResult> S3Client::get_object_tagging(const GetObjectTaggingRequest& request,
                                                              const rt::CancellationToken& cancel) const {
  Op op;
  op.name = "GetObjectTagging";
  op.bucket = request.bucket;
  op.key = request.key;
  // A bare name again: without it this GET would fetch the object itself.
  op.query.emplace_back("tagging", std::nullopt);
  if (request.version_id) op.query.emplace_back("versionId", *request.version_id);
  auto r = TRY(Executor(*impl_).run(op, cancel));
  return parse_with<GetObjectTaggingResult>(r, parse_tagging, "Tagging");
}

namespace {

// The request went out and no answer came back (the connection closed, or
// the wait for it ran out): the server may have acted on it.
bool answer_lost(const S3Error& e) {
  // A service error is excluded by its kind, because there the server did answer. A cancellation
  // is excluded too, so it does not start the clean-up below.
  return (e.kind == S3ErrorKind::Dispatch || e.kind == S3ErrorKind::Timeout) && e.answer_unknown() && !e.is_cancelled();
}

// A CreateMultipartUpload whose answer was lost may have created an upload
// whose id nobody knows, which would stay in the bucket (and be billed) until
// someone aborts it. Its uploads are those of exactly this key initiated
// between `sent` and the listing's answer, as the server's clock counts (its
// Date against ours). Both its Date and the parsed start times are cut to
// whole seconds, so the window opens a second early and closes two seconds
// late (one more for the listing's own round trip); each upload in it is
// aborted. Runs whatever the caller's token says, like any abort. Returns a
// note of what it did, for the failure's causes.
std::string abort_uploads_left_behind(const S3Client& client, const CreateMultipartUploadRequest& request,
                                      std::chrono::system_clock::time_point sent) {
  using namespace std::chrono;
  // A new token that nobody cancels, in place of the caller's.
  const rt::CancellationToken cleanup;
  ListMultipartUploadsRequest list;
  list.bucket = request.bucket;
  // The listing can filter by prefix but not by exact key, so longer keys are sorted out in the
  // loop.
  list.prefix = request.key;
  std::vector<std::string> aborted;
  std::string failures;
  // Bounds the clean-up at ten pages, so a key with very many open uploads cannot hold the caller
  // for long.
  for (int page = 0; page < 10; ++page) {
    auto listed = client.list_multipart_uploads(list, cleanup);
    const auto answered = system_clock::now();
    if (!listed) return "the uploads it may have created could not be listed: " + listed.error().describe();
    system_clock::duration offset{};
    if (auto date = listed->headers.get("date")) {
      if (auto server = parse_http_date(*date)) offset = *server - answered;
    }
    // Example: sent at 12:00:00.6, listed at 12:00:01.2, server date 12:00:06. The offset is 4.8
    // s, so uploads started from 12:00:04.4 to 12:00:08.0 by the server's clock are taken.
    const auto earliest = sent + offset - seconds(1);
    const auto latest = answered + offset + seconds(2);
    bool past_key = false;
    for (const auto& upload : listed->uploads) {
      // Keys that only begin with this one sort after it.
      if (upload.key != request.key) {
        past_key = true;
        continue;
      }
      auto initiated = upload.initiated ? parse_iso8601(*upload.initiated) : std::nullopt;
      // An upload without a readable start time is left alone, because it cannot be shown to come
      // from this request.
      if (!initiated || *initiated < earliest || *initiated > latest) continue;
      auto done = client.abort_multipart_upload({request.bucket, request.key, upload.upload_id}, cleanup);
      // (An abort sent again after its own answer was lost finds it gone.)
      if (done || done.error().code == "NoSuchUpload") aborted.push_back(upload.upload_id);
      else failures += "; upload " + upload.upload_id + " could not be aborted: " + done.error().describe();
    }
    // Stops at the last page, or once a longer key has appeared, as uploads of the exact key come
    // before it.
    if (!listed->is_truncated || past_key || !listed->next_key_marker) break;
    list.key_marker = listed->next_key_marker;
    // Both markers are needed to go on in the middle of a key that has several uploads; the key
    // marker alone would skip the rest of them.
    list.upload_id_marker = listed->next_upload_id_marker;
  }
  std::string note =
      aborted.empty() ? "no upload it may have created was found" : "the upload it created was aborted (";
  for (std::size_t i = 0; i < aborted.size(); ++i) note += (i ? ", " : "") + aborted[i];
  if (!aborted.empty()) note += ")";
  return note + failures;
}

}  // namespace

S3Result<CreateMultipartUploadResult> S3Client::create_multipart_upload(const CreateMultipartUploadRequest& request,
                                                                        const rt::CancellationToken& cancel) const {
  Op op;
  op.name = "CreateMultipartUpload";
  op.method = "POST";
  op.bucket = request.bucket;
  op.key = request.key;
  op.query.emplace_back("uploads", std::nullopt);
  op.body = MemoryBody{};
  // A second request would create a second upload, so a lost answer goes to the clean-up below
  // instead of a retry.
  op.replay_after_send = false;
  add_object_headers(op.headers, request.headers);
  // Only when asked: an upload created with an algorithm can be completed
  // only with every part's checksum, which a multipart copy may not have.
  if (request.checksum_algorithm) op.headers.set("x-amz-checksum-algorithm", *request.checksum_algorithm);
  // Taken before the request so that the search window cannot open later than the server's start
  // time for the upload.
  const auto sent = std::chrono::system_clock::now();
  // Not wrapped in TRY, because the error needs work before it is returned.
  auto r = Executor(*impl_).run(op, cancel);
  if (!r) {
    S3Error e = std::move(r).error();
    // The outcome of the clean-up is added as a further cause. The original error keeps its kind,
    // so callers see the creation as failed whether or not the clean-up worked.
    if (answer_lost(e)) e.causes.push_back(abort_uploads_left_behind(*this, request, sent));
    return std::unexpected(std::move(e));
  }
  return parse_with<CreateMultipartUploadResult>(*r, parse_initiate_multipart, "InitiateMultipartUploadResult");
}

S3Result<UploadPartResult> S3Client::upload_part(const UploadPartRequest& request,
                                                 const rt::CancellationToken& cancel) const {
  Op op;
  op.name = "UploadPart";
  op.method = "PUT";
  op.bucket = request.bucket;
  op.key = request.key;
  op.query.emplace_back("partNumber", std::to_string(request.part_number));
  op.query.emplace_back("uploadId", request.upload_id);
  op.body = shared_body(request.body);
  if (request.checksum_algorithm) {
    // An unknown name is refused before a request is made, instead of sending a part without the
    // checksum that its upload requires.
    op.required_checksum = checksum_algorithm_from_name(*request.checksum_algorithm);
    if (!op.required_checksum)
      return std::unexpected(construction_error("unsupported checksum algorithm \"" + *request.checksum_algorithm + "\""));
  }
  if (std::holds_alternative<std::monostate>(op.body)) op.body = MemoryBody{};
  op.progress = request.progress;
  // The part may be sent again after a lost answer: a part with the same number in the same upload
  // replaces the earlier one.
  op.flexible_checksum = true;
  auto r = TRY(Executor(*impl_).run(op, cancel));
  UploadPartResult out;
  out.etag = r.headers.get("etag");
  out.checksums = checksums_from_headers(r.headers);
  out.headers = r.headers;
  return out;
}

S3Result<UploadPartCopyResult> S3Client::upload_part_copy(const UploadPartCopyRequest& request,
                                                          const rt::CancellationToken& cancel) const {
  Op op;
  op.name = "UploadPartCopy";
  op.method = "PUT";
  op.bucket = request.bucket;
  op.key = request.key;
  op.query.emplace_back("partNumber", std::to_string(request.part_number));
  op.query.emplace_back("uploadId", request.upload_id);
  op.error_in_success = true;
  op.replay_after_send = false;
  // Scaled by the size of the copied range and not of the whole source, as that is the work for
  // this part.
  op.first_byte_timeout = answer_wait_limit(impl_->http.options().first_byte_timeout, request.range_size, 1);
  op.headers.set("x-amz-copy-source", request.copy_source);
  if (request.copy_source_range) op.headers.set("x-amz-copy-source-range", *request.copy_source_range);
  if (request.copy_source_if_match) op.headers.set("x-amz-copy-source-if-match", *request.copy_source_if_match);
  auto r = TRY(Executor(*impl_).run(op, cancel));
  auto parsed = parse_copy_result(r.body);
  if (!parsed) return std::unexpected(response_error(r, "CopyPartResult"));
  UploadPartCopyResult out;
  out.etag = parsed->etag;
  out.last_modified = parsed->last_modified;
  // The part's checksums come from the XML body here, while upload_part reads them from headers.
  out.checksums = parsed->checksums;
  out.headers = r.headers;
  return out;
}

S3Result<CompleteMultipartUploadResult> S3Client::complete_multipart_upload(
    const CompleteMultipartUploadRequest& request, const rt::CancellationToken& cancel) const {
  Op op;
  op.name = "CompleteMultipartUpload";
  op.method = "POST";
  op.bucket = request.bucket;
  op.key = request.key;
  op.query.emplace_back("uploadId", request.upload_id);
  op.error_in_success = true;
  op.replay_after_send = false;
  // Joining depends on both the bytes and the number of parts. For 10 GiB in 1000 parts the
  // defaults add 10240 * 250 + 1000 * 100 = 2660000 ms to the base.
  op.first_byte_timeout =
      answer_wait_limit(impl_->http.options().first_byte_timeout, request.object_size, request.parts.size());
  std::string xml = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // Parts are written in the order given. The service expects rising part numbers, so the caller
  // has to sort them.
  for (const auto& p : request.parts) {
    xml += "<Part>";
    auto el = [&](const char* name, const std::optional<std::string>& v) {
      // Absent values leave their element out, so a part carries just the checksums that its
      // upload result had.
      if (v) xml += std::string("<") + name + ">" + xml_escape(*v) + "</" + name + ">";
    };
    el("ETag", p.etag);
    el("ChecksumCRC32", p.checksums.crc32);
    el("ChecksumCRC32C", p.checksums.crc32c);
    el("ChecksumCRC64NVME", p.checksums.crc64nvme);
    el("ChecksumSHA1", p.checksums.sha1);
    el("ChecksumSHA256", p.checksums.sha256);
    xml += "<PartNumber>" + std::to_string(p.part_number) + "</PartNumber></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  op.body = MemoryBody{std::move(xml)};
  op.headers.set("Content-Type", "application/xml");
  auto r = TRY(Executor(*impl_).run(op, cancel));
  auto out = TRY(parse_with<CompleteMultipartUploadResult>(r, parse_complete_multipart, "CompleteMultipartUploadResult"));
  // The version id is sent as a header and is not in the XML, so it is filled in after parsing.
  out.version_id = r.headers.get("x-amz-version-id");
  return out;
}

S3Result<void> S3Client::abort_multipart_upload(const AbortMultipartUploadRequest& request,
                                                const rt::CancellationToken& cancel) const {
  Op op;
  op.name = "AbortMultipartUpload";
  op.method = "DELETE";
  op.bucket = request.bucket;
  op.key = request.key;
  // The upload id alone makes this DELETE an abort. Without it the same request would delete the
  // object under the key.
  op.query.emplace_back("uploadId", request.upload_id);
  TRY(Executor(*impl_).run(op, cancel));
  return {};
}

S3Result<ListMultipartUploadsResult> S3Client::list_multipart_uploads(const ListMultipartUploadsRequest& request,
                                                                      const rt::CancellationToken& cancel) const {
  Op op;
  op.name = "ListMultipartUploads";
  op.bucket = request.bucket;
  op.query.emplace_back("uploads", std::nullopt);
  if (request.prefix) op.query.emplace_back("prefix", *request.prefix);
  if (request.delimiter) op.query.emplace_back("delimiter", *request.delimiter);
  if (request.key_marker) op.query.emplace_back("key-marker", *request.key_marker);
  // Works together with the key marker: the two name the place where the last page ended.
  if (request.upload_id_marker) op.query.emplace_back("upload-id-marker", *request.upload_id_marker);
  if (request.max_uploads) op.query.emplace_back("max-uploads", std::to_string(*request.max_uploads));
  auto r = TRY(Executor(*impl_).run(op, cancel));
  return parse_with<ListMultipartUploadsResult>(r, parse_list_multipart_uploads, "ListMultipartUploadsResult");
}

namespace {

// Shared by both presign calls. No S3 request is made, but loading the credentials may take time
// or be cancelled, hence the token.
S3Result<std::string> presign(const S3Client::Impl& impl, const char* method, const PresignRequest& request,
                              bool put, const rt::CancellationToken& cancel) {
  // The upper bound is 7 * 86400 = 604800 seconds.
  if (request.expires.count() < 1 || request.expires.count() > 604800)
    return std::unexpected(construction_error("a presigned URL must expire in 1 second to 7 days"));
  Query q;
  // The version applies to reading only; for an upload it is left out, since a PUT creates its own
  // version.
  if (!put && request.version_id) q.emplace_back("versionId", *request.version_id);
  auto url = Executor(impl).url_for(request.bucket, request.key, q);
  if (!url) return url;
  auto creds = impl.credentials->credentials(cancel);
  if (!creds) {
    S3Error e;
    e.kind = S3ErrorKind::Credentials;
    e.message = "failed to load credentials";
    e.causes.push_back(creds.error().message);
    e.credentials = std::move(creds).error();
    return std::unexpected(std::move(e));
  }
  SigningOptions so;
  so.region = impl.config.region;
  // A default-constructed time stands for now. A given time makes the validity start there, which
  // also allows repeatable results.
  so.time = request.time == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : request.time;
  HttpHeaders signed_headers;
  // Once signed, the content type becomes a condition: whoever uses the URL must send the same
  // Content-Type header, or the signature will not match.
  if (put && request.content_type && !request.content_type->empty()) signed_headers.set("content-type", *request.content_type);
  auto out = presign_url(method, *url, request.expires, *creds, so, signed_headers);
  if (!out) return std::unexpected(construction_error(out.error().message));
  return *out;
}

}  // namespace

S3Result<std::string> S3Client::presign_get_object(const PresignRequest& request,
                                                   const rt::CancellationToken& cancel) const {
  return presign(*impl_, "GET", request, false, cancel);
}

S3Result<std::string> S3Client::presign_put_object(const PresignRequest& request,
                                                   const rt::CancellationToken& cancel) const {
  return presign(*impl_, "PUT", request, true, cancel);
}

}  // namespace orvane::sdk
