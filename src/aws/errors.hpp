// The one conversion of a failed S3 request into an AppError, and its parts:
// the classification of S3 error codes and HTTP statuses, the conversion of
// credential-provider failures and the detail text built from a failure's
// chain of causes.
//
// Every S3 operation of the program reports its failures through
// app_error_from_sdk, so callers act on one set of codes (`not_found` read as
// absence, eviction after `invalid_credentials`, retries of retryable errors).
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/app_error.hpp"
#include "sdk/credentials_types.hpp"
#include "sdk/s3_types.hpp"

namespace orvane::aws {

// The AppError of a failed S3 request. A credential-provider failure decides
// the result whatever else went wrong; otherwise the kind of failure does
// (construction, timeout, dispatch, unparsable response, service error). A
// request abandoned because its cancellation token fired is `cancelled`
// "The operation was cancelled.", not retryable. Never fails.
AppError app_error_from_sdk(const sdk::S3Error& error);

// The AppError of a credential-provider failure. Never fails.
AppError app_error_from_credentials(const sdk::CredentialsError& error);

// `text`, then each cause that differs from the text kept before it, at most
// seven texts in all, joined by ": ".
std::string error_chain_detail(std::string_view text, std::span<const std::string> causes);

struct S3Classification {
  ErrorCode code;
  std::string_view message;
};

// Classifies an S3 error code (compared exactly, case-sensitive; empty or
// absent counts as unknown) with the HTTP status; codes not in the table, and
// codes accepted only with status 400 when the status differs, fall back to
// the status alone.
S3Classification classify_s3_error(std::optional<std::string_view> code, std::uint16_t status);

// The "x-amz-bucket-region" header of the response the failure carries; none
// when there was no response or it has no such header.
std::optional<std::string> bucket_region_header(const sdk::S3Error& error);

}  // namespace orvane::aws
