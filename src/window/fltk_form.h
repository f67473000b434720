// The installer window on Linux, built with FLTK from the Form1 table.
//
// Supports: every control of the table at any dpi (positions, sizes and the
// font scale together); Tab between Command1 and out; Enter or Space on the
// focused button; the usual text keys in out (Ctrl+A, Ctrl+C, ...). The log
// keeps CR LF line ends while out shows plain lines. A press runs the install
// synchronously (window/form_controller.h): input that arrives during the
// run is dropped, and while it waits for another installer out says so and
// the window keeps answering. After each
// message out scrolls so that its last line is in view. A context menu (a
// right-click, Shift+F10, the Menu key) offers to uninstall the mod.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "install/install_run.h"
#include "window/form_layout.h"

class Fl_Double_Window;
class Fl_Text_Buffer;
class Fl_Text_Editor;
class Fl_Widget;

namespace kolvex {
class Form1Controller;
}

namespace kolvex {

class FltkForm1 {
 public:
  // `gameFolder` is asked at each press, not before.
  FltkForm1(int dpi, std::function<std::string()> gameFolder, FileSystemFactory createFileSystem);
  ~FltkForm1();
  FltkForm1(const FltkForm1&) = delete;
  FltkForm1& operator=(const FltkForm1&) = delete;

  Fl_Double_Window* window() const { return window_; }
  Fl_Widget* control(ControlIndex index) const { return controls_[index]; }
  Fl_Text_Editor* out() const;
  int dpi() const { return dpi_; }

  // The output log: the text of out with CR LF between lines.
  std::string LogText() const;
  // What a click on Command1 does.
  void Press();
  // Opens the context menu at a place in the window; its item asks, then
  // uninstalls.
  void ShowContextMenu(int x, int y, bool fromKeyboard = false);
  // The item's question; Yes runs the uninstall into out.
  void AskUninstall();
  void Uninstall();
  // 0 while all is well; non-zero once a failed run has been reported.
  int exitCode() const { return exitCode_; }

 private:
  class View;
  class Window;
  // Creates control `index` of the table in the current group.
  Fl_Widget* Build(int index);
  void ReportFailure(std::string_view failureMessage, const std::string& what);

  int dpi_;
  std::unique_ptr<View> view_;
  std::unique_ptr<Form1Controller> controller_;
  Fl_Double_Window* window_ = nullptr;
  Fl_Text_Buffer* buffer_ = nullptr;
  Fl_Widget* controls_[kControlCount] = {};
  int exitCode_ = 0;
};

// The dpi the X server's desktop asks for (the Xft.dpi resource), else 96.
int DesktopDpi();

}  // namespace kolvex
