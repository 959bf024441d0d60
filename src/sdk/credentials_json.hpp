// Helpers for JSON documents that carry secrets (credential process output,
// SSO token cache files, SSO portal and OIDC answers): secrets are taken out
// into SecretString and every text left in the document is wiped before the
// document is released.
//
// Thread-safety: pure functions on the caller's values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sdk/credentials_types.hpp"

namespace orvane::sdk {

// Overwrites every string in `doc` (values and keys are left; keys hold no
// secrets) with zero bytes over its capacity.
void wipe_json_strings(nlohmann::json& doc);

// Wipes and releases the document when it goes out of scope.
class WipedJson {
 public:
  WipedJson() = default;
  explicit WipedJson(nlohmann::json doc) : doc_(std::move(doc)) {}
  WipedJson(const WipedJson&) = delete;
  WipedJson& operator=(const WipedJson&) = delete;
  ~WipedJson() { wipe_json_strings(doc_); }
  nlohmann::json& operator*() { return doc_; }
  nlohmann::json* operator->() { return &doc_; }

 private:
  nlohmann::json doc_;
};

// Parses without exceptions; none when `text` is not one JSON value.
std::optional<nlohmann::json> parse_json(std::string_view text);

// The string member `key` of object `doc`, or none when absent or not a string.
std::optional<std::string> json_string(const nlohmann::json& doc, std::string_view key);
// The same, copied into a SecretString.
std::optional<SecretString> json_secret(const nlohmann::json& doc, std::string_view key);

}  // namespace orvane::sdk
