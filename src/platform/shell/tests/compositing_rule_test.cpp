/*
 * Checks through one table that choose_compositing turns compositing off for software GL renderers
 * in upper or lower case, and also when the renderer string is empty or absent. The remaining
 * names keep WebKit's default, even the AMD one that mentions LLVM.
 */
#include "platform/shell/compositing_rule.hpp"

#include <gtest/gtest.h>

namespace orvane::shell {
namespace {

TEST(CompositingRule, SoftwareRenderersTurnCompositingOff) {
  struct Case {
    std::optional<std::string_view> renderer;
    Compositing expected;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", Compositing::Off},
      {"LLVMPIPE", Compositing::Off},
      {"softpipe", Compositing::Off},
      {"Software Rasterizer", Compositing::Off},
      {"swrast", Compositing::Off},
      {"SWR (LLVM 12.0.0, 256 bits)", Compositing::Off},
      {"", Compositing::Off},
      {std::nullopt, Compositing::Off},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", Compositing::WebKitDefault},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", Compositing::WebKitDefault},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", Compositing::WebKitDefault},
      {"virgl (ANGLE ...)", Compositing::WebKitDefault},
      // "swr" inside another name is not OpenSWR.
      {"Imagination PowerVR Rogue GE8320 (swrs)", Compositing::WebKitDefault},
  };
  for (const auto& c : cases) {
    // The fallback text only labels a failure: it tells the absent renderer from the empty string,
    // whose label is blank.
    EXPECT_EQ(choose_compositing(c.renderer), c.expected) << c.renderer.value_or("<no GL>");
  }
}

}  // namespace
}  // namespace orvane::shell
