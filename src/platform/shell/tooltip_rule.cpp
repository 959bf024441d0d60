#include "platform/shell/tooltip_rule.hpp"

namespace orvane::shell {

void TooltipGate::pressed(double x, double y) {
  held_ = true;
  x_ = x;
  y_ = y;
}

void TooltipGate::moved(double x, double y) {
  if (held_ && (x != x_ || y != y_)) held_ = false;
}

}  // namespace orvane::shell
