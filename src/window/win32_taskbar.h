// The taskbar button's progress (Windows 7 and later), for a long run: set
// through the shell's ITaskbarList3, whose COM library is looked up at run
// time (the exe imports only what every Windows it runs on has). Where the
// system has none (Wine without a shell, an older Windows), nothing shows.
#pragma once

#include <windows.h>

namespace kolvex {

class TaskbarProgress {
 public:
  TaskbarProgress() = default;
  TaskbarProgress(const TaskbarProgress&) = delete;
  TaskbarProgress& operator=(const TaskbarProgress&) = delete;
  ~TaskbarProgress();
  // `percent` on the button of `window`; below 0, none.
  void Show(HWND window, int percent);

 private:
  bool Ready();
  bool tried_ = false;
  void* list_ = nullptr;  // the ITaskbarList3
  HMODULE ole_ = nullptr;
};

}  // namespace kolvex
