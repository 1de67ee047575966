/*
 * Fits each side of the window on its own to the room the work area leaves.
 */
#include "platform/window_fit.h"

#include <algorithm>

namespace kolm::platform {

WindowFit FitToWorkArea(WindowSize want, WindowSize minimum, WindowSize area,
                        bool panels_inside) {
  if (area.width <= 0 || area.height <= 0) return {want, minimum};
  int room_w = std::max(1, area.width - 2 * kWorkAreaMargin);
  int room_h = std::max(1, area.height - 2 * kWorkAreaMargin -
                               (panels_inside ? kPanelAllowance : 0));
  WindowFit fit;
  fit.size = {std::min(want.width, room_w), std::min(want.height, room_h)};
  // Capped by the fitted size, not by the room, so the minimum cannot exceed the window even when
  // the wanted size is the smaller one.
  fit.minimum = {std::min(minimum.width, fit.size.width),
                 std::min(minimum.height, fit.size.height)};
  return fit;
}

}  // namespace kolm::platform
