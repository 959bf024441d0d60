/*
 * Reads nlohmann JSON so that malformed text, a document that is not an object, an absent key or a
 * value of another type comes back as an empty optional instead of a parse or type exception.
 */
#include "sdk/credentials_json.hpp"

#include "lib/secret_wipe.hpp"

namespace orvane::sdk {

void wipe_json_strings(nlohmann::json& doc) {
  if (doc.is_string()) {
    wipe_string(doc.get_ref<std::string&>());
  } else if (doc.is_structured()) {
    // Iterating an object yields its values, so nested objects and arrays are reached by
    // recursion.
    for (auto& item : doc) wipe_json_strings(item);
  }
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::optional<std::string> json_string(const nlohmann::json& doc, std::string_view key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<SecretString> json_secret(const nlohmann::json& doc, std::string_view key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  // Reads the text by reference; get<std::string>() would leave a temporary copy that nothing
  // wipes.
  return SecretString(std::string_view(it->get_ref<const std::string&>()));
}

}  // namespace orvane::sdk
