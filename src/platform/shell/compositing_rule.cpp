/*
 * Turns the display's GL renderer string into a compositing choice: the text is lower-cased and
 * searched for known software renderer names, and a match, an empty string or no string at all
 * switches compositing off.
 */
#include "platform/shell/compositing_rule.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "lib/ascii.hpp"

namespace orvane::shell {

bool is_software_renderer(std::string_view renderer) {
  const std::string lower = ascii_lower(renderer);
  static constexpr std::array<std::string_view, 5> kSoftware = {"llvmpipe", "softpipe", "software rasterizer",
                                                                "swrast", "swr"};
  for (std::string_view name : kSoftware) {
    if (name == "swr") {
      // OpenSWR names itself "SWR" alone or "SWR (LLVM ...)"; "swr" inside another word is no match.
      if (lower == "swr" || lower.starts_with("swr ")) return true;
      continue;
    }
    // A substring is enough here, so version details do not matter: "llvmpipe (LLVM 15.0.6, 256
    // bits)" matches on its first word.
    if (lower.find(name) != std::string::npos) return true;
  }
  return false;
}

Compositing choose_compositing(std::optional<std::string_view> renderer) {
  if (!renderer || renderer->empty() || is_software_renderer(*renderer)) return Compositing::Off;
  return Compositing::WebKitDefault;
}

}  // namespace orvane::shell
