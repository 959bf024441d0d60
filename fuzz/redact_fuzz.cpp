// Fuzzes redact_secrets: it must never crash, never grow a text by more than
// the masks it inserts, keep valid UTF-8 valid, leave no standalone access
// key id in the clear, and be complete in one pass: a second pass changes
// nothing, and secrets planted in the input on a line of their own with
// blanks around them (so no context can make them anything but secrets; an
// identifier's name before a value on its line makes it readable) never
// reach the output. A few secrets are remembered as the program's own, so
// the exact rule runs beside the patterns; one holds "*" and "]", which
// masks are made of, and one is short enough to be masked only as a word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/known_secrets.hpp"
#include "lib/redact.hpp"
#include "lib/utf8.hpp"

namespace {

bool key_char(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// Bytes outside ASCII (of a character or of an invalid sequence) are never
// secret characters, so byte-wise is exact here.
bool secret_char(unsigned char c) {
  return key_char(c) || (c >= 'a' && c <= 'z') || c == '+' || c == '/';
}

// True when `s` holds a standalone access key id: a known prefix and 16 key
// characters, with no secret character directly before or after.
bool has_clear_key_id(std::string_view s) {
  static constexpr std::string_view kPrefixes[] = {"AKIA", "ASIA", "AIDA", "AROA", "AGPA", "ANPA", "ANVA", "APKA"};
  for (std::size_t i = 0; i + 20 <= s.size(); ++i) {
    if (i > 0 && secret_char(static_cast<unsigned char>(s[i - 1]))) continue;
    if (i + 20 < s.size() && secret_char(static_cast<unsigned char>(s[i + 20]))) continue;
    bool prefix = false;
    for (auto p : kPrefixes) prefix = prefix || s.substr(i, 4) == p;
    if (!prefix) continue;
    bool keys = true;
    for (std::size_t k = i + 4; k < i + 20 && keys; ++k) keys = key_char(static_cast<unsigned char>(s[k]));
    if (keys) return true;
  }
  return false;
}

// Copies of `word` in `s`, overlapping ones included.
std::size_t count(std::string_view s, std::string_view word) {
  std::size_t n = 0;
  for (auto at = s.find(word); at != std::string_view::npos; at = s.find(word, at + 1)) ++n;
  return n;
}

// Checks every property on one input and returns its redaction.
std::string check(std::string_view input) {
  std::string out = orvane::redact_secrets(input);
  if (orvane::valid_utf8(input) && !orvane::valid_utf8(out)) std::abort();
  if (has_clear_key_id(out)) std::abort();
  // Only a "[redacted]" mask can make the text longer: it stands for a value
  // of at least one character, so each adds at most 9 bytes. An access key
  // mask keeps the length.
  static constexpr std::size_t kMaskGrowth = std::string_view("[redacted]").size() - 1;
  if (out.size() > input.size() + kMaskGrowth * count(out, "[redacted]")) std::abort();
  // One pass is complete: a second pass changes nothing.
  if (orvane::redact_secrets(out) != out) std::abort();
  return out;
}

// Secrets that stand free between blanks: each is masked whatever text
// surrounds the group.
constexpr std::string_view kPlanted[] = {
    "\n wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY ",
    " password=Summer ",
    " Password: letmein ",
    " --secret-access-key Zq8Wp1Lx ",
    " https://ann:pa55@minio.local/ ",
    " Bearer mF_9.B5f-4.1JqM ",
    " eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln ",
    " UvImZaYMEtKJGF2VDuiBNgkWb2sRPReNbAkTkByOaE=h7Gq2LmXv9RtK4WbZpC1sNd8YfJe3UaQ ",
    " 3b1f9e0c7d2a4f58b6e1c9a07d3e5f2b8c4a1d6e9f0b2c7a ",
    " password=#Summer2024 ",
    " client_secret=(Xy7pQ2zz) ",
    " db_password=alpha,beta,gamma42 ",
    " Password: Sunshine was rejected ",
    " Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request ",
    " https://bob:p/w:x@y@minio.local/ ",
    " Bearer \"c3VwZXJzZWNyZXQ\" ",
    " Signature=vjbyPxybdZaNmGa%2ByT272YEAiv4%3D ",
    " <Password>Tr0ub4dor3</Password> ",
    " held minio-Secret.value_2024 ",
    " with Pa**w0rd]x9 ",
    " short Kt9x! ",
};

// Secrets the program holds: masked exactly wherever they stand.
constexpr std::string_view kKnown[] = {"minio-Secret.value_2024", "Pa**w0rd]x9", "acted]-tail9", "Kt9x!"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (auto secret : kKnown) orvane::remember_secret(secret);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input);

  // The same input with the planted secrets at a place its first byte
  // picks.
  std::size_t at = size == 0 ? 0 : data[0] % (size + 1);
  std::string planted(input.substr(0, at));
  for (auto secret : kPlanted) planted += secret;
  planted += input.substr(at);
  const std::string out = check(planted);
  // Outside the masks the output is input text in order, so each copy of a
  // text in the output stands for one in the input; the planted copy is
  // masked, so the output holds at least one copy fewer. The values are
  // checked alone too (their names may stay).
  for (auto secret : kPlanted) {
    if (count(out, secret) >= count(planted, secret)) std::abort();
  }
  for (auto value : {std::string_view("Summer "), std::string_view("letmein "), std::string_view(":pa55@"),
                     std::string_view(" Zq8Wp1Lx "), std::string_view(" mF_9.B5f-4.1JqM "),
                     std::string_view("#Summer2024 "), std::string_view("(Xy7pQ2zz) "),
                     std::string_view("alpha,beta,gamma42 "), std::string_view(" Sunshine "),
                     std::string_view("IOSFODNN7EXAMPLE/20130524"), std::string_view("p/w:x@y@"),
                     std::string_view("\"c3VwZXJzZWNyZXQ\""), std::string_view("=vjbyPxybdZaNmGa%2ByT272YEAiv4%3D "),
                     std::string_view(">Tr0ub4dor3<"), std::string_view("minio-Secret.value_2024"),
                     std::string_view("Pa**w0rd]x9"), std::string_view(" Kt9x! ")}) {
    if (count(out, value) >= count(planted, value)) std::abort();
  }
  return 0;
}
