// Whether the web view composites its layers with GL, decided by the GL
// renderer the display offers. On a software renderer (Mesa's llvmpipe or
// softpipe, or no GL at all) GPU compositing only costs: the web process
// compiles shaders on the CPU at start-up and keeps a second copy of every
// layer; drawing straight to the window's surface is faster there. Where a
// GPU serves, WebKit's own default stays. Pure functions, no GL.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string_view>

namespace orvane::shell {

enum class Compositing { WebKitDefault, Off };

// True for the renderer strings of software rasterisers ("llvmpipe (LLVM 15.0.6,
// 256 bits)", "softpipe", "Software Rasterizer", "SWR", Mesa's "swrast" driver
// name), compared without regard to case; false for anything else.
bool is_software_renderer(std::string_view renderer);

// `renderer` is the display's GL renderer string, or nullopt when the display
// offers no usable GL (no driver, no context could be made).
Compositing choose_compositing(std::optional<std::string_view> renderer);

}  // namespace orvane::shell
