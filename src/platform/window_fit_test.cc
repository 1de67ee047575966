/*
 * Runs the window fit over a table of work areas with one wanted size, then over a window that
 * fits already.
 */
#include "platform/window_fit.h"

#include <gtest/gtest.h>

namespace kolm::platform {
namespace {

TEST(WindowFitTest, ClampsToTheWorkArea) {
  // Without panels, 1440 + 80 by 900 + 80 = 1520x980 is the smallest area that leaves this size
  // alone; with panels inside, the height must reach 1028.
  const WindowSize want{1440, 900}, minimum{960, 640};
  struct Case {
    const char* name;
    WindowSize area;
    WindowFit fit;
    bool panels_inside = false;
  } cases[] = {
      {"full HD", {1920, 1080}, {{1440, 900}, {960, 640}}},
      {"just room for it", {1520, 980}, {{1440, 900}, {960, 640}}},
      // The size it is made for, less a panel: as wide, but not as tall.
      {"1440x900 with a panel", {1440, 873}, {{1360, 793}, {960, 640}}},
      {"1280x800", {1280, 800}, {{1200, 720}, {960, 640}}},
      {"1024x600 netbook: below the minimum", {1024, 600}, {{944, 520}, {944, 520}}},
      {"wide and low", {2560, 700}, {{1440, 620}, {960, 620}}},
      {"smaller than the margins", {60, 50}, {{1, 1}, {1, 1}}},
      {"unknown area", {0, 0}, {want, minimum}},
      {"negative area", {-1, 800}, {want, minimum}},
      // Wayland: the monitor, panels included.
      {"1280x800 monitor", {1280, 800}, {{1200, 672}, {960, 640}}, true},
      {"full HD monitor", {1920, 1080}, {{1440, 900}, {960, 640}}, true},
      {"1440x900 monitor", {1440, 900}, {{1360, 772}, {960, 640}}, true},
  };
  // The row's name goes into the failure text, since all rows share this one check.
  for (const Case& c : cases)
    EXPECT_EQ(FitToWorkArea(want, minimum, c.area, c.panels_inside), c.fit) << c.name;
}

// The area leaves 1200x720, yet 800x500 must come back as it is: the fit shrinks but does not
// grow.
TEST(WindowFitTest, SmallWishesStay) {
  EXPECT_EQ(FitToWorkArea({800, 500}, {400, 300}, {1280, 800}),
            (WindowFit{{800, 500}, {400, 300}}));
}

}  // namespace
}  // namespace kolm::platform
