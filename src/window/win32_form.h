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
// uninstall the mod, asking first. A run the system refused before any
// change, where the player can be elevated, offers in its failure box to run
// it again as administrator (a task dialog with the shield on Yes, or a
// message box where there is no task dialog); Yes starts the program
// elevated ("runas"), which opens its window where this one stood and runs
// the action at once, and this one ends; No keeps the window.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/win32_text.h"
#include "install/install_run.h"
#include "window/form_controller.h"
#include "window/form_layout.h"
#include "window/win32_elevation.h"

namespace kolvex {

struct Win32FormOptions {
  std::function<std::string()> gameFolder;  // asked at each press
  FileSystemFactory createFileSystem;
  // Asked after a run the system refused before any change: offer to run
  // it again as administrator? Empty: never (the elevated instance itself).
  std::function<bool()> canElevate = {};
  StartElevatedFn startElevated = RunAsAdministrator;
  // An elevated instance: where the first window stood (screen pixels), and
  // the action it runs at once; otherwise Windows places the window.
  std::optional<POINT> at = {};
  std::optional<RunAction> runAtOnce = {};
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
