// Result type and the TRY propagation macro used by every fallible operation.
#pragma once

#include <expected>
#include <utility>

#include "lib/app_error.hpp"

namespace orvane {

template <class T>
using Result = std::expected<T, AppError>;

// The failure value of a Result: `return fail(AppError::make(...));`
inline std::unexpected<AppError> fail(AppError error) { return std::unexpected<AppError>(std::move(error)); }

}  // namespace orvane

// Evaluates `expr` (a std::expected); on failure returns its error from the
// enclosing function, otherwise yields the value. Works for any expected
// whose error converts to the enclosing function's error type.
#define TRY(expr)                                                 \
  ({                                                              \
    auto&& _try_result = (expr);                                  \
    if (!_try_result) return std::unexpected(std::move(_try_result).error()); \
    std::move(_try_result).value();                               \
  })

// TRY for expected<void, E>.
#define TRY_VOID(expr)                                            \
  do {                                                            \
    auto&& _try_result = (expr);                                  \
    if (!_try_result) return std::unexpected(std::move(_try_result).error()); \
  } while (0)
