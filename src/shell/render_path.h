// shell/render_path.h — how the web view draws: through accelerated compositing only where a real GPU
// renders GL. On a software rasteriser (llvmpipe in a VM, under Xvfb or on a machine without a driver)
// compositing costs the web process a core for every animated pixel, while plain painting is cheap.
// Any thread; the probe opens a display connection of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velgrove::shell {

// True when `renderer` (GL's renderer text) names a software rasteriser.
bool is_software_renderer(std::string_view renderer);

// Whether the web view should composite on the GPU: only when there is a GL renderer and it is hardware.
bool use_accelerated_compositing(const std::optional<std::string>& renderer);

// The renderer text of an OpenGL ES context made through EGL on the X display `display_name` (nullptr:
// $DISPLAY); nothing when no context can be made there. Takes a few tens of milliseconds.
std::optional<std::string> probe_gl_renderer(const char* display_name);

}  // namespace velgrove::shell
