/*
 * Turns S3 response bodies into typed results and escapes text for request bodies. A reader parses
 * the body into a local pugixml document, checks the root element, usually through load, and
 * copies the fields out as strings, so a result stays valid after the document is gone. Absent
 * optional fields stay unset, while a malformed number or flag raises a marker that makes the
 * reader return nothing at the end. No state is kept between calls.
 */
#include "sdk/s3_xml.hpp"

#include <pugixml.hpp>

#include <charconv>
#include <cstdio>
#include <limits>

#include "lib/ascii.hpp"
#include "sdk/http_client.hpp"

namespace orvane::sdk {
namespace {

// Parses `body` and returns its root element when it is called `root`.
// Some S3-compatible servers name a few roots after the operation
// ("GetBucketVersioningResponse", "CompleteMultipartUploadResponse").
std::optional<pugi::xml_node> load(pugi::xml_document& doc, std::string_view body, std::string_view root,
                                   std::string_view alias = {}) {
  // Whitespace-only text is kept when it is the sole content of an element. A Key element holding
  // one space thus reads as one space instead of an empty key.
  auto r = doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!r) return std::nullopt;
  pugi::xml_node n = doc.document_element();
  if (!n) return std::nullopt;
  std::string_view name = n.name();
  // A namespace prefix on the root is dropped before the comparison, so s3:Error matches Error.
  if (auto colon = name.find(':'); colon != std::string_view::npos) name = name.substr(colon + 1);
  if (name != root && (alias.empty() || name != alias)) return std::nullopt;
  // The node is a handle into doc, so the caller must keep doc alive for as long as it reads from
  // the node.
  return n;
}

// Tells a missing child (nothing) from a present but empty one (an empty string). A null parent is
// fine: pugixml finds no child in it, so callers can pass the result of an unchecked child lookup.
std::optional<std::string> text(pugi::xml_node parent, const char* name) {
  pugi::xml_node n = parent.child(name);
  if (!n) return std::nullopt;
  return std::string(n.child_value());
}

// A field that is present but malformed makes the whole document unreadable
// (`bad` is set): a wrapped size or a paging flag read as false would be
// silently wrong.
std::optional<bool> boolean(pugi::xml_node parent, const char* name, bool& bad) {
  auto t = text(parent, name);
  if (!t) return std::nullopt;
  auto v = parse_s3_bool(*t);
  // The flag is set here and not cleared, so one variable can collect failures over a whole loop
  // of elements. An absent element leaves it alone.
  if (!v) bad = true;
  return v;
}

std::optional<std::uint64_t> number(pugi::xml_node parent, const char* name, bool& bad) {
  auto t = text(parent, name);
  if (!t) return std::nullopt;
  auto v = parse_s3_uint(*t);
  if (!v) bad = true;
  return v;
}

// Narrows number to int: 2147483647 passes, while 2147483648 sets bad instead of wrapping to a
// negative count.
std::optional<int> integer(pugi::xml_node parent, const char* name, bool& bad) {
  auto v = number(parent, name, bad);
  if (!v) return std::nullopt;
  if (*v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
    bad = true;
    return std::nullopt;
  }
  return static_cast<int>(*v);
}

Checksums checksums_of(pugi::xml_node n) {
  Checksums c;
  c.crc32 = text(n, "ChecksumCRC32");
  c.crc32c = text(n, "ChecksumCRC32C");
  c.crc64nvme = text(n, "ChecksumCRC64NVME");
  c.sha1 = text(n, "ChecksumSHA1");
  c.sha256 = text(n, "ChecksumSHA256");
  c.checksum_type = text(n, "ChecksumType");
  return c;
}

}  // namespace

std::optional<std::uint64_t> parse_s3_uint(std::string_view t) {
  std::uint64_t v = 0;
  // Requiring a leading digit turns away empty text, signs and spaces before from_chars runs.
  // Leading zeros are accepted, so 007 reads as 7.
  if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first non-digit without reporting an error, so 12a is caught by the
  // end check. A value above 18446744073709551615 is caught by ec.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<bool> parse_s3_bool(std::string_view t) {
  if (ascii_iequals(t, "true") || t == "1") return true;
  if (ascii_iequals(t, "false") || t == "0") return false;
  return std::nullopt;
}

std::string xml_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Compared as unsigned, because a UTF-8 byte of 0x80 or more would be negative where char is
    // signed and would be taken for a control character below.
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Control characters become numeric references: a carriage return is written as &#xD;,
        // since an XML parser turns a raw one into a newline and would change the key. The longest
        // reference has six characters, so it fits buf with its terminator.
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "&#x%X;", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

bool is_error_document(std::string_view body) {
  // Cheap check first: the document element of an error is <Error>.
  if (body.find("<Error") == std::string_view::npos) return false;
  pugi::xml_document doc;
  // The search can also hit a nested element, such as a per-key Error in a DeleteResult. The root
  // name decides, so that body is not an error document.
  return load(doc, body, "Error").has_value();
}

std::optional<ErrorDocument> parse_error_document(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "Error");
  if (!root) return std::nullopt;
  ErrorDocument e;
  e.code = text(*root, "Code");
  e.message = text(*root, "Message");
  e.request_id = text(*root, "RequestId");
  e.host_id = text(*root, "HostId");
  return e;
}

std::optional<ListBucketsResult> parse_list_buckets(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "ListAllMyBucketsResult");
  if (!root) return std::nullopt;
  ListBucketsResult r;
  for (auto b : root->child("Buckets").children("Bucket")) {
    BucketSummary s;
    // child_value gives an empty string for a missing child, so required fields are plain strings,
    // while optional ones go through text and can stay unset.
    s.name = b.child_value("Name");
    s.creation_date = text(b, "CreationDate");
    s.bucket_region = text(b, "BucketRegion");
    r.buckets.push_back(std::move(s));
  }
  if (auto owner = root->child("Owner")) {
    r.owner_id = text(owner, "ID");
    r.owner_display_name = text(owner, "DisplayName");
  }
  r.continuation_token = text(*root, "ContinuationToken");
  // An empty token is treated as no token, so a caller that pages while a token is present does
  // not ask again with an empty one.
  if (r.continuation_token && r.continuation_token->empty()) r.continuation_token.reset();
  return r;
}

std::optional<GetBucketVersioningResult> parse_bucket_versioning(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "VersioningConfiguration", "GetBucketVersioningResponse");
  if (!root) return std::nullopt;
  GetBucketVersioningResult r;
  // Both fields may be unset on success: S3 sends an empty configuration for a bucket that never
  // had versioning turned on.
  r.status = text(*root, "Status");
  r.mfa_delete = text(*root, "MfaDelete");
  return r;
}

std::optional<GetBucketEncryptionResult> parse_bucket_encryption(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "ServerSideEncryptionConfiguration");
  if (!root) return std::nullopt;
  GetBucketEncryptionResult r;
  bool bad = false;
  for (auto rule : root->children("Rule")) {
    EncryptionRule e;
    // This may be a null node when the rule has no default. Both texts then stay unset and the
    // rule is still added.
    auto d = rule.child("ApplyServerSideEncryptionByDefault");
    e.sse_algorithm = text(d, "SSEAlgorithm");
    e.kms_master_key_id = text(d, "KMSMasterKeyID");
    // Read from the rule itself, as BucketKeyEnabled is a sibling of the default element and not
    // its child.
    e.bucket_key_enabled = boolean(rule, "BucketKeyEnabled", bad);
    r.rules.push_back(std::move(e));
  }
  if (bad) return std::nullopt;
  return r;
}

std::optional<GetObjectLockConfigurationResult> parse_object_lock_configuration(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "ObjectLockConfiguration");
  if (!root) return std::nullopt;
  GetObjectLockConfigurationResult r;
  r.object_lock_enabled = text(*root, "ObjectLockEnabled");
  // Chained lookups pass through null nodes, so a lock configuration without a default rule gives
  // a result with mode, days and years unset.
  auto ret = root->child("Rule").child("DefaultRetention");
  r.default_mode = text(ret, "Mode");
  bool bad = false;
  r.default_days = integer(ret, "Days", bad);
  r.default_years = integer(ret, "Years", bad);
  if (bad) return std::nullopt;
  return r;
}

std::optional<ListObjectsV2Result> parse_list_objects_v2(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "ListBucketResult");
  if (!root) return std::nullopt;
  ListObjectsV2Result r;
  bool bad = false;
  for (auto c : root->children("Contents")) {
    ObjectSummary o;
    o.key = c.child_value("Key");
    o.last_modified = text(c, "LastModified");
    o.etag = text(c, "ETag");
    o.size = number(c, "Size", bad);
    o.storage_class = text(c, "StorageClass");
    // The element can repeat within one object, so the values are gathered in document order.
    for (auto a : c.children("ChecksumAlgorithm")) o.checksum_algorithms.emplace_back(a.child_value());
    if (auto owner = c.child("Owner")) o.owner_id = text(owner, "ID");
    r.contents.push_back(std::move(o));
  }
  for (auto p : root->children("CommonPrefixes")) r.common_prefixes.emplace_back(p.child_value("Prefix"));
  // A missing flag means the last page. A malformed one also gives false here, but bad then
  // rejects the whole result, so a listing is not cut short unnoticed.
  r.is_truncated = boolean(*root, "IsTruncated", bad).value_or(false);
  r.next_continuation_token = text(*root, "NextContinuationToken");
  r.key_count = integer(*root, "KeyCount", bad);
  r.prefix = text(*root, "Prefix");
  if (bad) return std::nullopt;
  return r;
}

std::optional<ListMultipartUploadsResult> parse_list_multipart_uploads(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "ListMultipartUploadsResult");
  if (!root) return std::nullopt;
  ListMultipartUploadsResult r;
  for (auto u : root->children("Upload")) {
    MultipartUploadSummary s;
    s.key = u.child_value("Key");
    s.upload_id = u.child_value("UploadId");
    s.initiated = text(u, "Initiated");
    s.storage_class = text(u, "StorageClass");
    r.uploads.push_back(std::move(s));
  }
  for (auto p : root->children("CommonPrefixes")) r.common_prefixes.emplace_back(p.child_value("Prefix"));
  // No field of an upload is a number or flag, so the marker is first needed for the paging flag.
  bool bad = false;
  r.is_truncated = boolean(*root, "IsTruncated", bad).value_or(false);
  r.next_key_marker = text(*root, "NextKeyMarker");
  r.next_upload_id_marker = text(*root, "NextUploadIdMarker");
  if (bad) return std::nullopt;
  return r;
}

std::optional<DeleteObjectsResult> parse_delete_result(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "DeleteResult");
  if (!root) return std::nullopt;
  DeleteObjectsResult r;
  bool bad = false;
  for (auto d : root->children("Deleted")) {
    DeletedObject o;
    o.key = d.child_value("Key");
    o.version_id = text(d, "VersionId");
    o.delete_marker = boolean(d, "DeleteMarker", bad);
    r.deleted.push_back(std::move(o));
  }
  // These are failures of single keys, direct children of the DeleteResult root. One reply can
  // hold both deleted keys and errors, so a returned result does not mean that each key was
  // deleted.
  for (auto e : root->children("Error")) {
    DeleteObjectError o;
    o.key = e.child_value("Key");
    o.version_id = text(e, "VersionId");
    o.code = text(e, "Code");
    o.message = text(e, "Message");
    r.errors.push_back(std::move(o));
  }
  if (bad) return std::nullopt;
  return r;
}

std::optional<GetObjectTaggingResult> parse_tagging(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "Tagging");
  if (!root) return std::nullopt;
  GetObjectTaggingResult r;
  // A tag without a Value element is kept with an empty value.
  for (auto t : root->child("TagSet").children("Tag")) r.tags.emplace_back(t.child_value("Key"), t.child_value("Value"));
  return r;
}

std::optional<CreateMultipartUploadResult> parse_initiate_multipart(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "InitiateMultipartUploadResult", "InitiateMultipartUploadResponse");
  if (!root) return std::nullopt;
  CreateMultipartUploadResult r;
  r.upload_id = text(*root, "UploadId");
  // Missing and empty ids look the same to the caller, who has one case to test before uploading
  // parts.
  if (r.upload_id && r.upload_id->empty()) r.upload_id.reset();
  r.checksum_algorithm = text(*root, "ChecksumAlgorithm");
  return r;
}

std::optional<CompleteMultipartUploadResult> parse_complete_multipart(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body, "CompleteMultipartUploadResult", "CompleteMultipartUploadResponse");
  // An Error root fails this check too. S3 can send one with status 200 after a long completion,
  // and is_error_document tells that case apart.
  if (!root) return std::nullopt;
  CompleteMultipartUploadResult r;
  r.location = text(*root, "Location");
  r.etag = text(*root, "ETag");
  r.checksums = checksums_of(*root);
  return r;
}

// One reader serves whole-object and part copies, since both documents carry the same fields under
// different roots. It parses the body itself because load takes a fixed root and its alias.
std::optional<CopyResultDocument> parse_copy_result(std::string_view body) {
  pugi::xml_document doc;
  auto r = doc.load_buffer(body.data(), body.size());
  if (!r) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  // A null root gets an empty name, which matches neither accepted root and ends in the return
  // below.
  std::string_view name = root ? root.name() : "";
  if (name != "CopyObjectResult" && name != "CopyPartResult") return std::nullopt;
  CopyResultDocument c;
  c.etag = text(root, "ETag");
  c.last_modified = text(root, "LastModified");
  c.checksums = checksums_of(root);
  return c;
}

}  // namespace orvane::sdk
