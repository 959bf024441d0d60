// A place in a bucket: the last location of the settings, a favorite, a
// recent location.
//
// A plain value type. Its JSON form is {"profileId","bucket","prefix"}, read
// and written by settings.hpp (location_from_value, location_to_json).
#pragma once

#include <string>

#include "lib/uuid.hpp"

namespace orvane {

struct Location {
  Uuid profile_id;
  std::string bucket;
  // Empty for the bucket's root.
  std::string prefix;

  friend bool operator==(const Location&, const Location&) = default;
};

}  // namespace orvane
