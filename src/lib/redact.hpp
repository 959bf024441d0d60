// Secret redaction for every text that enters an AppError.
//
// Thread-safety: pure function, no state.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Returns a copy of `text` with standalone AWS access key ids masked (their
// 4-character prefix kept, the other 16 characters as asterisks) and each
// standalone 40-character secret-like run replaced by "[redacted]". Values of
// the presigned-URL parameters X-Amz-Security-Token, X-Amz-Credential and
// X-Amz-Signature are masked as well, whatever their length, and so are the
// values of "x-amz-security-token" headers and "SessionToken" JSON members
// (names in any case). Invalid UTF-8 is
// treated byte-wise for non-ASCII bytes (they are boundaries and copied).
std::string redact_secrets(std::string_view text);

}  // namespace orvane
