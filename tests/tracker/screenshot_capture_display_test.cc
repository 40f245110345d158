// A real shot of a large X screen: grabbed, scaled to 2000 pixels wide and encoded, as the
// screenshot threads do it.
#include "tracker/screenshot_image.h"

#include "common/console.h"
#include "support/xvfb.h"
#include "tracker/screenshot_rules.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <turbojpeg.h>

// After gtest: Xlib's macros (None, Bool, Status) would break gtest's own declarations.
#include <X11/Xlib.h>

namespace velgrove::tracker {
namespace {

TEST(CaptureScreenshotJpeg, ShrinksA4kScreenTo2000WideInItsColour) {
  velgrove::testing::Xvfb xvfb(3840, 2160);
  // Stays connected while the shot is taken: Xvfb resets the background when its last client leaves.
  Display* painter = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(painter, nullptr);
  XColor colour{};
  colour.red = 30 * 257;
  colour.green = 160 * 257;
  colour.blue = 90 * 257;
  colour.flags = DoRed | DoGreen | DoBlue;
  ASSERT_TRUE(XAllocColor(painter, DefaultColormap(painter, DefaultScreen(painter)), &colour));
  XSetWindowBackground(painter, DefaultRootWindow(painter), colour.pixel);
  XClearWindow(painter, DefaultRootWindow(painter));
  XSync(painter, False);

  std::vector<std::string> lines;
  std::optional<std::string> text;
  {
    ConsoleCapture capture([&lines](Stream, std::string_view line) { lines.emplace_back(line); });
    // The default grab reads $DISPLAY, as the screenshot threads do.
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    text = capture_screenshot_jpeg();
  }
  XCloseDisplay(painter);
  ASSERT_TRUE(text.has_value());
  auto jpeg = base64_decode(*text);
  ASSERT_TRUE(jpeg.ok());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[tracker] 📸 Encoded screenshot to JPEG (2000x1125 @ 60%): " + std::to_string(jpeg.value().size()) +
                          " bytes");

  tjhandle h = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.value().data());
  ASSERT_EQ(tjDecompressHeader3(h, bytes, jpeg.value().size(), &width, &height, &subsampling, &colorspace), 0);
  EXPECT_EQ(width, 2000);
  EXPECT_EQ(height, 1125);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  ASSERT_EQ(tjDecompress2(h, bytes, jpeg.value().size(), rgb.data(), width, 0, height, TJPF_RGB, 0), 0);
  tjDestroy(h);
  for (std::size_t pixel : {std::size_t{0}, std::size_t{1000 * 562 + 1000}, rgb.size() / 3 - 1}) {
    EXPECT_NEAR(rgb[pixel * 3], 30, 3) << pixel;
    EXPECT_NEAR(rgb[pixel * 3 + 1], 160, 3) << pixel;
    EXPECT_NEAR(rgb[pixel * 3 + 2], 90, 3) << pixel;
  }
}

}  // namespace
}  // namespace velgrove::tracker
