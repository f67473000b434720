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
// Shown the same way while another program (an antivirus, an indexer, a
// sync client, the game) holds a file, followed by the file's name.
inline constexpr std::string_view kHeldMessage = "Waiting for another program to let go of ";

// What a press asked for.
enum class RunAction { kInstall, kUninstall };
// How an offer to go on as administrator ended.
enum class Elevated { kStarted, kDeclined, kFailed };
// Logged in out where the player did not go on as administrator (No, or a
// declined prompt): the refused run had changed nothing.
inline constexpr std::string_view kNotElevatedMessage = "Not run as administrator; nothing was changed";
inline constexpr std::string_view kNoElevationOffer = "Not offered to run as administrator: ";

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
  // How far a long run is, where players look for it: `title` in the title
  // bar ("Form1 - weapon.spr 42%"), and on Windows `percent` on the taskbar
  // button; a percent below 0 takes it away again (the title is Form1's
  // own). out is left as it is.
  virtual void ShowProgress(const std::string& title, int percent) = 0;
  // Shows the failure box (`message` above `what`); the program ends once it
  // is closed.
  virtual void ShowFailure(std::string_view message, const std::string& what) = 0;
  // Windows: the failure box of a run the system refused, with an offer to
  // run `action` again as administrator (the shield on its Yes, where
  // Windows shows one): true for Yes. The program goes on either way.
  virtual bool OfferElevation(std::string_view, const std::string&, RunAction) { return false; }
  // Windows: starts this program elevated, to run `action` at once in a
  // window of its own where this one stands; on kStarted this window goes
  // and the program ends (exit status 0). `why`: what failed.
  virtual Elevated StartElevated(RunAction, std::string& why) {
    why = "not on this system";
    return Elevated::kFailed;
  }
};

class Form1Controller {
 public:
  // `gameFolder` is asked at each run, not before. `canElevate`, asked
  // after a run that the system refused before any change: whether to offer
  // to run it again as administrator (empty: never).
  Form1Controller(Form1View& view, std::function<std::string()> gameFolder, FileSystemFactory createFileSystem,
                  std::function<bool()> canElevate = {});
  // A press of Command1: the install into out. Ignored while a run is at work.
  void Install();
  // The uninstall item, once answered Yes. Ignored while a run is at work.
  void Uninstall();
  bool busy() const { return busy_; }
  // What the run at work does (while busy).
  RunAction running() const { return running_; }

 private:
  template <typename Run>
  void RunIntoOut(Run run, std::string_view failureMessage, RunAction action);

  Form1View& view_;
  std::function<std::string()> gameFolder_;
  FileSystemFactory createFileSystem_;
  std::function<bool()> canElevate_;
  bool busy_ = false;
  RunAction running_ = RunAction::kInstall;
};

}  // namespace kolvex
