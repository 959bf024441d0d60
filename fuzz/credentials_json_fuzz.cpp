// Fuzzes the readers of credential JSON (credential_process output) and of
// the timestamps in it: no input may crash them, and accepted credentials
// always have both keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdk/credentials_json.hpp"
#include "sdk/credentials_time.hpp"
#include "sdk/process_credentials.hpp"

using namespace orvane::sdk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto creds = parse_process_credentials_output(input);
  if (creds && (creds->access_key_id.empty() || creds->secret_access_key.reveal().empty())) std::abort();
  if (auto doc = parse_json(input)) {
    (void)json_string(*doc, "AccessKeyId");
    WipedJson wiped(std::move(*doc));
  }
  (void)parse_iso8601(input);
  (void)split_command_line(input);
  return 0;
}
