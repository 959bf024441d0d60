/*
 * Refuses an empty bucket name with its own message and leaves other names to the general name
 * rule.
 */
#include "aws/bucket_checks.hpp"

#include "profiles/validation.hpp"

namespace orvane::aws {

Result<void> check_bucket_argument(std::string_view bucket) {
  if (bucket.empty()) {
    return fail(AppError::full(ErrorCode::InvalidInput, "Choose a bucket first.", std::nullopt, false));
  }
  return validate_bucket_name(bucket);
}

}  // namespace orvane::aws
