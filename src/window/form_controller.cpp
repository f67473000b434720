#include "window/form_controller.h"
#include "window/form_layout.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "fs/file_system.h"
#include "install/uninstall_run.h"

namespace kolvex {
namespace {

// The output log as out's text, with the waiting line while there is one.
class ViewLog final : public OutputLog {
 public:
  explicit ViewLog(Form1View& view) : view_(view) {}
  void Replace(std::string_view message) override {
    waitingShown_ = false;
    view_.ShowOut(std::string(message));
  }
  void Append(std::string_view message) override {
    view_.ShowOut(TextBeforeWaiting() + "\r\n" + std::string(message));
    waitingShown_ = false;
  }
  void Waiting() override { ShowWaiting(std::string(kWaitingMessage)); }
  void Held(std::string_view path) override {
    ShowWaiting(std::string(kHeldMessage) + std::string(FileNameOf(path)) + "\u2026");
  }
  void HeldOver() override {
    if (waitingShown_) view_.ShowOut(before_);
    waitingShown_ = false;
  }
  // Between chunks: the window answers the system (a few times a second is
  // plenty), and a run that goes on for more than a second shows how far it is.
  void Working(std::string_view path, std::uint64_t done, std::uint64_t size) override {
    const auto now = std::chrono::steady_clock::now();
    if (now - answered_ < std::chrono::milliseconds(20)) return;
    answered_ = now;
    view_.KeepAnswering();
    if (now - started_ < std::chrono::seconds(1) || size == 0) return;
    const std::string name(FileNameOf(path));
    const int percent = static_cast<int>(std::min<std::uint64_t>(done, size) * 100 / size);
    if (name == progressName_ && percent == progress_) return;
    progressName_ = name;
    progress_ = percent;
    view_.ShowProgress(std::string(kForm1.text) + " - " + name + " " + std::to_string(percent) + "%", percent);
  }
  // Takes the progress away at the run's end.
  void Done() {
    if (!progressName_.empty()) view_.ShowProgress(std::string(kForm1.text), -1);
  }

 private:
  // One waiting line at a time under the log, taken out by the next line.
  void ShowWaiting(const std::string& line) {
    if (!waitingShown_ || line != shown_) {
      if (!waitingShown_) before_ = view_.OutText();
      view_.ShowOut(before_ + "\r\n" + line);
      waitingShown_ = true;
      shown_ = line;
    }
    view_.KeepAnswering();
  }
  std::string TextBeforeWaiting() { return waitingShown_ ? before_ : view_.OutText(); }
  Form1View& view_;
  bool waitingShown_ = false;
  std::string before_;
  std::string shown_;  // the waiting line
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point answered_ = started_;
  std::string progressName_;  // what the progress shown is of; empty: none shown
  int progress_ = -1;
};

}  // namespace

Form1Controller::Form1Controller(Form1View& view, std::function<std::string()> gameFolder,
                                 FileSystemFactory createFileSystem, std::function<bool()> canElevate)
    : view_(view),
      gameFolder_(std::move(gameFolder)),
      createFileSystem_(std::move(createFileSystem)),
      canElevate_(std::move(canElevate)) {}

template <typename Run>
void Form1Controller::RunIntoOut(Run run, std::string_view failureMessage, RunAction action) {
  if (busy_) return;
  busy_ = true;
  running_ = action;
  view_.SetBusy(true);
  ViewLog log(view_);
  std::string failure;
  // Refused by the system before any game file changed: an administrator's
  // rights may get through, where the player can have them.
  bool mayElevate = false;
  std::string game;
  try {
    game = gameFolder_();
    run(log, game, createFileSystem_);
  } catch (const FileSystemError& error) {
    failure = "Error " + std::to_string(error.number()) + ": " + error.description();
    mayElevate = error.refusedAccess() && !error.changedGameFiles();
  } catch (const std::exception& error) {
    failure = std::string("Error: ") + error.what();
  }
  log.Done();
  view_.DropQueuedInput();
  busy_ = false;
  view_.SetBusy(false);
  if (failure.empty()) return;
  if (!mayElevate || !canElevate_ || !canElevate_()) return view_.ShowFailure(failureMessage, failure);
  // Where an elevated run would refuse the game (another user could change
  // this program's file or a folder on the way to the game), no offer: the
  // box says why.
  if (const std::string refusal = createFileSystem_()->ElevatedRunRefusal({game, {}}); !refusal.empty())
    return view_.ShowFailure(failureMessage, failure + "\r\n\r\n" + std::string(kNoElevationOffer) + refusal);
  if (!view_.OfferElevation(failureMessage, failure, action)) return log.Append(kNotElevatedMessage);
  std::string why;
  switch (view_.StartElevated(action, why)) {
    case Elevated::kStarted: return;
    case Elevated::kDeclined: return log.Append(kNotElevatedMessage);
    case Elevated::kFailed: return log.Append(std::string(kNotElevatedMessage) + " (" + why + ")");
  }
}

void Form1Controller::Install() { RunIntoOut(InstallRun, kFailureMessage, RunAction::kInstall); }

void Form1Controller::Uninstall() { RunIntoOut(UninstallRun, kUninstallFailureMessage, RunAction::kUninstall); }

}  // namespace kolvex
