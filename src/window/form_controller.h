// What Form1 does, once for both front ends: a press or the uninstall item
// runs into out; while the run waits for another installer the window says
// so, keeps answering and takes no input; a failure is reported in a box and
// ends the program. The front end (Win32, FLTK) is the view below.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "install/install_run.h"

namespace kolvex {

// Shown in out while a run waits for another Kolvex Mod Installer at work on
// the same game; taken out again once the run goes on.
inline constexpr std::string_view kWaitingMessage = "Waiting for another Kolvex Mod Installer to finish\u2026";

// What a front end gives the controller.
class Form1View {
 public:
  virtual ~Form1View() = default;
  // The text of out, with CR LF between lines.
  virtual std::string OutText() = 0;
  // Puts `text` in out with its newest line in view, and draws it now.
  virtual void ShowOut(const std::string& text) = 0;
  // While busy, the window takes no input: no press, no menu, no close.
  virtual void SetBusy(bool busy) = 0;
  // Handles what waits (painting, the system's messages, timers), taking
  // no input, and returns at once.
  virtual void KeepAnswering() = 0;
  // Drops the clicks and keys that queued up during a run.
  virtual void DropQueuedInput() = 0;
  // Shows the failure box (`message` above `what`); the program ends once it
  // is closed.
  virtual void ShowFailure(std::string_view message, const std::string& what) = 0;
};

class Form1Controller {
 public:
  // `gameFolder` is asked at each run, not before.
  Form1Controller(Form1View& view, std::function<std::string()> gameFolder, FileSystemFactory createFileSystem);
  // A press of Command1: the install into out. Ignored while a run is at work.
  void Install();
  // The uninstall item, once answered Yes. Ignored while a run is at work.
  void Uninstall();
  bool busy() const { return busy_; }

 private:
  template <typename Run>
  void RunIntoOut(Run run, std::string_view failureMessage);

  Form1View& view_;
  std::function<std::string()> gameFolder_;
  FileSystemFactory createFileSystem_;
  bool busy_ = false;
};

}  // namespace kolvex
