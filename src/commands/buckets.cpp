/*
 * Serves the page's bucket operations by turning each command into S3 requests on a client from
 * the shared client cache. Control runs from an entry function, which decodes the JSON arguments,
 * to the public function of the same name, which picks a client for the profile, region or bucket
 * and sends blocking requests. SDK failures become an AppError, except that the versioning query
 * answers "unknown". Both listings gather their pages through each_page, which ends a listing on a
 * repeated position. Name and confirmation checks come before the request that creates or deletes
 * a bucket.
 */
#include "commands/buckets.hpp"

#include <set>
#include <utility>
#include <vector>

#include "aws/bucket_checks.hpp"
#include "aws/buckets.hpp"
#include "aws/client_cache.hpp"
#include "aws/errors.hpp"
#include "commands/command_table.hpp"
#include "lib/json_values.hpp"
#include "profiles/validation.hpp"
#include "state/app_state.hpp"
#include "storage/time_text.hpp"
#include "transfers/transfer_manager.hpp"

namespace orvane {
namespace {

using ojson = nlohmann::ordered_json;

// Travels inside a successful reply with "listDenied" true, not as an error.
constexpr std::string_view kListDeniedMessage = "These credentials cannot list all buckets. Open a bucket by name instead.";
constexpr std::string_view kBadNewBucketName =
    "Bucket names must be 3\u201363 characters of lowercase letters, digits, dots and hyphens, and start and end with a "
    "letter or digit.";
constexpr std::string_view kUploadInProgress =
    "That upload is in progress in Orvane. Cancel it from the transfers panel.";

// One bucket lifted out of an SDK page. The creation date stays the service's text here and is
// parsed only when list_buckets builds the reply.
struct BucketEntry {
  std::string name;
  std::optional<std::string> creation_date;
  std::optional<std::string> region;
};

// Capitals and non-ASCII bytes fail both ranges, which is how validate_new_bucket_name refuses
// them.
bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Exactly four dot-separated parts, each an unsigned decimal number 0-255.
bool looks_like_ip_address(std::string_view name) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches an empty name, a dot at either end and two dots in a row.
    if (part.empty()) return false;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Testing after each digit keeps value at 2559 (255 * 10 + 9) or less, so a long run of
      // digits cannot overflow it.
      if (value > 255) return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// What a page of a listing says about the next one: where it starts, none
// when the listing is complete, or the failure that ended it.
template <typename Position>
using PageStep = Result<std::optional<Position>>;

// Asks `page` for every page of a listing, the first one with no position,
// until one says it is the last or fails. A server that hands back a position
// it gave before would bring the same pages again without end, so that ends
// the listing as well.
template <typename Position, typename Page>
Result<void> each_page(Page&& page) {
  // Holds every position handed back so far, not just the last, so a longer cycle is caught too.
  // Position needs an ordering for the set.
  std::set<Position> seen;
  std::optional<Position> position;
  while (true) {
    std::optional<Position> next = TRY(page(position));
    // With answers A, B, A the third insert fails and the listing ends after three requests. That
    // counts as success, so the caller keeps what its page callback gathered.
    if (!next || !seen.insert(*next).second) return {};
    position = std::move(next);
  }
}

// Every page of the bucket list; on a failure, the failure and how many
// buckets had been collected before it.
struct BucketPages {
  // May be filled even when error is set: pages before the failing one stay here, and list_buckets
  // uses that to tell a refused listing from one that broke off.
  std::vector<BucketEntry> buckets;
  std::optional<AppError> error;
};

// The callback appends to out while each_page drives the tokens. A failure is stored beside the
// buckets instead of replacing them.
BucketPages list_all_buckets(const sdk::S3Client& client) {
  BucketPages out;
  sdk::ListBucketsRequest request;
  auto paged = each_page<std::string>([&](const std::optional<std::string>& token) -> PageStep<std::string> {
    // The same request object serves all pages; the first call has no token and so clears the
    // field.
    request.continuation_token = token;
    auto page = client.list_buckets(request, rt::CancellationToken());
    if (!page) return fail(aws::app_error_from_sdk(page.error()));
    std::size_t added = 0;
    for (sdk::BucketSummary& b : page->buckets) {
      if (b.name.empty()) continue;
      // The page belongs to this call and its buckets are not read again, so the strings can be
      // moved out.
      out.buckets.push_back({std::move(b.name), std::move(b.creation_date), std::move(b.bucket_region)});
      ++added;
    }
    // A server that pages on without buckets would be asked for pages without end.
    if (!page->continuation_token || page->continuation_token->empty() || out.buckets.size() >= kBucketListStop ||
        added == 0) {
      // The limit is tested after the whole page is added, so 9990 buckets plus a page of 20 end
      // the listing at 10010, not 10000.
      return std::nullopt;
    }
    return std::move(page->continuation_token);
  });
  if (!paged) out.error = std::move(paged.error());
  return out;
}

}  // namespace

Result<void> validate_new_bucket_name(std::string_view name) {
  // The length test must stay first: it short-circuits the chain before front() and back() would
  // touch an empty name.
  bool ok = name.size() >= 3 && name.size() <= 63 && is_letter_or_digit(name.front()) &&
            is_letter_or_digit(name.back()) && name.find("..") == std::string_view::npos && !looks_like_ip_address(name);
  // Runs over the whole name, but ok can only turn false here, so an earlier refusal stands.
  for (char c : name) ok = ok && (is_letter_or_digit(c) || c == '.' || c == '-');
  if (ok) return {};
  return fail(AppError::full(ErrorCode::InvalidInput, kBadNewBucketName, std::nullopt, false));
}

Result<ojson> list_buckets(ClientCache& clients, const Uuid& profile_id) {
  auto client = TRY(clients.client_for_profile(profile_id));
  BucketPages listed = list_all_buckets(client.client);
  ojson out = ojson::object();
  if (listed.error) {
    const AppError& e = *listed.error;
    // Only a refusal with nothing collected becomes the "listDenied" answer. Access denied on a
    // later page falls through and is returned as an error, so a partial list is not shown as
    // complete.
    if (e.code == ErrorCode::AccessDenied && listed.buckets.empty()) {
      out["buckets"] = ojson::array();
      out["listDenied"] = true;
      out["message"] = kListDeniedMessage;
      return out;
    }
    // Drops the clients built on the rejected credentials, so later commands do not keep reusing
    // them from the cache.
    if (is_credentials_failure(e.code)) clients.evict_profile_clients(profile_id);
    return fail(e);
  }
  out["buckets"] = ojson::array();
  // Safe to move only now, since the error branch above still had to look at listed.buckets.
  std::vector<BucketEntry> buckets = std::move(listed.buckets);
  aws::sort_buckets_by_name(buckets);
  for (const BucketEntry& b : buckets) {
    ojson entry = ojson::object();
    entry["name"] = b.name;
    entry["creationDate"] = time_or_null(parse_optional_rfc3339(b.creation_date));
    entry["region"] = text_or_null(b.region);
    out["buckets"].push_back(std::move(entry));
  }
  out["listDenied"] = false;
  out["message"] = nullptr;
  return out;
}

Result<void> create_bucket(ClientCache& clients, const Uuid& profile_id, std::string_view name,
                           const std::optional<std::string>& region) {
  auto base = TRY(clients.client_for_profile(profile_id));
  // Validation and the request both use the trimmed copy, so " photos " is checked and created as
  // "photos".
  const std::string trimmed(trim_unicode(name));
  TRY_VOID(validate_new_bucket_name(trimmed));
  const std::string chosen = region && !region->empty() ? *region : base.region;

  sdk::CreateBucketRequest request;
  request.bucket = trimmed;
  const bool custom_endpoint = base.profile->endpoint.has_value();
  // S3 takes a missing constraint to mean us-east-1. For a us-east-1 profile choosing eu-west-1,
  // the constraint is "eu-west-1" and the client below comes from client_for_region; choosing
  // us-east-1 sends none and reuses base.
  if (!custom_endpoint && chosen != "us-east-1") request.location_constraint = chosen;
  // A regional endpoint refuses a LocationConstraint other than its own
  // region (and its absence, except in us-east-1), so the request goes to
  // the chosen region's endpoint. A custom endpoint is one server whatever
  // the region.
  ProfileClient target = custom_endpoint || chosen == base.region
                             ? std::move(base)
                             : TRY(clients.client_for_region(profile_id, chosen));
  auto made = target.client.create_bucket(request, rt::CancellationToken());
  if (!made) return fail(aws::app_error_from_sdk(made.error()));
  return {};
}

Result<ojson> bucket_info(ClientCache& clients, const Uuid& profile_id, std::string_view bucket) {
  auto client = TRY(clients.client_for_bucket(profile_id, bucket));
  // The bucket checks and the requests both happen inside gather_bucket_info; the first failure
  // ends the command.
  auto info = TRY(aws::gather_bucket_info(client.client, bucket));
  return aws::bucket_info_to_json(info);
}

Result<std::string> bucket_versioning(ClientCache& clients, const Uuid& profile_id, std::string_view bucket) {
  auto client = TRY(clients.client_for_bucket(profile_id, bucket));
  auto answer = client.client.get_bucket_versioning(std::string(bucket), rt::CancellationToken());
  // A failed request is an answer, not an error, so a caller without permission to read the
  // setting still gets a reply.
  if (!answer) return std::string("unknown");
  if (answer->status == "Enabled") return std::string("enabled");
  if (answer->status == "Suspended") return std::string("suspended");
  // S3 reports no status for a bucket whose versioning was never turned on, so whatever is neither
  // Enabled nor Suspended lands here.
  return std::string("disabled");
}

Result<void> delete_bucket(ClientCache& clients, const Uuid& profile_id, std::string_view name,
                           std::string_view confirm_name) {
  // Compared before any client is fetched and without trimming or case folding: "Photos" or
  // "photos " does not confirm "photos".
  if (confirm_name != name) {
    return fail(AppError::full(ErrorCode::InvalidInput, "Type the bucket name exactly to confirm.", std::nullopt, false));
  }
  auto client = TRY(clients.client_for_bucket(profile_id, name));
  TRY_VOID(aws::check_bucket_argument(name));
  auto deleted = client.client.delete_bucket(std::string(name), rt::CancellationToken());
  if (!deleted) return fail(aws::app_error_from_sdk(deleted.error()));
  return {};
}

Result<ojson> list_multipart_uploads(ClientCache& clients, const Uuid& profile_id, std::string_view bucket) {
  auto client = TRY(clients.client_for_bucket(profile_id, bucket));
  TRY_VOID(aws::check_bucket_argument(bucket));
  // Lives outside the page callback so it grows across pages; when a page fails, TRY_VOID returns
  // the error and these entries are dropped.
  ojson out = ojson::array();
  using Markers = std::pair<std::string, std::optional<std::string>>;
  sdk::ListMultipartUploadsRequest request;
  request.bucket = std::string(bucket);
  TRY_VOID(each_page<Markers>([&](const std::optional<Markers>& markers) -> PageStep<Markers> {
    if (markers) {
      // One key can have several uploads, so the key alone does not say where to resume. Both
      // markers are set together, and an absent upload id clears the one from the page before.
      request.key_marker = markers->first;
      request.upload_id_marker = markers->second;
    }
    auto page = client.client.list_multipart_uploads(request, rt::CancellationToken());
    if (!page) return fail(aws::app_error_from_sdk(page.error()));
    for (const sdk::MultipartUploadSummary& u : page->uploads) {
      // Without both values the entry could not be passed to abort_multipart_upload.
      if (u.key.empty() || u.upload_id.empty()) continue;
      ojson entry = ojson::object();
      entry["key"] = u.key;
      entry["uploadId"] = u.upload_id;
      entry["initiated"] = time_or_null(parse_optional_rfc3339(u.initiated));
      entry["storageClass"] = text_or_null(u.storage_class);
      out.push_back(std::move(entry));
    }
    // At 9999 entries another page is still requested; at 10000 or more the listing stops, even if
    // the service has more.
    if (!page->is_truncated || out.size() >= kUploadListStop || !page->next_key_marker) return std::nullopt;
    // The pair is compared as a whole, so the same key with a new upload id counts as progress and
    // not as a repeat.
    return Markers{*page->next_key_marker, page->next_upload_id_marker};
  }));
  return out;
}

Result<void> abort_multipart_upload(ClientCache& clients, const TransferManager* transfers, const Uuid& profile_id,
                                    std::string_view bucket, std::string_view key, std::string_view upload_id) {
  // The active count spares fetching the transfer list when the queue is idle.
  if (transfers != nullptr && transfers->summary().active() > 0) {
    // Only a running attempt holds a multipart upload: each attempt starts its
    // own and aborts it when it fails, so a job waiting to retry owns none.
    auto busy = transfers->list(std::vector{TransferStatus::Running}, 0, 10000);
    for (const TransferRecord& r : busy) {
      // The upload id is not compared, so an older leftover upload of the same key is also refused
      // while that transfer runs.
      if (r.bucket == bucket && r.key == key) {
        return fail(AppError::full(ErrorCode::Conflict, kUploadInProgress, std::nullopt, false));
      }
    }
  }
  auto client = TRY(clients.client_for_bucket(profile_id, bucket));
  sdk::AbortMultipartUploadRequest request;
  request.bucket = std::string(bucket);
  request.key = std::string(key);
  request.upload_id = std::string(upload_id);
  auto aborted = client.client.abort_multipart_upload(request, rt::CancellationToken());
  if (!aborted) return fail(aws::app_error_from_sdk(aborted.error()));
  return {};
}

namespace {

// The entry functions only decode arguments under the page's JSON names and wrap the result; the
// rules live in the public functions above.
Outcome list_buckets_entry(AppState& state, CommandContext& ctx) {
  auto profile_id = ARG(Uuid, "profileId");
  return reply(list_buckets(*state.clients, profile_id));
}

Outcome create_bucket_entry(AppState& state, CommandContext& ctx) {
  auto profile_id = ARG(Uuid, "profileId");
  auto name = ARG(std::string, "name");
  // An absent region stays empty here, and create_bucket then falls back to the profile's region.
  auto region = OPT_ARG(std::string, "region");
  return reply(create_bucket(*state.clients, profile_id, name, region));
}

Outcome bucket_info_entry(AppState& state, CommandContext& ctx) {
  auto profile_id = ARG(Uuid, "profileId");
  auto bucket = ARG(std::string, "bucket");
  return reply(bucket_info(*state.clients, profile_id, bucket));
}

Outcome bucket_versioning_entry(AppState& state, CommandContext& ctx) {
  auto profile_id = ARG(Uuid, "profileId");
  auto bucket = ARG(std::string, "bucket");
  return reply(bucket_versioning(*state.clients, profile_id, bucket));
}

Outcome delete_bucket_entry(AppState& state, CommandContext& ctx) {
  auto profile_id = ARG(Uuid, "profileId");
  auto name = ARG(std::string, "name");
  auto confirm_name = ARG(std::string, "confirmName");
  return reply(delete_bucket(*state.clients, profile_id, name, confirm_name));
}

Outcome list_multipart_uploads_entry(AppState& state, CommandContext& ctx) {
  auto profile_id = ARG(Uuid, "profileId");
  auto bucket = ARG(std::string, "bucket");
  return reply(list_multipart_uploads(*state.clients, profile_id, bucket));
}

Outcome abort_multipart_upload_entry(AppState& state, CommandContext& ctx) {
  auto profile_id = ARG(Uuid, "profileId");
  auto bucket = ARG(std::string, "bucket");
  auto key = ARG(std::string, "key");
  auto upload_id = ARG(std::string, "uploadId");
  // A raw pointer, because abort_multipart_upload accepts null and then skips the running-transfer
  // check.
  return reply(abort_multipart_upload(*state.clients, state.transfer_manager.get(), profile_id, bucket, key, upload_id));
}

}  // namespace

// The array is static because the returned span only points at it and must outlive the call.
std::span<const Command> buckets_commands() {
  static const Command entries[] = {
      {"list_buckets", list_buckets_entry},
      {"create_bucket", create_bucket_entry},
      {"bucket_info", bucket_info_entry},
      {"bucket_versioning", bucket_versioning_entry},
      {"delete_bucket", delete_bucket_entry},
      {"list_multipart_uploads", list_multipart_uploads_entry},
      {"abort_multipart_upload", abort_multipart_upload_entry},
  };
  return entries;
}

}  // namespace orvane
