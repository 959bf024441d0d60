// The secrets this process holds or has resolved (secret access keys,
// session tokens, backup passwords), remembered so that redaction masks
// them exactly wherever they stand, with no guessing from their shape.
//
// One process-wide registry, fed where secrets enter the program:
// credential resolution, the credential store's reads and the backup
// password, the SSO and web-identity tokens the S3 layer reads. It keeps at
// most kMaxKnownSecrets values (the oldest remembered is dropped first) of
// kMinKnownSecretBytes to kMaxKnownSecretBytes bytes each; every value is
// overwritten when it is dropped. Nothing of it is ever logged or returned:
// the only way out is a masked copy of a caller's text.
//
// Thread-safety: every function may be called from any thread at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

inline constexpr std::size_t kMaxKnownSecrets = 256;
// A secret of one to three bytes cannot be told from the letters, digits and
// short words of any text, so it is not kept. One of fewer than
// kWholeWordSecretBytes bytes ("test", "Ab1$xy", a local server's key) is
// masked only where it stands as a whole word (see mask_known_secrets), so
// "test" is masked in "key test refused" but not in "latest" or
// "test_bucket". Longer values are masked wherever they stand.
inline constexpr std::size_t kMinKnownSecretBytes = 4;
inline constexpr std::size_t kWholeWordSecretBytes = 8;
inline constexpr std::size_t kMaxKnownSecretBytes = 16 * 1024;

// Remembers `value` as a secret. A value that is too short or too long, not
// valid UTF-8, or part of a mask text ("redacted") is not kept; remembering
// a value again makes it the newest.
void remember_secret(std::string_view value);

// Whether any secret is remembered (a cheap check before masking).
bool has_known_secrets();

// Which remembered values a mask looks for: all of them, those of at least
// kWholeWordSecretBytes, or the shorter ones.
enum class KnownSecretLengths { All, Long, Short };

// `text` with every stretch covered by a copy of a remembered value (copies
// that overlap or touch make one stretch) replaced by "[redacted]". A short
// value's copy counts only as a whole word: no letter, digit, "_", "+" or
// "/" beside it, nor a "-" or "." that more of a word follows (a byte inside
// a longer value's copy is masked and joins nothing). A text without such a
// copy comes back unchanged. Valid UTF-8 stays valid.
std::string mask_known_secrets(std::string_view text, KnownSecretLengths lengths = KnownSecretLengths::All);

// Whether a value shorter than kWholeWordSecretBytes is remembered.
bool has_short_known_secrets();

// Whether a remembered value holds "[", "]" or "*", of which the masks of
// redaction are made: only such a value can appear anew across a mask.
bool known_secrets_hold_mask_characters();

// Drops and overwrites every remembered value (tests).
void forget_known_secrets();

}  // namespace orvane
