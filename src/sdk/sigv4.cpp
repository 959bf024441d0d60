/*
 * Signs HTTP requests with AWS Signature Version 4, in headers, in a presigned URL, or chunk by
 * chunk for streamed bodies. The request is first reduced to a canonical text, whose hash goes
 * into a string to sign together with the time and the scope of date, region and service; an HMAC
 * under a key derived for that scope gives the signature. Derived keys come from a process-wide
 * cache guarded by a mutex, which hands out copies that the signing functions wipe. Headers must
 * be final before signing, and chunks must be signed in the order they are sent.
 */
#include "sdk/sigv4.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "lib/ascii.hpp"

namespace orvane::sdk {
namespace {

// Trims and collapses runs of spaces, as the canonical header rules ask.
std::string canonical_header_value(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // A gap is only remembered here and written before the next visible character. Leading
      // whitespace finds out empty and is dropped, and trailing whitespace is never written: "  a
      // b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Removes "." and ".." segments and empty segments; keeps a trailing slash.
std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound includes path.size() so that the segment after the last slash is visited as well,
  // even when it is empty.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is ignored, so the path cannot climb above
      // "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  bool trailing = !path.empty() && path.back() == '/';
  if (!path.empty()) {
    // A final dot segment names a directory, so the slash is kept: "/a/b/.." gives "/a/" and
    // "/a/./c" gives "/a/c". Without any slash, rfind returns npos, and adding 1 wraps to 0, which
    // takes the whole path.
    auto last = path.substr(path.rfind('/') + 1);
    if (last == "." || last == "..") trailing = true;
  }
  if (out.empty() || trailing) out += '/';
  return out;
}

// Rebuilds the query in the form SigV4 hashes: sorted pairs, each with an equals sign, so "b=2&a"
// becomes "a=&b=2". Empty items between ampersands vanish.
std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> items;
  std::size_t i = 0;
  while (i < query.size()) {
    std::size_t j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    std::string_view item = query.substr(i, j - i);
    if (!item.empty()) {
      auto eq = item.find('=');
      // Decoding first brings escaped and unescaped input to one spelling and keeps an existing
      // escape from being encoded twice.
      std::string k = uri_encode(uri_decode(item.substr(0, eq)));
      std::string v = eq == std::string_view::npos ? "" : uri_encode(uri_decode(item.substr(eq + 1)));
      items.emplace_back(std::move(k), std::move(v));
    }
    i = j + 1;
  }
  // Sorted after encoding, because SigV4 orders by the encoded names; equal names are then ordered
  // by value.
  std::sort(items.begin(), items.end());
  std::string out;
  for (auto& [k, v] : items) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

// The derived key is as good as the secret for a day: every intermediate is
// wiped before its memory is released.
std::string derive_key(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  std::string seed = "AWS4";
  seed += secret;
  // Four HMACs are chained over date, region, service and the fixed ending, each keyed by the
  // previous raw output. The order is part of the standard, and changing it gives a different key.
  std::string k = hmac_sha256(seed, date);
  OPENSSL_cleanse(seed.data(), seed.size());
  for (std::string_view part : {region, service, std::string_view("aws4_request")}) {
    std::string next = hmac_sha256(k, part);
    OPENSSL_cleanse(k.data(), k.size());
    // The wiped buffer moves into next and is released there, while k takes the fresh value.
    k.swap(next);
  }
  return k;
}

// The last few derived keys of the process, so that the many requests of a
// day with one key and region cost one HMAC each instead of five. An entry
// names its secret only by a keyed BLAKE2b tag (the tag key is random per
// process), never by a copy of the secret; a key is wiped when its entry is
// replaced. Bounded: the least recently used entry makes room.
class SigningKeyCache {
 public:
  static constexpr std::size_t kCapacity = 16;
  using Tag = std::array<unsigned char, crypto_generichash_BYTES>;
  using Key = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

  SigningKeyCache() {
    // sodium_init returns 1 when the library was already initialized, so just negative values
    // count as failure.
    if (sodium_init() < 0) return;  // tags stay unusable: every key is derived afresh
    randombytes_buf(tag_key_.data(), tag_key_.size());
    usable_ = true;
  }
  ~SigningKeyCache() {
    OPENSSL_cleanse(tag_key_.data(), tag_key_.size());
    for (auto& e : entries_) wipe(e);
  }
  SigningKeyCache(const SigningKeyCache&) = delete;
  SigningKeyCache& operator=(const SigningKeyCache&) = delete;

  std::string get(std::string_view secret, std::string_view date, std::string_view region, std::string_view service) {
    if (!usable_) {
      derivations_.fetch_add(1, std::memory_order_relaxed);
      return derive_key(secret, date, region, service);
    }
    // The tag is computed before taking the lock, so hashing the secret does not hold up other
    // threads.
    Tag tag;
    crypto_generichash(tag.data(), tag.size(), reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                       tag_key_.data(), tag_key_.size());
    {
      std::lock_guard lock(mutex_);
      for (auto& e : entries_) {
        // All scope fields and the tag must match, so a new day, another region or a changed
        // secret misses and derives its own key. The tags are compared in constant time.
        if (e.used && e.date == date && e.region == region && e.service == service &&
            sodium_memcmp(e.tag.data(), tag.data(), tag.size()) == 0) {
          // A hit also counts as use, which keeps busy keys away from replacement.
          e.last_use = ++clock_;
          // Returns a copy, so the caller can wipe its string without damaging the cached key.
          return std::string(reinterpret_cast<const char*>(e.key.data()), e.key.size());
        }
      }
    }
    // Derived outside the lock; two threads missing together both derive
    // and the second stores the same key again.
    derivations_.fetch_add(1, std::memory_order_relaxed);
    std::string key = derive_key(secret, date, region, service);
    // A result of any other length is returned but not stored, which keeps the memcpy below within
    // the slot.
    if (key.size() == Key{}.size()) {
      std::lock_guard lock(mutex_);
      Entry* slot = &entries_[0];
      // The first unused entry wins at once; otherwise the smallest last_use does. With uses 5, 3
      // and 9, the entry with 3 is replaced.
      for (auto& e : entries_) {
        if (!e.used) {
          slot = &e;
          break;
        }
        if (e.last_use < slot->last_use) slot = &e;
      }
      wipe(*slot);
      slot->used = true;
      slot->tag = tag;
      slot->date = date;
      slot->region = region;
      slot->service = service;
      std::memcpy(slot->key.data(), key.data(), key.size());
      slot->last_use = ++clock_;
    }
    sodium_memzero(tag.data(), tag.size());
    return key;
  }

  // Relaxed order is enough, as the counter is read on its own and guards no other data.
  std::uint64_t derivations() const { return derivations_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    bool used = false;
    Tag tag{};
    std::string date, region, service;
    Key key{};
    std::uint64_t last_use = 0;
  };
  // Clears the key and tag and marks the entry free. Date, region and service are left behind, but
  // get ignores them once used is false. For an entry in use, the caller must hold mutex_, except
  // in the destructor.
  static void wipe(Entry& e) {
    OPENSSL_cleanse(e.key.data(), e.key.size());
    OPENSSL_cleanse(e.tag.data(), e.tag.size());
    e.used = false;
  }

  bool usable_ = false;
  std::array<unsigned char, crypto_generichash_KEYBYTES> tag_key_{};
  std::mutex mutex_;
  std::array<Entry, kCapacity> entries_;  // guarded by mutex_
  std::uint64_t clock_ = 0;               // guarded by mutex_
  std::atomic<std::uint64_t> derivations_{0};
};

// Never destroyed: a request still signing on a worker thread while the
// process exits must not find it gone. Its keys are wiped as they are
// replaced; what is left goes with the process.
SigningKeyCache& signing_key_cache() {
  static SigningKeyCache* cache = new SigningKeyCache();
  return *cache;
}

// The caller wipes the returned key once it has signed.
std::string signing_key(const Credentials& c, std::string_view date, const SigningOptions& o) {
  return signing_key_cache().get(c.secret_access_key.reveal(), date, o.region, o.service);
}

// The text to hash, and the header list it contains. The Authorization header must repeat exactly
// that list, so both are built in one pass.
struct Canonical {
  std::string request;
  std::string signed_headers;
};

Canonical canonical_request(std::string_view method, const UrlParts& url, std::string_view query,
                            const HttpHeaders& headers, std::string_view payload_hash, const SigningOptions& o) {
  // The map sorts by lowercase name, which is the order SigV4 requires for both the header lines
  // and the list of names.
  std::map<std::string, std::string> hdrs;
  for (const auto& [name, value] : headers) {
    std::string key = ascii_lower(name);
    std::string v = canonical_header_value(value);
    auto it = hdrs.find(key);
    if (it == hdrs.end()) {
      hdrs.emplace(std::move(key), std::move(v));
    } else {
      // Repeated headers are joined by commas in their original order: values a and b under one
      // name give "a,b" on one line.
      it->second += ',';
      it->second += v;
    }
  }
  std::string path = url.path.empty() ? "/" : url.path;
  // S3 paths are signed as given, because an object key may contain empty or dot segments that
  // normalizing would remove, naming another object. Other services get the normalized path.
  if (!o.s3_path_rules) path = uri_encode(normalize_path(uri_decode(path)), true);
  Canonical c;
  c.request.reserve(512);
  c.request += method;
  c.request += '\n';
  c.request += path;
  c.request += '\n';
  c.request += canonical_query(query);
  c.request += '\n';
  for (const auto& [k, v] : hdrs) {
    c.request += k;
    c.request += ':';
    c.request += v;
    c.request += '\n';
    if (!c.signed_headers.empty()) c.signed_headers += ';';
    c.signed_headers += k;
  }
  // Each header line already ends in a newline, so this one adds the blank line that closes the
  // header block. The payload hash at the end gets no newline.
  c.request += '\n';
  c.request += c.signed_headers;
  c.request += '\n';
  c.request += payload_hash;
  return c;
}

// A default-constructed time means the current clock. Callers use the result once per request, so
// timestamp and scope come from the same instant.
std::chrono::system_clock::time_point signing_time(const SigningOptions& o) {
  return o.time == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : o.time;
}

}  // namespace

// Grows when a key has to be derived and stays put on a cache hit, so the difference between two
// readings shows how well the cache works.
std::uint64_t signing_key_derivations() { return signing_key_cache().derivations(); }

std::string hex_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The unsigned cast keeps the shift in the range 0 to 15: byte 0xAF gives 10 and 15, written
    // "af". SigV4 expects lowercase digits.
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Hashes length bytes of the file from offset in blocks of up to 128 KiB, so a large part does not
// have to fit in memory. A length of 0 gives the hash of empty input, but the file must still
// open.
SigningResult<std::string> sha256_hex_file(const std::filesystem::path& path, std::uint64_t offset,
                                           std::uint64_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SigningError{"cannot open " + path.string() + ": " + std::strerror(errno)});
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 17);
  std::uint64_t done = 0;
  while (done < length) {
    // The last block is cut to what remains: with full reads, 300000 bytes are taken as 131072,
    // 131072 and 37856.
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - done));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // An end of file before length bytes is an error, since a hash over fewer bytes would not
    // match the body that was announced.
    if (n <= 0) {
      // Saved first, because the cleanup calls may change errno.
      int err = errno;
      EVP_MD_CTX_free(ctx);
      ::close(fd);
      return std::unexpected(SigningError{"cannot read " + path.string() + ": " +
                                          (n == 0 ? std::string("file is shorter than expected") : std::strerror(err))});
    }
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Returns the raw bytes and not hex, since derive_key feeds each output into the next HMAC. The
// explicit length preserves zero bytes.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Formats UTC as eight date digits, T, six time digits and Z. Signing code takes the first eight
// characters as the scope date, so the layout must not change.
std::string to_amz_date(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Adds the signing headers to the caller's headers and returns the intermediate texts along with
// the signature. An invalid URL is reported before any header is touched.
SigningResult<SigningDebug> sign_request_debug(std::string_view method, std::string_view url, HttpHeaders& headers,
                                               std::string_view payload_hash, const Credentials& credentials,
                                               const SigningOptions& options) {
  auto parts = parse_url(url);
  if (!parts) return std::unexpected(SigningError{"invalid URL: " + std::string(url)});
  std::string amz_date = to_amz_date(signing_time(options));
  std::string date = amz_date.substr(0, 8);
  // A request signed before may still carry its old signature. Left in place, it would become one
  // of the signed headers and then be overwritten below, breaking the new signature.
  headers.remove("authorization");
  if (!headers.contains("host")) headers.set("host", parts->authority());
  headers.set("x-amz-date", amz_date);
  if (options.add_content_sha256_header) headers.set("x-amz-content-sha256", payload_hash);
  if (!credentials.session_token.empty()) headers.set("x-amz-security-token", credentials.session_token.reveal());

  // All headers present at this point are signed, so the ones set above must come first. Changing
  // a signed header afterwards invalidates the signature.
  Canonical c = canonical_request(method, *parts, parts->query, headers, payload_hash, options);
  std::string scope = date + "/" + options.region + "/" + options.service + "/aws4_request";
  SigningDebug d;
  d.canonical_request = c.request;
  d.string_to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(c.request);
  std::string key = signing_key(credentials, date, options);
  d.signature = hex_encode(hmac_sha256(key, d.string_to_sign));
  OPENSSL_cleanse(key.data(), key.size());
  d.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
                    ", SignedHeaders=" + c.signed_headers + ", Signature=" + d.signature;
  headers.set("Authorization", d.authorization);
  return d;
}

// The chain starts from the signature of the request headers. Because previous_ is initialized
// from seed_, seed_ has to be declared before it in the class.
ChunkSigner::ChunkSigner(std::string key, std::string amz_date, std::string scope, std::string seed_signature)
    : key_(std::move(key)),
      amz_date_(std::move(amz_date)),
      scope_(std::move(scope)),
      seed_(std::move(seed_signature)),
      previous_(seed_) {}

// The signer holds its key for the whole upload, so the wipe happens here and not after each
// signature.
ChunkSigner::~ChunkSigner() { OPENSSL_cleanse(key_.data(), key_.size()); }

// Each signature covers the one before it, so a chunk that is dropped, repeated or reordered
// breaks the chain. Call it once per chunk in sending order; a retry of the body needs a new
// signer.
std::string ChunkSigner::sign_chunk(std::string_view data) {
  std::string to_sign = "AWS4-HMAC-SHA256-PAYLOAD\n" + amz_date_ + "\n" + scope_ + "\n" + previous_ + "\n" +
                        std::string(kEmptyPayloadHash) + "\n" + sha256_hex(data);
  previous_ = hex_encode(hmac_sha256(key_, to_sign));
  return previous_;
}

// Continues the same chain, so it belongs after the last chunk. The trailer text is hashed exactly
// as passed and must already be in canonical form.
std::string ChunkSigner::sign_trailer(std::string_view canonical_trailer) {
  std::string to_sign = "AWS4-HMAC-SHA256-TRAILER\n" + amz_date_ + "\n" + scope_ + "\n" + previous_ + "\n" +
                        sha256_hex(canonical_trailer);
  previous_ = hex_encode(hmac_sha256(key_, to_sign));
  return previous_;
}

// Signs the headers with streaming_marker in place of a body hash and returns a signer seeded with
// that signature.
SigningResult<ChunkSigner> sign_request_streaming(std::string_view method, std::string_view url, HttpHeaders& headers,
                                                  std::string_view streaming_marker, const Credentials& credentials,
                                                  const SigningOptions& options) {
  auto d = sign_request_debug(method, url, headers, streaming_marker, credentials, options);
  if (!d) return std::unexpected(std::move(d).error());
  // Read back from the header instead of the clock, so that the chunks use the time of the request
  // even if midnight passes in between. The header is present because signing has just set it.
  std::string amz_date = *headers.get("x-amz-date");
  std::string date = amz_date.substr(0, 8);
  std::string scope = date + "/" + options.region + "/" + options.service + "/aws4_request";
  return ChunkSigner(signing_key(credentials, date, options), amz_date, scope, d->signature);
}

SigningResult<void> sign_request(std::string_view method, std::string_view url, HttpHeaders& headers,
                                 std::string_view payload_hash, const Credentials& credentials,
                                 const SigningOptions& options) {
  auto r = sign_request_debug(method, url, headers, payload_hash, credentials, options);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

SigningResult<std::string> presign_url(std::string_view method, std::string_view url, std::chrono::seconds expires,
                                       const Credentials& credentials, const SigningOptions& options,
                                       const HttpHeaders& signed_headers) {
  // The upper bound is 7 x 24 x 3600 = 604800 seconds, the longest lifetime SigV4 allows.
  if (expires.count() < 1 || expires.count() > 604800)
    return std::unexpected(SigningError{"a presigned URL must expire in 1 second to 7 days"});
  auto parts = parse_url(url);
  if (!parts) return std::unexpected(SigningError{"invalid URL: " + std::string(url)});
  std::string amz_date = to_amz_date(signing_time(options));
  std::string date = amz_date.substr(0, 8);
  std::string scope = date + "/" + options.region + "/" + options.service + "/aws4_request";

  // Works on a copy. Whoever uses the URL must send these same headers with the same values, as
  // they are part of the signature.
  HttpHeaders headers = signed_headers;
  if (!headers.contains("host")) headers.set("host", parts->authority());
  std::string signed_names;
  {
    // The list goes into the query, which is itself signed, so it is needed before
    // canonical_request runs. Lowercasing, sorting and removing duplicates yields the same list
    // that function builds from its map.
    std::vector<std::string> names;
    for (const auto& [n, v] : headers) names.push_back(ascii_lower(n));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (auto& n : names) {
      if (!signed_names.empty()) signed_names += ';';
      signed_names += n;
    }
  }
  std::string query = parts->query;
  // Values are encoded here but names are not, so names must need no escaping. The order of calls
  // does not affect the signature, because canonical_query sorts the pairs.
  auto add = [&](std::string_view k, std::string_view v) {
    if (!query.empty()) query += '&';
    query += k;
    query += '=';
    query += uri_encode(v);
  };
  add("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  add("X-Amz-Credential", credentials.access_key_id + "/" + scope);
  add("X-Amz-Date", amz_date);
  add("X-Amz-Expires", std::to_string(expires.count()));
  if (!credentials.session_token.empty()) add("X-Amz-Security-Token", credentials.session_token.reveal());
  add("X-Amz-SignedHeaders", signed_names);

  // The body is unknown when the URL is made, so a fixed marker stands where its hash would be.
  // The extended query is passed, not the one in parts.
  Canonical c = canonical_request(method, *parts, query, headers, kUnsignedPayload, options);
  std::string sts = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(c.request);
  std::string key = signing_key(credentials, date, options);
  std::string signature = hex_encode(hmac_sha256(key, sts));
  OPENSSL_cleanse(key.data(), key.size());
  // Added after hashing, since a signature cannot cover itself.
  add("X-Amz-Signature", signature);

  // An empty path is written as "/", matching what canonical_request signed.
  std::string out = parts->scheme + "://" + parts->authority() + (parts->path.empty() ? "/" : parts->path);
  out += '?';
  out += query;
  return out;
}

}  // namespace orvane::sdk
