// Secret redaction for every text that enters an AppError.
//
// Thread-safety: pure function, no state.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Returns a copy of `text` with secrets masked:
// - a free-standing AWS access key id keeps its 4-character prefix, the
//   other 16 characters become asterisks;
// - a free-standing run of exactly 40 secret characters with upper case,
//   lower case and digits (a secret access key) becomes "[redacted]",
//   unless it reads as a path (it holds "/" and its letters and digits
//   seldom change kind); so does a longer or shorter run that reads as
//   random: 48 or more hex digits, or 32 or more characters of mixed case
//   and digits that change kind often. ETags, MD5 sums, UUIDs, paths and
//   object keys stay readable;
// - the value becomes "[redacted]" in presigned URL parameters
//   (X-Amz-Security-Token, X-Amz-Credential, X-Amz-Signature), in pairs
//   whose name speaks of a secret ("aws_session_token=v", "Password: v",
//   "\"client_secret\": \"v\"", "--secret-access-key v"), after an
//   Authorization header's scheme, after "Bearer", in a URL's password
//   ("https://user:v@host") and for a JSON Web Token. After "name:" a
//   capitalised word that ends a sentence or starts one is prose and stays.
// Every rule reads the input, not the output, and every mask is bounded by
// characters that end values, so one pass is complete: redacting the
// result again changes nothing. The text is decoded as strict UTF-8; a
// byte that is not part of a valid sequence is a boundary and is copied.
std::string redact_secrets(std::string_view text);

}  // namespace orvane
