/*
 * Exercises window states as text and as a file: the exact serialised form, tolerance of damaged
 * input, and a save and load in a temporary folder.
 */
#include "platform/shell/window_state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace orvane::shell {
namespace {

TEST(WindowState, RoundTripKeepsEveryField) {
  WindowStates states;
  states["main"] = WindowStateRecord{1300, 830, -20, 40, 10, 11, true, true, false, true};
  auto text = serialize_window_states(states);
  EXPECT_EQ(text,
            R"({"main":{"width":1300,"height":830,"x":-20,"y":40,"prev_x":10,"prev_y":11,)"
            R"("maximized":true,"visible":true,"decorated":false,"fullscreen":true}})");
  EXPECT_EQ(parse_window_states(text), states);
}

TEST(WindowState, DamagedTextKeepsWhatIsUsable) {
  // An entry that is not an object is dropped; an empty object still counts as one record.
  const std::pair<const char*, std::size_t> cases[] = {
      {"", 0},
      {"not json", 0},
      {"[1,2]", 0},
      {R"({"main": 3})", 0},
      {R"({"main": {}})", 1},
      {R"({"main": {"width": "wide", "height": 500}})", 1},
  };
  for (auto [text, count] : cases) EXPECT_EQ(parse_window_states(text).size(), count) << text;
  // Only the wrongly typed fields fall back: "wide" gives 0 and the number 1 is not taken as true.
  auto states = parse_window_states(R"({"main": {"width": "wide", "height": 500, "maximized": 1}})");
  EXPECT_EQ(states["main"].width, 0);
  EXPECT_EQ(states["main"].height, 500);
  EXPECT_FALSE(states["main"].maximized);
  EXPECT_TRUE(states["main"].visible);
}

TEST(WindowState, SaveCreatesFolderAndLoadReadsBack) {
  auto dir = std::filesystem::temp_directory_path() / ("orvane-ws-" + std::to_string(::getpid()));
  // A folder left by an earlier run with the same process id could break the empty load below.
  std::filesystem::remove_all(dir);
  auto file = dir / "com.holvern.orvane" / ".window-state.json";
  EXPECT_TRUE(load_window_states(file).empty());
  WindowStates states;
  states["main"].width = 920;
  ASSERT_TRUE(save_window_states(file, states));
  EXPECT_EQ(load_window_states(file), states);
  // No temporary file may stay beside the saved one.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::shell
