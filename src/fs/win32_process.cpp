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

void StartProcess() {}  // a missing standard handle fails every write to it, which is let go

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
