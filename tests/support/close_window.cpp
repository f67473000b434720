// Asks an X window to close as a window manager does (WM_DELETE_WINDOW), for
// the end-to-end tests and scripts/demo.
// Usage: close_window WINDOW_ID
#include <cstdio>
#include <cstdlib>

#include "support/wm_close.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: close_window WINDOW_ID\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "close_window: no display\n");
    return 1;
  }
  kolvex::testing::AskToClose(display, std::strtoul(argv[1], nullptr, 0));
  XCloseDisplay(display);
  return 0;
}
