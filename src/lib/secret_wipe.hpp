// Overwriting secrets before their memory is released, in a way the
// compiler may not drop as a dead store.
//
// Thread-safety: plain functions on the caller's buffers.
#pragma once

#include <string.h>  // explicit_bzero

#include <cstddef>
#include <string>

namespace orvane {

// Overwrites `n` bytes at `p` with zeros; a null `p` or zero `n` does nothing.
inline void wipe_bytes(void* p, std::size_t n) noexcept {
  if (p != nullptr && n > 0) ::explicit_bzero(p, n);
}

// Overwrites the whole buffer of `text` (its capacity, so a longer value it
// held before is covered too) and empties it.
inline void wipe_string(std::string& text) noexcept {
  wipe_bytes(text.data(), text.capacity());
  text.clear();
}

}  // namespace orvane
