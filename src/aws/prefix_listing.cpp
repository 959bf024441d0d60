/*
 * Sends one listing request per call and maps the answer to a page, keeping no state in between,
 * so a caller walks a prefix by passing each page's next_token to the next call while truncated is
 * set.
 */
#include "aws/prefix_listing.hpp"

#include "aws/errors.hpp"

namespace orvane::aws {

Result<PrefixPage> list_prefix_page(const sdk::S3Client& client, std::string_view bucket, std::string_view prefix,
                                    const std::optional<std::string>& continuation_token,
                                    const rt::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return fail(AppError::make(ErrorCode::Cancelled, "The operation was cancelled."));
  sdk::ListObjectsV2Request request;
  request.bucket = bucket;
  request.prefix = std::string(prefix);
  request.max_keys = PREFIX_PAGE_KEYS;
  request.continuation_token = continuation_token;
  auto listed = client.list_objects_v2(request, cancel);
  if (!listed) {
    // The token may fire while the request waits; whatever error the client then returns is
    // reported as a cancellation, not as an S3 failure.
    if (cancel.is_cancelled()) return fail(AppError::make(ErrorCode::Cancelled, "The operation was cancelled."));
    return fail(app_error_from_sdk(listed.error()));
  }
  PrefixPage page;
  page.objects.reserve(listed->contents.size());
  for (const auto& summary : listed->contents) page.objects.push_back(to_object_entry(summary));
  page.truncated = listed->is_truncated;
  page.next_token = std::move(listed->next_continuation_token);
  return page;
}

}  // namespace orvane::aws
