// Test hooks of the server-side copy.
#pragma once

#include <cstdint>

namespace orvane::aws {

// Sets the size above which copy_object takes the multipart path, so tests can
// run that path end to end on small objects; MULTIPART_COPY_THRESHOLD restores
// it. The parts still follow every S3 rule (at least 5 MiB but the last).
void set_multipart_copy_threshold_for_testing(std::uint64_t bytes);

}  // namespace orvane::aws
