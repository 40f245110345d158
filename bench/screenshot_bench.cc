// screenshot_bench — the cost of one screenshot: grab of the first monitor (a fresh X connection,
// as each shot makes), scaling, JPEG encoding and Base64, for a 1920x1080 and a 3840x2160 screen
// on private Xvfb servers showing a fixed, desktop-like picture. Prints medians of wall and CPU
// time of this process (the X server's own work is not in the CPU figure). "(stb)" is the same
// scaling done by stb_image_resize, shown for comparison and not part of a shot.
#include "platform/screen_capture.h"
#include "support/xvfb.h"
#include "tracker/screenshot_image.h"
#include "tracker/screenshot_rules.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace {

using velgrove::platform::ScreenImage;

struct Timing {
  double wall_ms;
  double cpu_ms;
};

double cpu_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

Timing measure(int runs, const std::function<void()>& body) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    const auto w0 = std::chrono::steady_clock::now();
    const double c0 = cpu_now_ms();
    body();
    cpu.push_back(cpu_now_ms() - c0);
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count());
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

// Paints a fixed picture with gradients, flat panels and fine detail (xorshift noise in "text"
// rows) onto the root window; the connection stays open so the server keeps it.
Display* paint_desktop(const std::string& name, int w, int h) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return nullptr;
  const int screen = DefaultScreen(d);
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                               0, nullptr, static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
  image->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(image->bytes_per_line) * h));
  uint32_t seed = 2463534242u;
  for (int y = 0; y < h; ++y) {
    const bool text_row = (y / 12) % 3 == 1 && (y % 12) < 9;
    for (int x = 0; x < w; ++x) {
      unsigned long r = static_cast<unsigned long>(x * 255 / w), g = static_cast<unsigned long>(y * 255 / h), b = 160;
      if ((x / 400 + y / 300) % 2 == 0) r = g = b = 245;  // flat window panels
      if (text_row && (x % 400) > 20 && (x % 400) < 380) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        if (seed % 3 == 0) r = g = b = 20;
      }
      XPutPixel(image, x, y, r << 16 | g << 8 | b);
    }
  }
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XPutImage(d, DefaultRootWindow(d), gc, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XSync(d, False);
  XFreeGC(d, gc);
  XDestroyImage(image);
  return d;
}

}  // namespace

int main() {
  constexpr int kRuns = 15;
  fmt::print("screenshot_bench: medians of {} runs (wall / CPU of this process, ms)\n", kRuns);
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    velgrove::testing::Xvfb xvfb(w, h);
    Display* painter = paint_desktop(xvfb.display(), w, h);
    if (painter == nullptr) {
      fmt::print("{}x{}: cannot open {}\n", w, h, xvfb.display());
      continue;
    }
    ScreenImage grabbed;
    const Timing capture = measure(kRuns, [&] {
      auto source = velgrove::platform::make_x11_screen_capture(xvfb.display());
      grabbed = std::move(source->capture_first_monitor()).value();
    });
    ScreenImage scaled;
    const Timing scale = measure(kRuns, [&] { scaled = velgrove::tracker::scale_screenshot(grabbed); });
    // The library's float pipeline, for comparison (only where the picture is scaled at all).
    const bool scaled_at_all = velgrove::tracker::screenshot_scaled_size(w, h).width != w;
    const Timing scale_stb = scaled_at_all ? measure(kRuns, [&] {
      (void)velgrove::tracker::detail::scale_screenshot_with_stb(grabbed);
    })
                                           : Timing{0, 0};
    std::size_t jpeg_size = 0;
    std::string jpeg;
    const Timing encode = measure(kRuns, [&] {
      jpeg = std::move(velgrove::tracker::encode_screenshot(scaled)).value().jpeg;
      jpeg_size = jpeg.size();
    });
    const Timing base64 = measure(kRuns, [&] { (void)velgrove::tracker::base64_encode(jpeg); });
    const Timing total = measure(kRuns, [&] {
      auto source = velgrove::platform::make_x11_screen_capture(xvfb.display());
      auto image = source->capture_first_monitor();
      auto shot = velgrove::tracker::encode_screenshot(image.value());
      (void)velgrove::tracker::base64_encode(shot.value().jpeg);
    });
    fmt::print("{}x{} -> {}x{}, JPEG {} bytes\n", w, h, scaled.width, scaled.height, jpeg_size);
    for (auto [name, t] : {std::pair{"capture", capture}, std::pair{"scale", scale},
                           std::pair{"(stb)", scale_stb}, std::pair{"encode", encode},
                           std::pair{"base64", base64}, std::pair{"total", total}}) {
      fmt::print("  {:<8} {:8.2f} / {:8.2f}\n", name, t.wall_ms, t.cpu_ms);
    }
    XCloseDisplay(painter);
  }
  return 0;
}
