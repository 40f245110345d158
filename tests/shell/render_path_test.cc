// Which drawing path the web view takes for a GL renderer. (The shell's display tests see the probe find
// Xvfb's software renderer.)
#include "shell/render_path.h"

#include <gtest/gtest.h>

namespace velgrove::shell {
namespace {

TEST(RenderPath, CompositesOnlyOnAHardwareRenderer) {
  struct Case {
    std::optional<std::string> renderer;
    bool composite;
  };
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", false},  // Mesa under Xvfb, in VMs, without a driver
      {"softpipe", false},
      {"Software Rasterizer", false},  // Mesa's classic swrast
      {"swrast", false},
      {"Google SwiftShader", false},
      {"D3D12 (Microsoft Basic Render Driver)", false},  // WSL without a GPU
      {"", false},
      {std::nullopt, false},  // no GL at all
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", true},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", true},  // LLVM alone is no sign
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", true},
      {"virgl (NVIDIA GeForce GTX 1080)", true},  // a VM passing the host's GPU through
  };
  for (const auto& c : cases) {
    EXPECT_EQ(use_accelerated_compositing(c.renderer), c.composite) << c.renderer.value_or("(none)");
  }
}

TEST(RenderPath, NoDisplayMeansNoRenderer) {
  EXPECT_FALSE(probe_gl_renderer(":4093"));
  EXPECT_FALSE(use_accelerated_compositing(probe_gl_renderer(":4093")));
}

}  // namespace
}  // namespace velgrove::shell
