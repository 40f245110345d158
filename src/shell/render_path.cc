// shell/render_path.cc — the GL renderer probe and the rule that picks the web view's drawing path.
#include "shell/render_path.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>
#include <array>
#include <cctype>

// Last: Xlib defines macros (None, Bool, Status) that other headers trip over.
#include <X11/Xlib.h>

namespace velgrove::shell {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// GL_RENDERER, without linking a GL library: EGL hands out the core entry point.
constexpr unsigned kGlRenderer = 0x1F01;
using GetString = const unsigned char* (*)(unsigned);

}  // namespace

bool is_software_renderer(std::string_view renderer) {
  // Mesa's llvmpipe, softpipe and swrast, Google's SwiftShader, Windows' WARP ("Microsoft Basic Render
  // Driver", seen through WSL's d3d12 driver), and generic "software rasterizer" names.
  static constexpr std::array<std::string_view, 6> kSoftware = {"llvmpipe", "softpipe", "swrast",
                                                                "swiftshader", "basic render", "software"};
  std::string text = lower(renderer);
  return std::any_of(kSoftware.begin(), kSoftware.end(),
                     [&](std::string_view name) { return text.find(name) != std::string::npos; });
}

bool use_accelerated_compositing(const std::optional<std::string>& renderer) {
  return renderer && !renderer->empty() && !is_software_renderer(*renderer);
}

std::optional<std::string> probe_gl_renderer(const char* display_name) {
  Display* x = XOpenDisplay(display_name);
  if (!x) return std::nullopt;
  std::optional<std::string> renderer;
  auto get_platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  EGLDisplay display = get_platform_display ? get_platform_display(EGL_PLATFORM_X11_KHR, x, nullptr)
                                            : eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(x));
  if (display != EGL_NO_DISPLAY && eglInitialize(display, nullptr, nullptr)) {
    const EGLint config_attrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                                   EGL_NONE};
    const EGLint context_attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    const EGLint surface_attrs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (eglBindAPI(EGL_OPENGL_ES_API) && eglChooseConfig(display, config_attrs, &config, 1, &count) && count > 0) {
      EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attrs);
      EGLSurface surface = eglCreatePbufferSurface(display, config, surface_attrs);
      auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
      if (context != EGL_NO_CONTEXT && surface != EGL_NO_SURFACE && get_string &&
          eglMakeCurrent(display, surface, surface, context)) {
        if (const unsigned char* text = get_string(kGlRenderer)) renderer = reinterpret_cast<const char*>(text);
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
      if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
    }
    eglTerminate(display);
  }
  eglReleaseThread();
  XCloseDisplay(x);
  return renderer;
}

}  // namespace velgrove::shell
