/*
 * Runs an install or uninstall to its end on the calling thread and writes its progress into the
 * view. Both go through RunIntoOut, which holds the busy state around the run and turns a thrown
 * exception into failure text. The log lives in the view's own text, which ViewLog reads back to
 * add to it.
 */
#include "window/form_controller.h"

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
    // Cleared only after TextBeforeWaiting has read it: with "A" saved and the waiting line shown,
    // appending "B" leaves "A", CR LF, "B".
    waitingShown_ = false;
  }
  void Waiting() override {
    if (!waitingShown_) {
      before_ = view_.OutText();
      view_.ShowOut(before_ + "\r\n" + std::string(kWaitingMessage));
      waitingShown_ = true;
    }
    view_.KeepAnswering();
  }

 private:
  std::string TextBeforeWaiting() { return waitingShown_ ? before_ : view_.OutText(); }
  Form1View& view_;
  bool waitingShown_ = false;
  std::string before_;
};

}  // namespace

Form1Controller::Form1Controller(Form1View& view, std::function<std::string()> gameFolder,
                                 FileSystemFactory createFileSystem)
    : view_(view), gameFolder_(std::move(gameFolder)), createFileSystem_(std::move(createFileSystem)) {}

template <typename Run>
void Form1Controller::RunIntoOut(Run run, std::string_view failureMessage) {
  if (busy_) return;
  busy_ = true;
  view_.SetBusy(true);
  ViewLog log(view_);
  std::string failure;
  try {
    run(log, gameFolder_(), createFileSystem_);
  } catch (const FileSystemError& error) {
    failure = "Error " + std::to_string(error.number()) + ": " + error.description();
  } catch (const std::exception& error) {
    failure = std::string("Error: ") + error.what();
  }
  // Must come before busy ends, or clicks queued during the run would count as new presses.
  view_.DropQueuedInput();
  busy_ = false;
  view_.SetBusy(false);
  // Comes after busy ends, because the failure box needs input to be closed.
  if (!failure.empty()) view_.ShowFailure(failureMessage, failure);
}

void Form1Controller::Install() { RunIntoOut(InstallRun, kFailureMessage); }

void Form1Controller::Uninstall() { RunIntoOut(UninstallRun, kUninstallFailureMessage); }

}  // namespace kolvex
