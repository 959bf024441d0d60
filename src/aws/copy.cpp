#include "aws/copy.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include <fmt/format.h>

#include "aws/copy_internal.hpp"
#include "aws/errors.hpp"
#include "aws/keys.hpp"
#include "lib/log.hpp"
#include "lib/part_pool.hpp"

namespace orvane::aws {

namespace {

constexpr std::string_view kLogTarget = "orvane_lib::aws::copy";
constexpr std::uint64_t kMiB = 1048576;

std::atomic<std::uint64_t> g_multipart_threshold{MULTIPART_COPY_THRESHOLD};

AppError refuse(std::string_view message) {
  return AppError::full(ErrorCode::InvalidInput, message, std::nullopt, false);
}

AppError cancelled() { return AppError::make(ErrorCode::Cancelled, "The operation was cancelled."); }

bool is_metadata_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

std::string encode_bytes(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || (keep_slash && c == '/');
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// Storage class, encryption and bucket key of the source, as both paths send them.
void carry_source_settings(const ObjectDetails& source, sdk::ObjectHeaders& headers) {
  if (source.storage_class != "STANDARD") headers.storage_class = source.storage_class;
  SourceEncryption sse = sse_from_source(source);
  headers.server_side_encryption = sse.algorithm;
  headers.sse_kms_key_id = sse.kms_key_id;
  headers.bucket_key_enabled = source.bucket_key_enabled;
}

void set_content_headers(const MetadataUpdate& update, sdk::ObjectHeaders& headers) {
  headers.content_type = update.content_type;
  headers.cache_control = update.cache_control;
  headers.content_disposition = update.content_disposition;
  headers.content_encoding = update.content_encoding;
  headers.content_language = update.content_language;
  headers.metadata = update.metadata;
}

// The tagging text of the source ("k=v&k2=v2"), none when it has no tags or
// the store does not keep tags. Any other failure ends the copy: going on
// would report success for a copy that silently lost the source's tags (and a
// move would then delete the only tagged object).
Result<std::optional<std::string>> source_tagging(const CopyRequest& request) {
  sdk::GetObjectTaggingRequest tagging;
  tagging.bucket = request.source.bucket;
  tagging.key = request.source.key;
  auto tags = request.source.client.get_object_tagging(tagging, rt::CancellationToken());
  if (!tags) {
    AppError e = app_error_from_sdk(tags.error());
    if (e.code == ErrorCode::Unsupported || e.code == ErrorCode::NotFound) return std::nullopt;
    return fail(std::move(e));
  }
  if (tags->tags.empty()) return std::nullopt;
  std::string text;
  for (const auto& [k, v] : tags->tags) {
    if (!text.empty()) text += '&';
    text += percent_encode(k) + "=" + percent_encode(v);
  }
  return text;
}

}  // namespace

void set_multipart_copy_threshold_for_testing(std::uint64_t bytes) { g_multipart_threshold = bytes; }

std::string copy_source_header(std::string_view bucket, std::string_view key) {
  return std::string(bucket) + "/" + encode_bytes(key, /*keep_slash=*/true);
}

std::string percent_encode(std::string_view text) { return encode_bytes(text, /*keep_slash=*/false); }

SourceEncryption sse_from_source(const ObjectDetails& source) {
  const auto& sse = source.server_side_encryption;
  if (sse == "AES256") return {*sse, std::nullopt};
  if (sse == "aws:kms" || sse == "aws:kms:dsse") return {*sse, source.sse_kms_key_id};
  return {};
}

CopyPartPlan plan_copy_parts(std::uint64_t size, std::uint64_t preferred) {
  std::uint64_t floor = (size + MAX_COPY_PARTS - 1) / MAX_COPY_PARTS;
  floor = (floor + kMiB - 1) / kMiB * kMiB;
  std::uint64_t part_size = std::max({floor, preferred, MIN_COPY_PART_SIZE});
  return CopyPartPlan{part_size, (size + part_size - 1) / part_size};
}

Result<void> validate_metadata_update(const MetadataUpdate& update) {
  std::uint64_t total = 0;
  for (const auto& [key, value] : update.metadata) {
    if (key.empty() || !std::all_of(key.begin(), key.end(), is_metadata_key_char)) {
      return fail(refuse(fmt::format("Metadata key \"{}\" is invalid. Use letters, digits, '-', '_' and '.'.", key)));
    }
    if (contains_control_character(value)) {
      return fail(refuse(fmt::format("Metadata value for \"{}\" contains control characters.", key)));
    }
    total += key.size() + value.size();
  }
  if (total > USER_METADATA_LIMIT) return fail(refuse("User metadata is limited to 2 KB in total."));
  for (const auto* header : {&update.content_type, &update.cache_control, &update.content_disposition,
                             &update.content_encoding, &update.content_language}) {
    if (*header && contains_control_character(**header)) {
      return fail(refuse("Header values must not contain control characters."));
    }
  }
  return {};
}

Result<CopyOutcome> copy_object(const CopyRequest& request) {
  const CopyEndpoint& src = request.source;
  const CopyEndpoint& dst = request.destination;
  TRY_VOID(validate_object_key(dst.key));
  if (src.bucket == dst.bucket && src.key == dst.key && !request.update) {
    return fail(refuse("The source and destination are the same object."));
  }
  ObjectDetails source = TRY(fetch_object_details(src.client, src.bucket, src.key));
  if (source.sse_customer_algorithm) {
    return fail(AppError::full(ErrorCode::Unsupported,
                               "Objects encrypted with customer-provided keys (SSE-C) cannot be copied without the key.",
                               std::nullopt, false));
  }
  if (request.update) TRY_VOID(validate_metadata_update(*request.update));
  if (source.size > g_multipart_threshold.load()) return multipart_copy(request, source);

  sdk::CopyObjectRequest copy;
  copy.bucket = dst.bucket;
  copy.key = dst.key;
  copy.copy_source = copy_source_header(src.bucket, src.key);
  copy.copy_source_if_match = source.etag;
  copy.tagging_directive = "COPY";
  copy.source_size = source.size;
  carry_source_settings(source, copy.headers);
  if (request.update) {
    copy.metadata_directive = "REPLACE";
    set_content_headers(*request.update, copy.headers);
    copy.headers.website_redirect_location = source.website_redirect_location;
    // REPLACE drops every header not sent; Expires is not part of what the
    // user edits, so it is kept as the source has it.
    copy.headers.expires = source.expires;
  }
  if (request.cancel.is_cancelled()) return fail(cancelled());
  // The copy of one request has the source's bytes and so, as S3 computes
  // it, the source's ETag.
  const ExpectedObject expected{source.etag, source.size};
  if (request.on_write) request.on_write(source, expected);
  auto result = dst.client.copy_object(copy, request.cancel);
  if (!result) {
    if (!request.cancel.is_cancelled()) return fail(app_error_from_sdk(result.error()));
    // Cancelled once the request went out: the server may have carried it
    // out all the same, and then the copy is done. A rewrite onto itself
    // leaves the same bytes either way and cannot be told.
    const bool settled = result.error().answer_unknown() && !request.update &&
                         holds_expected_object(dst.client, dst.bucket, dst.key, expected);
    if (!settled) return fail(cancelled());
    if (request.progress) request.progress(source.size);
    return CopyOutcome{source.etag, source.size, source.etag};
  }
  if (request.progress) request.progress(source.size);
  return CopyOutcome{result->etag, source.size, source.etag};
}

bool abort_multipart_copy(const CopyRequest& request, const std::string& upload_id) {
  sdk::AbortMultipartUploadRequest abort;
  abort.bucket = request.destination.bucket;
  abort.key = request.destination.key;
  abort.upload_id = upload_id;
  // Not cancellable: it also runs after the copy was cancelled.
  auto r = request.destination.client.abort_multipart_upload(abort, rt::CancellationToken());
  if (r) return false;
  if (r.error().code == "NoSuchUpload") return true;
  AppError e = app_error_from_sdk(r.error());
  log::warn(kLogTarget, "failed to abort multipart copy", {{"error", e.message}});
  return false;
}

Result<CopyOutcome> multipart_copy(const CopyRequest& request, const ObjectDetails& source) {
  const CopyEndpoint& dst = request.destination;

  sdk::CreateMultipartUploadRequest create;
  create.bucket = dst.bucket;
  create.key = dst.key;
  if (request.update) {
    set_content_headers(*request.update, create.headers);
  } else {
    create.headers.content_type = source.content_type;
    create.headers.cache_control = source.cache_control;
    create.headers.content_disposition = source.content_disposition;
    create.headers.content_encoding = source.content_encoding;
    create.headers.content_language = source.content_language;
    create.headers.metadata = source.metadata;
  }
  // CreateMultipartUpload copies nothing from the source; Expires is carried
  // like the other headers so a large copy keeps it as a small one does.
  create.headers.expires = source.expires;
  create.headers.tagging = TRY(source_tagging(request));
  carry_source_settings(source, create.headers);
  create.headers.website_redirect_location = source.website_redirect_location;
  auto created = dst.client.create_multipart_upload(create, rt::CancellationToken());
  if (!created) return fail(app_error_from_sdk(created.error()));
  if (!created->upload_id || created->upload_id->empty()) {
    return fail(AppError::full(ErrorCode::Service, "The service did not return an upload ID.", std::nullopt, false));
  }
  const std::string upload_id = *created->upload_id;

  const CopyPartPlan plan = plan_copy_parts(source.size, request.part_size);
  const std::string copy_source = copy_source_header(request.source.bucket, request.source.key);

  // The parts in flight are dropped without waiting for their answers when
  // the copy is cancelled or a part fails.
  auto copy_one = [&](std::uint64_t index, const rt::CancellationToken& parts_cancel) -> Result<sdk::CompletedPart> {
    const std::uint64_t first = index * plan.part_size;
    const std::uint64_t last = std::min(first + plan.part_size, source.size) - 1;
    sdk::UploadPartCopyRequest part;
    part.bucket = dst.bucket;
    part.key = dst.key;
    part.upload_id = upload_id;
    part.part_number = static_cast<int>(index + 1);
    part.copy_source = copy_source;
    part.copy_source_range = fmt::format("bytes={}-{}", first, last);
    part.copy_source_if_match = source.etag;
    part.range_size = last - first + 1;
    auto copied = dst.client.upload_part_copy(part, parts_cancel);
    if (!copied) {
      if (copied.error().is_cancelled()) return fail(cancelled());
      return fail(app_error_from_sdk(copied.error()));
    }
    return sdk::CompletedPart{part.part_number, copied->etag, copied->checksums};
  };
  std::uint64_t copied_bytes = 0;
  auto report = [&](std::uint64_t index) {
    const std::uint64_t first = index * plan.part_size;
    copied_bytes += std::min(first + plan.part_size, source.size) - first;
    if (request.progress) request.progress(copied_bytes);
  };
  auto outcome = run_part_pool<sdk::CompletedPart>(plan.part_count, request.part_concurrency, request.cancel,
                                                   copy_one, report);
  if (!outcome.done()) {
    abort_multipart_copy(request, upload_id);
    if (outcome.cancelled) return fail(cancelled());
    return fail(std::move(*outcome.failure));
  }

  // Parts carry checksums only when the upload was created with an algorithm;
  // otherwise S3 refuses them.
  if (!created->checksum_algorithm) {
    for (sdk::CompletedPart& p : outcome.parts) p.checksums = sdk::Checksums{};
  }
  sdk::CompleteMultipartUploadRequest complete;
  complete.bucket = dst.bucket;
  complete.key = dst.key;
  complete.upload_id = upload_id;
  complete.parts = std::move(outcome.parts);
  complete.object_size = source.size;
  // A rewrite onto itself leaves the same bytes whether or not it went
  // through: its object cannot be told from the one it replaces.
  const ExpectedObject expected{request.update ? std::nullopt : multipart_etag(complete.parts), source.size};
  if (request.on_write) request.on_write(source, expected);
  const std::optional<std::string> etag = TRY(complete_multipart_settled(
      dst.client, complete, expected, request.cancel, [&] { return abort_multipart_copy(request, upload_id); }));
  return CopyOutcome{etag, source.size, source.etag};
}

}  // namespace orvane::aws
