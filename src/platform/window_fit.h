// The main window's size on the screen it opens on: a window larger than the work area would
// reach under panels or past the screen's edge, where the user cannot grab it.
#pragma once

namespace kolm::platform {

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

struct WindowFit {
  WindowSize size;
  WindowSize minimum;
  bool operator==(const WindowFit&) const = default;
};

// Room left free on each side of the work area, for the title bar and the window's frame.
inline constexpr int kWorkAreaMargin = 40;
// Height kept free for panels when the area still includes them: Wayland tells clients no work
// area, only the monitor.
inline constexpr int kPanelAllowance = 48;

// Shrinks the wanted size, and the minimum with it, to the work area less the margin on each
// side (and the panel allowance when panels_inside); what fits stays as it is. An unknown area
// (zero or negative) changes nothing.
WindowFit FitToWorkArea(WindowSize want, WindowSize minimum, WindowSize area,
                        bool panels_inside = false);

}  // namespace kolm::platform
