// Complete types of the AppState members that it owns by value or unique
// pointer (needed where AppState is destroyed).
#pragma once

#if __has_include("security/path_grants.hpp")
#include "security/path_grants.hpp"
#else
namespace orvane {
class PathGrants {};
}  // namespace orvane
#endif
