#include "platform/shell/tooltip_rule.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::shell {
namespace {

TEST(TooltipGate, APressHoldsTooltipsUntilThePointerMovesAway) {
  struct Step {
    char what;  // 'p' press, 'm' move
    double x, y;
    bool open_after;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"nothing pressed", {{'m', 5, 5, true}}},
      {"a quick right-click over a row", {{'m', 10, 40, true}, {'p', 10, 40, false}}},
      // A motion event where the button went down (the release, a grab) moves nothing.
      {"no movement after the press", {{'p', 10, 40, false}, {'m', 10, 40, false}}},
      // A hand's tremor while the button goes down is no movement.
      {"a pixel or three", {{'p', 10, 40, false}, {'m', 11, 39, false}, {'m', 13, 43, false}, {'m', 7, 37, false}}},
      {"a movement away", {{'p', 10, 40, false}, {'m', 14, 40, true}}},
      {"a movement away, upwards", {{'p', 10, 40, false}, {'m', 10, 36.5, true}}},
      {"a second press holds again", {{'p', 10, 40, false}, {'m', 30, 40, true}, {'p', 30, 40, false}}},
      {"the second press's place counts", {{'p', 10, 40, false}, {'p', 30, 40, false}, {'m', 10, 40, true}}},
  };
  for (const auto& c : cases) {
    TooltipGate gate;
    for (const auto& step : c.steps) {
      if (step.what == 'p') gate.pressed(step.x, step.y);
      else gate.moved(step.x, step.y);
      EXPECT_EQ(gate.open(), step.open_after) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvane::shell
