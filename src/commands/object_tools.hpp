// The object tools' commands (search, summaries, open, presign, metadata):
// each decodes its arguments and calls the object tools (object_tools/) with
// the shared AppState's client cache and registries.
#pragma once

#include <expected>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "aws/copy.hpp"

namespace orvane {

// The update argument: the five content headers (absent or null: none) and
// `metadata` (absent: empty; null, not an object or a value that is not text:
// refused). Other members are ignored.
struct MetadataUpdateArg {
  aws::MetadataUpdate value;
  static std::expected<MetadataUpdateArg, std::string> from_arg(const nlohmann::json& value);
};

}  // namespace orvane
