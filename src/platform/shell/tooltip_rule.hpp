// When the window may show the page's native tooltips (the `title` of the
// element under the pointer). WebKit hands GTK a tooltip after it has
// hit-tested a pointer movement, and GTK shows it half a second later unless
// the pointer moves again. A button press that follows the movement quickly
// (a right-click that opens the page's own menu, a click that changes what
// lies under the pointer) can come before that answer, so the tooltip of the
// element under the press would be drawn over whatever the press opened or
// moved there. Rule: from a button press until the pointer has moved away
// from where it was pressed (farther than a hand's tremor, `kSlop` pixels on
// either axis), no tooltip is shown. Pure, no GTK.
//
// Thread-safety: one instance per view, used on the main thread only.
#pragma once

namespace orvane::shell {

class TooltipGate {
 public:
  static constexpr double kSlop = 3;

  // A button was pressed at (x, y), in view coordinates.
  void pressed(double x, double y);
  // The pointer is at (x, y): a position away from the press opens the gate.
  void moved(double x, double y);
  // Whether a tooltip may be shown now.
  bool open() const { return !held_; }

 private:
  bool held_ = false;
  double x_ = 0, y_ = 0;
};

}  // namespace orvane::shell
