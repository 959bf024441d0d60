// The checks every S3 operation of this folder runs on a bucket argument
// before it sends a request.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "lib/result.hpp"

namespace orvane::aws {

// An empty name: `invalid_input` "Choose a bucket first."; then validate_bucket_name
// (1 to 255 bytes of ASCII letters, digits, "-", "." and "_"):
// `invalid_input` "\"{name}\" is not a valid bucket name.". Not retryable.
Result<void> check_bucket_argument(std::string_view bucket);

}  // namespace orvane::aws
