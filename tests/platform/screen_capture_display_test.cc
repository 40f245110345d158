// Real grabs from private X servers: size of the first monitor, pixel colours, pixel formats.
#include "platform/screen_capture.h"

#include "support/xvfb.h"

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool, Status) would break gtest's own declarations.
#include <X11/Xlib.h>

namespace velgrove::platform {
namespace {

// Paints the root window of a display in one colour. Keeps its connection open: Xvfb resets the
// screen, background included, when its last client leaves.
class RootPainter {
 public:
  explicit RootPainter(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {}
  ~RootPainter() {
    if (m_display != nullptr) XCloseDisplay(m_display);
  }
  bool paint(unsigned red, unsigned green, unsigned blue) {
    if (m_display == nullptr) return false;
    XColor colour{};
    colour.red = static_cast<unsigned short>(red * 257);
    colour.green = static_cast<unsigned short>(green * 257);
    colour.blue = static_cast<unsigned short>(blue * 257);
    colour.flags = DoRed | DoGreen | DoBlue;
    if (!XAllocColor(m_display, DefaultColormap(m_display, DefaultScreen(m_display)), &colour)) return false;
    XSetWindowBackground(m_display, DefaultRootWindow(m_display), colour.pixel);
    XClearWindow(m_display, DefaultRootWindow(m_display));
    XSync(m_display, False);
    return true;
  }

 private:
  Display* m_display;
};

TEST(X11ScreenCapture, GrabsTheWholeLargeMonitorInItsColour) {
  velgrove::testing::Xvfb xvfb(3840, 2160);
  RootPainter painter(xvfb.display());
  ASSERT_TRUE(painter.paint(200, 40, 10));
  auto capture = make_x11_screen_capture(xvfb.display());
  std::vector<platform::ScreenImage> kept;
  for (int round = 0; round < 2; ++round) {  // each grab has its own buffer
    auto image = capture->capture_first_monitor();
    ASSERT_TRUE(image.ok()) << image.error().detail;
    EXPECT_EQ(image.value().width, 3840);
    EXPECT_EQ(image.value().height, 2160);
    ASSERT_GE(image.value().stride, 3840u * 4u);
    for (auto [x, y] : {std::pair{0, 0}, std::pair{1920, 1080}, std::pair{3839, 2159}}) {
      const uint8_t* p = image.value().row(y) + x * 4;
      EXPECT_EQ(p[0], 10);
      EXPECT_EQ(p[1], 40);
      EXPECT_EQ(p[2], 200);
    }
    kept.push_back(image.value());
  }
  EXPECT_NE(kept[0].data, kept[1].data);
  kept.clear();  // releases both buffers (the sanitizer build checks nothing leaks or is reused)
}

TEST(X11ScreenCapture, ConvertsA16BitScreenToFullRangeColours) {
  velgrove::testing::Xvfb xvfb(64, 48, 16);
  RootPainter painter(xvfb.display());
  ASSERT_TRUE(painter.paint(255, 0, 255));
  auto image = make_x11_screen_capture(xvfb.display())->capture_first_monitor();
  ASSERT_TRUE(image.ok()) << image.error().detail;
  ASSERT_EQ(image.value().width, 64);
  ASSERT_EQ(image.value().height, 48);
  const uint8_t* p = image.value().row(10) + 10 * 4;
  EXPECT_EQ(p[0], 255);
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(p[2], 255);
}

TEST(X11ScreenCapture, FallsBackToXGetImageWithoutSharedMemory) {
  // Without the shared-memory extension, as a remote or sandboxed display is: the grab has to go
  // through XGetImage.
  velgrove::testing::Xvfb xvfb(1280, 720, 24, {"-extension", "MIT-SHM"});
  ASSERT_FALSE(xvfb.display().empty());
  RootPainter painter(xvfb.display());
  ASSERT_TRUE(painter.paint(7, 99, 250));
  auto image = make_x11_screen_capture(xvfb.display())->capture_first_monitor();
  ASSERT_TRUE(image.ok()) << image.error().detail;
  EXPECT_EQ(image.value().width, 1280);
  EXPECT_EQ(image.value().height, 720);
  const uint8_t* p = image.value().row(719) + 1279 * 4;
  EXPECT_EQ(p[0], 250);
  EXPECT_EQ(p[1], 99);
  EXPECT_EQ(p[2], 7);
}

TEST(X11ScreenCapture, ReportsAMissingDisplay) {
  auto image = make_x11_screen_capture(":987")->capture_first_monitor();
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error().code, Error::Code::Unavailable);
}

}  // namespace
}  // namespace velgrove::platform
