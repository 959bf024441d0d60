/*
 * Converts window records to and from JSON text and moves that text to and from disk. Reading is
 * lenient: each bad field keeps its default and each bad record is dropped, so one damaged value
 * does not cost the others. Saving writes a complete temporary file before it replaces the real
 * one.
 */
#include "platform/shell/window_state.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace orvane::shell {
namespace {

void read_int(const nlohmann::json& object, const char* key, int& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return;
  double value = it->get<double>();
  // Converting a double outside the range of int is undefined, so far-off values are ignored
  // before the cast. A fraction is cut toward zero: 12.7 becomes 12.
  if (value < -1'000'000 || value > 1'000'000) return;
  out = static_cast<int>(value);
}

void read_bool(const nlohmann::json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it != object.end() && it->is_boolean()) out = it->get<bool>();
}

}  // namespace

WindowStates parse_window_states(std::string_view text) {
  WindowStates states;
  // With exceptions turned off, a syntax error gives a discarded value, which is not an object and
  // so ends in the empty result below.
  auto root = nlohmann::json::parse(text, nullptr, false);
  if (!root.is_object()) return states;
  for (auto& [label, value] : root.items()) {
    if (!value.is_object()) continue;
    WindowStateRecord record;
    read_int(value, "width", record.width);
    read_int(value, "height", record.height);
    read_int(value, "x", record.x);
    read_int(value, "y", record.y);
    read_int(value, "prev_x", record.prev_x);
    read_int(value, "prev_y", record.prev_y);
    read_bool(value, "maximized", record.maximized);
    read_bool(value, "visible", record.visible);
    read_bool(value, "decorated", record.decorated);
    read_bool(value, "fullscreen", record.fullscreen);
    states.emplace(label, record);
  }
  return states;
}

std::string serialize_window_states(const WindowStates& states) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (auto& [label, r] : states) {
    root[label] = nlohmann::ordered_json{{"width", r.width},         {"height", r.height},   {"x", r.x},
                                         {"y", r.y},                 {"prev_x", r.prev_x},   {"prev_y", r.prev_y},
                                         {"maximized", r.maximized}, {"visible", r.visible}, {"decorated", r.decorated},
                                         {"fullscreen", r.fullscreen}};
  }
  return root.dump();
}

WindowStates load_window_states(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_window_states(text.str());
}

bool save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  std::error_code ec;
  // The error is not checked here, since a folder that could not be made shows up when the
  // temporary file fails to open.
  std::filesystem::create_directories(file.parent_path(), ec);
  auto temp = file;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << serialize_window_states(states);
    // Pushes buffered bytes out now, so that a full disk is noticed before the rename replaces the
    // old file.
    out.flush();
    if (!out) {
      std::filesystem::remove(temp, ec);
      return false;
    }
  }
  // The temporary file lies in the same folder, so the rename stays within one file system and
  // swaps the name in one step.
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return false;
  }
  return true;
}

}  // namespace orvane::shell
