// The cryptographic library under secrets and backups (libsodium). It must
// be initialised before its first use: initialisation picks the fastest
// implementation of each primitive for this processor and sets up the random
// source that salts and nonces come from.
//
// Thread-safety: init_crypto_library may be called from any thread, any
// number of times; only the first call does the work.
#pragma once

namespace orvane {

// Initialises libsodium. False when it cannot be initialised (no entropy
// source): nothing that needs randomness may run then.
[[nodiscard]] bool init_crypto_library();

}  // namespace orvane
