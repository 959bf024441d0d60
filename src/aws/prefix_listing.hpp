// One page of a flat listing under a prefix: the step with which folder
// expansions walk every object below a folder, markers included.
//
// Thread-safety: may run concurrently on a shared client; blocks the calling
// thread on the request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/objects.hpp"
#include "lib/result.hpp"
#include "runtime/cancellation.hpp"
#include "sdk/s3_client.hpp"

namespace orvane::aws {

// Most keys one page carries.
inline constexpr int PREFIX_PAGE_KEYS = 1000;

struct PrefixPage {
  std::vector<ObjectEntry> objects;  // in listing order
  bool truncated = false;
  std::optional<std::string> next_token;
};

// One ListObjectsV2 page with Prefix = `prefix`, MaxKeys 1000, the
// continuation token when given and no delimiter. A token already cancelled
// sends nothing; a cancellation while the request waits abandons it.
// Errors: `cancelled` "The operation was cancelled." (not retryable); an S3
// failure as app_error_from_sdk classifies it.
Result<PrefixPage> list_prefix_page(const sdk::S3Client& client, std::string_view bucket, std::string_view prefix,
                                    const std::optional<std::string>& continuation_token,
                                    const rt::CancellationToken& cancel);

}  // namespace orvane::aws
