/*
 * Remembers the last press and releases it on movement.
 */
#include "platform/shell/tooltip_rule.hpp"

#include <cmath>

namespace orvane::shell {

void TooltipGate::pressed(double x, double y) {
  held_ = true;
  x_ = x;
  y_ = y;
}

void TooltipGate::moved(double x, double y) {
  // The comparison is strict: exactly 3 pixels still holds.
  if (held_ && (std::abs(x - x_) > kSlop || std::abs(y - y_) > kSlop)) held_ = false;
}

}  // namespace orvane::shell
