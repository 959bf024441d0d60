// The window-state file: one record per window label, kept in
// ".window-state.json" in the roaming data folder so windows reopen where and
// as they were left. No GTK here; the plug-in (window_state_plugin.cpp) reads
// and applies the records.
//
// Thread-safety: pure functions; load/save touch only the given file.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace orvane::shell {

struct WindowStateRecord {
  int width = 0;   // inner size in logical pixels
  int height = 0;
  int x = 0;       // outer position in logical pixels
  int y = 0;
  int prev_x = 0;  // the position before the window was last maximized or made full screen
  int prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  friend bool operator==(const WindowStateRecord&, const WindowStateRecord&) = default;
};

using WindowStates = std::map<std::string, WindowStateRecord, std::less<>>;

// Parses the file's text. Records that are not objects, and fields of the
// wrong type, are skipped; a text that is not a JSON object yields no records.
WindowStates parse_window_states(std::string_view text);
std::string serialize_window_states(const WindowStates& states);

// Reads the file; a missing or unreadable file yields no records.
WindowStates load_window_states(const std::filesystem::path& file);
// Writes the file through a temporary sibling and a rename, creating the
// folder when needed. Returns false (and leaves the old file) on failure.
bool save_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace orvane::shell
