// What a window manager sends a window when the player closes it
// (WM_DELETE_WINDOW): Xvfb runs no window manager, and Form1 takes no key
// that closes it.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kolvex::testing {

inline void AskToClose(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
}

}  // namespace kolvex::testing
