// Start of the Windows program: makes DLL loading safe, then runs a command
// (--install, --uninstall, --help, --version) or, with anything else, opens
// Form1 and runs its message loop; closing Form1 ends it. The same source
// makes kolvex-installer.exe (the window program players start) and
// kolvex-installer.com, its console twin: typed in cmd.exe or PowerShell,
// `kolvex-installer --install` finds the .com first, which prints where it
// was typed and hands its exit status to the shell.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>

#include <exception>
#include <string>
#include <vector>

#include "common/win32_text.h"
#include "fs/file_system.h"
#include "install/command_line.h"
#include "window/win32_form.h"

// An exception that nothing caught ends the program as the run time's own
// handler would, with abort(), but without writing the exception's type to
// standard error first: that handler brings a C++ name demangler and a
// printf of its own, an eighth of the exe, for a line a window program has
// nowhere to show. (<exception> declares the handler; ours is linked in
// place of the run time's.)
void __gnu_cxx::__verbose_terminate_handler() { std::abort(); }

namespace {

// The game folder is full of other tools' DLLs: look for DLLs in the system
// folder only. Looked up, since Windows 7 without its updates lacks it.
void RestrictDllSearchToSystemFolder() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  auto set = reinterpret_cast<SetDefaultDllDirectoriesFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  if (set) set(LOAD_LIBRARY_SEARCH_SYSTEM32);
  SetDllDirectoryW(L"");  // and never the current folder
}

// A command's text: to a console as UTF-16 (WriteConsoleW), so that any
// letter shows right whatever the console's code page; to a file or pipe as
// UTF-8.
kolvex::TextOutput PrintToConsoleOr(DWORD which, std::FILE* stream) {
  HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode))
    return kolvex::PrintTo(stream);
  return [handle](std::string_view text) {
    const std::wstring wide = kolvex::WideFromUtf8(text);
    DWORD written = 0;
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
  };
}

int Main(HINSTANCE instance, int show) {
  RestrictDllSearchToSystemFolder();
  kolvex::StartProcess();
  kolvex::ProgramFolder();  // learnt at start, and held: a folder that moves later is told apart
  std::vector<std::string> args;
  for (int i = 1; i < __argc; ++i) args.push_back(kolvex::Utf8FromWide(__wargv[i]));
  kolvex::Win32FormOptions options{kolvex::ProgramFolder, kolvex::CreateNativeFileSystem, kolvex::CanElevate};
  kolvex::RunAction action{};
  POINT at{};
  // Only an elevated process takes the hand-over from the first window: from
  // anyone else --elevated is an unknown option, as the usage says.
  if (kolvex::RunsElevated() && kolvex::ReadElevatedArguments(args, action, at)) {
    // Started elevated from the first window: its place, its action, and
    // no second offer.
    options.canElevate = {};
    options.at = at;
    options.runAtOnce = action;
  } else if (kolvex::IsCommand(args)) {
    // The progress of a long copy, where standard error is a console.
    DWORD mode = 0;
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    const bool console = err && err != INVALID_HANDLE_VALUE && GetConsoleMode(err, &mode);
    const kolvex::TextOutput errors = PrintToConsoleOr(STD_ERROR_HANDLE, stderr);
    return kolvex::RunCommand(args, kolvex::ProgramFolder, kolvex::CreateNativeFileSystem,
                              PrintToConsoleOr(STD_OUTPUT_HANDLE, stdout), errors,
                              console ? errors : kolvex::TextOutput{});
  }
  HWND form = kolvex::CreateForm1(instance, options);
  if (!form) return 1;
  ShowWindow(form, show);
  UpdateWindow(form);
  return kolvex::RunForm1(form);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) { return Main(instance, show); }

int wmain() { return Main(GetModuleHandleW(nullptr), SW_SHOWDEFAULT); }
