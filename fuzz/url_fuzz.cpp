// Fuzzes URL handling: parse_url and parse_endpoint_url never crash, what
// they accept they accept again, alike, when rebuilt from its parts, and
// percent-encoding round-trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdk/http_client.hpp"

using namespace orvane::sdk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto u = parse_url(input)) {
    if (u->scheme != "http" && u->scheme != "https") std::abort();
    if (u->host.empty() || u->port < 0 || u->port > 65535) std::abort();
    if (u->path.empty() || u->path.front() != '/') std::abort();
    std::string rebuilt = u->scheme + "://" + u->authority() + u->path + (u->query.empty() ? "" : "?" + u->query);
    auto again = parse_url(rebuilt);
    if (!again || again->host != u->host || again->path != u->path || again->query != u->query ||
        again->authority() != u->authority())
      std::abort();
  }
  // An endpoint reads as one host: written out again from its parts, it
  // reads the same (the client and the consent must agree on it).
  if (auto e = parse_endpoint_url(input); e && (e->scheme == "http" || e->scheme == "https")) {
    if (e->parts.host.empty() || e->parts.path.empty() || e->parts.path.front() != '/') std::abort();
    auto again = parse_endpoint_url(e->scheme + "://" + e->parts.authority() + e->parts.path);
    if (!again || again->parts.authority() != e->parts.authority() || again->parts.path != e->parts.path) {
      std::abort();
    }
  }
  if (uri_decode(uri_encode(input)) != input) std::abort();
  if (uri_decode(uri_encode(input, true)) != input) std::abort();
  std::string encoded = uri_encode(input);
  if (encoded.find_first_of("/ ?#&=+") != std::string::npos) std::abort();
  (void)parse_http_date(input);
  return 0;
}
