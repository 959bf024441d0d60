// Secret redaction for every text that enters an AppError.
//
// Thread-safety: any number of threads call it at once. It reads the
// process-wide registry of remembered secrets (lib/known_secrets.hpp) and
// changes nothing.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Returns a copy of `text` with secrets masked:
// - every copy of a secret the program holds or has resolved (remembered
//   in lib/known_secrets.hpp) becomes "[redacted]", whatever its shape;
// then, for secrets the program never saw:
// - a free-standing AWS access key id keeps its 4-character prefix, the
//   other 16 characters become asterisks; so does the id that begins a
//   signature's "Credential=AKIA.../20130524/us-east-1/s3/aws4_request";
// - a free-standing run of exactly 40 secret characters with upper case,
//   lower case and digits (a secret access key) becomes "[redacted]",
//   unless it reads as a path (it holds "/" and its letters and digits
//   seldom change kind) or as names (words and camel-case words between
//   "/", with digits at their ends or between words that can be spoken,
//   "QuarterlyFinanceReport2024DraftVersion3b"); so does a longer or
//   shorter run that reads as random: 48 or more hex digits, or 32 or more
//   characters of mixed case and digits that change kind often. ETags, MD5 sums, UUIDs,
//   paths and object keys stay readable, and so does every value that a
//   name marks as an identifier, a checksum or a listing's place
//   ("VersionId: v", "uploadId=v", "x-amz-id-2: v", "<HostId>v<",
//   "x-amz-checksum-sha256: v", "upload v", "version id v",
//   "NextContinuationToken: v"), except a run of exactly 40;
// - the value becomes "[redacted]" in presigned URL parameters
//   (X-Amz-Security-Token, X-Amz-Credential, X-Amz-Signature), in pairs
//   whose name speaks of a secret ("aws_session_token=v", "Password: v",
//   "db_pass=v", "pwd: v", "\"client_secret\": \"v\"",
//   "--secret-access-key v", "Signature=v", "<Password>v</Password>"),
//   after an Authorization header's scheme, after "Bearer" (quoted or not), in a URL's password ("https://user:v@host",
//   where v may hold "/", ":" and "@") and for a JSON Web Token. A value
//   may begin with or hold punctuation ("#Summer2024", "alpha,beta,gamma42");
//   it ends at a blank, a quote, a closing bracket it did not open, or a
//   "," ";" "&" that a blank or a new "name=" follows. After "name:" a
//   capitalised word that ends a sentence, or one of a few words of prose
//   that more text follows, is prose and stays.
// Every rule reads the input, not the output, and every mask is bounded by
// characters that end values, so one pass of the patterns is complete; the
// remembered secrets and the patterns run again until nothing changes
// (needed only when a remembered value holds "[", "]" or "*"), so redacting
// the result again changes nothing. The text is decoded as
// strict UTF-8; a byte that is not part of a valid sequence is a boundary
// and is copied.
std::string redact_secrets(std::string_view text);

}  // namespace orvane
