// JSON values whose memory is wiped when released: the document reader and
// writer hold access keys in them (a backup's plaintext), so every string
// buffer, every object node and every string inside one goes back through
// the wiping allocator of the credential layer.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "credentials/secret_material.hpp"

namespace orvane {

// A std::string whose heap buffer is wiped on release. Short texts live
// inside the object itself; objects held by a SecureJson are allocated
// through the same wiping allocator, so they are wiped too.
using WipingString = std::basic_string<char, std::char_traits<char>, detail::WipingAllocator<char>>;

// Reader form (members looked up by name; a member given twice keeps its
// last value).
using SecureJson = nlohmann::basic_json<std::map, std::vector, WipingString, bool, std::int64_t,
                                        std::uint64_t, double, detail::WipingAllocator>;
// Writer form: members kept in insertion order.
using SecureOrderedJson =
    nlohmann::basic_json<nlohmann::ordered_map, std::vector, WipingString, bool, std::int64_t,
                         std::uint64_t, double, detail::WipingAllocator>;

}  // namespace orvane
