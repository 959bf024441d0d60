#include "credentials/crypto_library.hpp"

#include <sodium.h>

namespace orvane {

bool init_crypto_library() {
  // 0: initialised now; 1: initialised before; -1: failed. libsodium guards
  // its own initialisation, so concurrent calls are safe.
  return sodium_init() >= 0;
}

}  // namespace orvane
