// Test helper: moves and drags with the real pointer through XTest, as a user's mouse would.
// Used by the GUI tests under Xvfb.
//
//   pointer move X Y
//   pointer drag FROM_X FROM_Y TO_X TO_Y
#include <cstdlib>
#include <string_view>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

namespace {

constexpr int kSteps = 20;
constexpr useconds_t kStepPause = 15'000;

void move_to(Display* display, int x, int y) {
  XTestFakeMotionEvent(display, -1, x, y, 0);
  XFlush(display);
  usleep(kStepPause);
}

void drag(Display* display, int from_x, int from_y, int to_x, int to_y) {
  // A small move onto the start point first: the page sees the pointer arrive before the press.
  move_to(display, from_x - 3, from_y);
  move_to(display, from_x, from_y);
  usleep(100'000);
  XTestFakeButtonEvent(display, 1, True, 0);
  XFlush(display);
  usleep(100'000);
  for (int step = 1; step <= kSteps; ++step) {
    move_to(display, from_x + (to_x - from_x) * step / kSteps,
            from_y + (to_y - from_y) * step / kSteps);
  }
  usleep(100'000);
  XTestFakeButtonEvent(display, 1, False, 0);
  XFlush(display);
  usleep(100'000);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view verb = argc > 1 ? argv[1] : "";
  if (!((verb == "move" && argc == 4) || (verb == "drag" && argc == 6))) return 2;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  const auto arg = [&](int i) { return std::atoi(argv[i]); };
  if (verb == "move") {
    move_to(display, arg(2), arg(3));
  } else {
    drag(display, arg(2), arg(3), arg(4), arg(5));
  }
  XCloseDisplay(display);
  return 0;
}
