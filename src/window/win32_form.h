// The installer window on Windows: Form1 built with plain Win32 controls from
// the Form1 table.
//
// Supports: per-monitor DPI (positions, sizes and the 8-point dialog font
// follow WM_DPICHANGED); Tab between Command1 and out; Enter or Space on the
// button; the edit control's own keys in out. A press runs the install
// synchronously; input that arrives during the run is dropped; out keeps its
// newest line in view. A failed run shows a message box and then ends the
// program with exit code 1. A context menu (a right-click on the form,
// Shift+F10, the Menu key) and the window menu (Alt+Space) offer to
// uninstall the mod, asking first.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "common/win32_text.h"
#include "install/install_run.h"
#include "window/form_layout.h"

namespace kolvex {

struct Win32FormOptions {
  std::function<std::string()> gameFolder;  // asked at each press
  FileSystemFactory createFileSystem;
};

// Registers the window class (once) and creates Form1, hidden.
HWND CreateForm1(HINSTANCE instance, const Win32FormOptions& options);
// Runs the message loop until Form1 is gone; returns the exit code.
int RunForm1(HWND form);

HWND Form1Control(HWND form, ControlIndex index);
// The output log: the text of out, as UTF-8.
std::string Form1LogText(HWND form);
// The dpi Form1 is laid out for.
int Form1Dpi(HWND form);

}  // namespace kolvex
