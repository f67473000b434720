// Start of the Windows program: makes DLL loading safe, opens Form1 and runs
// its message loop. It reads no command line; closing Form1 ends it.
#include "fs/file_system.h"
#include "window/win32_form.h"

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

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  RestrictDllSearchToSystemFolder();
  HWND form = kolvex::CreateForm1(instance, {kolvex::ProgramFolder, kolvex::CreateNativeFileSystem});
  if (!form) return 1;
  ShowWindow(form, show);
  UpdateWindow(form);
  return kolvex::RunForm1(form);
}
