#include "aws/written_object.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "aws/errors.hpp"

namespace orvane::aws {

namespace {

std::string_view bare_etag(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag.substr(1, etag.size() - 2);
  return etag;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool same_etag(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return false;
  const std::string_view x = bare_etag(*a), y = bare_etag(*b);
  return !x.empty() && x == y;
}

bool is_expected_object(const ExpectedObject& expected, const ObjectDetails& found) {
  return found.size == expected.size && same_etag(found.etag, expected.etag);
}

std::optional<std::string> multipart_etag(const std::vector<sdk::CompletedPart>& parts) {
  if (parts.empty()) return std::nullopt;
  std::string digests;
  digests.reserve(parts.size() * 16);
  for (const sdk::CompletedPart& part : parts) {
    if (!part.etag) return std::nullopt;
    const std::string_view hex = bare_etag(*part.etag);
    if (hex.size() != 32) return std::nullopt;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      digests += static_cast<char>(hi * 16 + lo);
    }
  }
  return fmt::format("\"{}-{}\"", sdk::md5_hex(digests), parts.size());
}

bool holds_expected_object(const sdk::S3Client& client, std::string_view bucket, std::string_view key,
                           const ExpectedObject& expected) {
  if (!expected.etag) return false;
  auto found = fetch_object_details(client, bucket, key, rt::CancellationToken());
  return found && is_expected_object(expected, *found);
}

Result<std::optional<std::string>> complete_multipart_settled(const sdk::S3Client& client,
                                                              const sdk::CompleteMultipartUploadRequest& request,
                                                              const ExpectedObject& expected,
                                                              const rt::CancellationToken& cancel,
                                                              const std::function<bool()>& abort) {
  auto completed = client.complete_multipart_upload(request, cancel);
  if (completed) return completed->etag;
  // The upload is aborted in every case: after a completion that went
  // through there is nothing left to abort, and one that did not must leave
  // no upload behind. A completion still at work when the answer was given
  // up on either has taken the upload by the time the abort is answered
  // (which then finds none) or never will.
  const bool taken = abort();
  if (completed.error().answer_unknown()) {
    if (holds_expected_object(client, request.bucket, request.key, expected)) return expected.etag;
    // Taken but not in place yet: the server is still assembling the object.
    // It is waited for, as long again as the completion's answer was.
    if (taken && expected.etag) {
      const auto until =
          std::chrono::steady_clock::now() +
          sdk::answer_wait_limit(client.http_client().options().first_byte_timeout, request.object_size,
                                 request.parts.size());
      auto pause = std::chrono::milliseconds(250);
      while (!cancel.wait_until(std::min(until, std::chrono::steady_clock::now() + pause))) {
        if (holds_expected_object(client, request.bucket, request.key, expected)) return expected.etag;
        if (std::chrono::steady_clock::now() >= until) break;
        pause = std::min(pause * 2, std::chrono::milliseconds(5000));
      }
    }
  }
  if (cancel.is_cancelled()) return fail(AppError::make(ErrorCode::Cancelled, "The operation was cancelled."));
  return fail(app_error_from_sdk(completed.error()));
}

}  // namespace orvane::aws
