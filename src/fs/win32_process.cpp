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

// An elevated process asks the system to follow no junction that a
// standard user made (Windows 10 and 11 with the redirection guard), where
// the system has that; looked up, as Windows 7 lacks it.
void GuardRedirection() {
  struct RedirectionTrustPolicy {
    DWORD flags;  // bit 0: EnforceRedirectionTrust
  } policy{1};
  constexpr int kProcessRedirectionTrustPolicy = 16;
  using SetProcessMitigationPolicyFn = BOOL(WINAPI*)(int, PVOID, SIZE_T);
  const auto set = reinterpret_cast<SetProcessMitigationPolicyFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetProcessMitigationPolicy")));
  if (set) set(kProcessRedirectionTrustPolicy, &policy, sizeof policy);
}

}  // namespace

// A missing standard handle fails every write to it, which is let go.
void StartProcess() {
  SetConsoleCtrlHandler(Stopped, TRUE);
  if (win32::ReadToken().elevated) GuardRedirection();
}

bool CanElevate() { return win32::ReadToken().canElevate; }

bool RunsElevated() { return win32::ReadToken().elevated; }

namespace {

// The identity of a folder: its volume and index, from a handle to it.
bool IdentityOf(HANDLE folder, BY_HANDLE_FILE_INFORMATION& info) {
  return folder != INVALID_HANDLE_VALUE && GetFileInformationByHandle(folder, &info);
}


}  // namespace

// The folder of the program's own file, as Windows reports it at the start,
// and held from then on: where it is another folder now (renamed while the
// window was open, another linked at its name, which Wine lets happen), a
// press fails, never acting on whatever took its name. (Windows keeps
// reporting the old name of a folder that moved.)
namespace {

struct Learnt {
  std::string file, path;  // the program's file, and its folder
  HANDLE folder = INVALID_HANDLE_VALUE;
  BY_HANDLE_FILE_INFORMATION at{};
};

const Learnt& LearntAtStart() {
  static const Learnt learnt = [] {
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
    Learnt l;
    // The player knows the folder by its plain name.
    l.file = Utf8FromWide(Plain(buffer));
    l.path = Utf8FromWide(Plain(buffer.substr(0, buffer.find_last_of(L'\\'))));
    l.folder = win32::OpenForMetadata(l.path);
    if (!IdentityOf(l.folder, l.at) && l.folder != INVALID_HANDLE_VALUE) {
      CloseHandle(l.folder);
      l.folder = INVALID_HANDLE_VALUE;
    }
    return l;
  }();
  return learnt;
}

}  // namespace

std::string ProgramFile() { return LearntAtStart().file; }

std::string ProgramFolder() {
  const Learnt& learnt = LearntAtStart();
  if (learnt.folder == INVALID_HANDLE_VALUE) return learnt.path;
  HANDLE now = win32::OpenForMetadata(learnt.path);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool same = IdentityOf(now, info) && info.dwVolumeSerialNumber == learnt.at.dwVolumeSerialNumber &&
                    info.nFileIndexHigh == learnt.at.nFileIndexHigh && info.nFileIndexLow == learnt.at.nFileIndexLow;
  if (now != INVALID_HANDLE_VALUE) CloseHandle(now);
  if (!same)
    throw MakeError(kPathNotFound, learnt.path,
                    "the program's folder has moved or been renamed since the program started; start it again from "
                    "its folder");
  return learnt.path;
}

}  // namespace kolvex
