// The process's start on Windows: its own folder, and paths made absolute
// (docs/design.md, "The process's start").
#include <windows.h>

#include <string>

#include "common/win32_text.h"
#include "fs/file_system.h"
#include "fs/win32_support.h"

namespace kolvex {

using win32::LongPath;
using win32::Plain;
using win32::SystemText;

std::string AbsolutePath(const std::string& path) { return Utf8FromWide(Plain(LongPath(path))); }

namespace {

// Ctrl+C, Ctrl+Break or a closed console: the run ends at once, as a kill
// would end it (every file is whole at every moment), says so, and exits with
// a status of its own, never 0: a script's `&& echo installed` must not run.
BOOL WINAPI Stopped(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  static const char kSaid[] = "kolvex-installer: stopped (Ctrl+C, Ctrl+Break or the console closed), as a kill would "
                              "stop it; run it again to finish\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), kSaid, sizeof kSaid - 1, &written, nullptr);
  TerminateProcess(GetCurrentProcess(), kStoppedExitStatus);
  return TRUE;
}

}  // namespace

// A missing standard handle fails every write to it, which is let go.
void StartProcess() { SetConsoleCtrlHandler(Stopped, TRUE); }

std::string ProgramFolder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) throw MakeError(kPathNotFound, "the program's own file", SystemText(GetLastError()));
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  // The player knows the folder by its plain name.
  return Utf8FromWide(Plain(buffer.substr(0, buffer.find_last_of(L'\\'))));
}

}  // namespace kolvex
