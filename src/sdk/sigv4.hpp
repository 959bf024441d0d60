// AWS Signature Version 4: request signing in the Authorization header and
// presigned query-string URLs.
//
// The URL handed in is the one that goes on the wire (percent-encoded). For
// S3 (`SigningOptions::s3_path_rules`, the default) its path is the canonical
// URI as is; for other services the path is normalised and encoded again, as
// the signature rules for those services ask.
//
// The signing key derived from a secret for a day, region and service is
// kept (see signing_key_derivations) so that most requests skip its four
// HMACs; a signature is the same whether its key was kept or derived.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <expected>
#include <filesystem>

#include "sdk/credentials_types.hpp"
#include "sdk/http_client.hpp"

namespace orvane::sdk {

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// SHA-256 of the empty string.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A request that cannot be signed (bad URL, bad lifetime) or a payload file
// that cannot be read.
struct SigningError {
  std::string message;
};
template <class T>
using SigningResult = std::expected<T, SigningError>;

struct SigningOptions {
  std::string service = "s3";
  std::string region = "us-east-1";
  // Signing time; defaults to now when left at the epoch.
  std::chrono::system_clock::time_point time{};
  // S3 path rules: no normalisation, no second encoding of the path.
  bool s3_path_rules = true;
  // Add "x-amz-content-sha256" with the payload hash (S3 requires it).
  bool add_content_sha256_header = true;
};

// Lowercase hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);
// Lowercase hex SHA-256 of `length` bytes of a file starting at `offset`.
SigningResult<std::string> sha256_hex_file(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length);
std::string hmac_sha256(std::string_view key, std::string_view data);   // raw bytes
std::string hex_encode(std::string_view bytes);
std::string to_amz_date(std::chrono::system_clock::time_point time);    // "20150830T123600Z"

// Signs in place: sets "host" when missing, "x-amz-date",
// "x-amz-content-sha256" (per options), "x-amz-security-token" when the
// credentials carry a token, and "Authorization". Every header present is
// signed. `payload_hash` is the hex SHA-256 of the body or kUnsignedPayload.
// Fails only on an unparsable URL.
SigningResult<void> sign_request(std::string_view method, std::string_view url, HttpHeaders& headers,
                          std::string_view payload_hash, const Credentials& credentials,
                          const SigningOptions& options);

// Payload markers of a body sent aws-chunked.
inline constexpr std::string_view kStreamingSignedPayload = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
inline constexpr std::string_view kStreamingSignedPayloadTrailer = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER";
inline constexpr std::string_view kStreamingUnsignedPayloadTrailer = "STREAMING-UNSIGNED-PAYLOAD-TRAILER";

// Signs the chunks of a body sent aws-chunked with a signed payload: each
// chunk's signature chains from the one before, starting at the request's
// own (the seed). Holds the day's signing key: keep it no longer than the
// request; it is wiped on destruction.
class ChunkSigner {
 public:
  ChunkSigner() = default;
  ChunkSigner(std::string key, std::string amz_date, std::string scope, std::string seed_signature);
  ~ChunkSigner();
  ChunkSigner(const ChunkSigner&) = default;
  ChunkSigner& operator=(const ChunkSigner&) = default;

  // The signature of the next chunk (the last chunk is empty).
  std::string sign_chunk(std::string_view data);
  // The signature of the trailing headers, given as "name:value\n" lines.
  std::string sign_trailer(std::string_view canonical_trailer);
  // Back to the first chunk (the body is sent again).
  void restart() { previous_ = seed_; }

 private:
  std::string key_, amz_date_, scope_, seed_, previous_;
};

// Signs like sign_request with `streaming_marker` as the payload hash and
// returns the signer of the chunks that follow.
SigningResult<ChunkSigner> sign_request_streaming(std::string_view method, std::string_view url, HttpHeaders& headers,
                                                  std::string_view streaming_marker, const Credentials& credentials,
                                                  const SigningOptions& options);

// Returns `url` with the X-Amz-* query parameters of a presigned request.
// `expires` must be 1 second to 7 days (604800 s); anything else fails. `signed_headers` may add headers the user of the URL
// must send (the host header is always signed). Payload is UNSIGNED-PAYLOAD.
SigningResult<std::string> presign_url(std::string_view method, std::string_view url, std::chrono::seconds expires,
                                const Credentials& credentials, const SigningOptions& options,
                                const HttpHeaders& signed_headers = {});

// How many signing keys this process has derived, rather than found among
// the last 16 it derived (each named by a keyed tag of its secret, the
// date, the region and the service; wiped when pushed out). For tests.
std::uint64_t signing_key_derivations();

// The intermediate texts, exposed for the test vectors.
struct SigningDebug {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
  std::string authorization;
};
SigningResult<SigningDebug> sign_request_debug(std::string_view method, std::string_view url, HttpHeaders& headers,
                                        std::string_view payload_hash, const Credentials& credentials,
                                        const SigningOptions& options);

}  // namespace orvane::sdk
