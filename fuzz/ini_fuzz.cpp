// Fuzzes the reader of the AWS config and credentials files: no input may
// crash it, key names come out in lower case on one line without surrounding
// white space, and merging a text as both files never fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdk/aws_config.hpp"

using namespace orvane::sdk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  IniFile file = parse_cli_ini(input);
  for (const auto& [section, keys] : file) {
    for (const auto& [key, value] : keys) {
      for (char c : key) {
        if (c >= 'A' && c <= 'Z') std::abort();
        if (c == '\n') std::abort();
      }
      if (value.find('\n') != std::string::npos) std::abort();
      if (!key.empty() && (key.front() == ' ' || key.back() == ' ')) std::abort();
    }
  }
  AwsSharedConfig config = AwsSharedConfig::from_texts(input, input);
  for (const auto& name : config.profile_names()) {
    if (config.profile(name) == nullptr) std::abort();
  }
  (void)strip_inline_comment(input);
  return 0;
}
