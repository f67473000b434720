// UTF-8 (the program's own strings) to UTF-16 (the Win32 wide APIs) and back,
// the system's words for an error, and whether Wine is the system, for the
// file-system layer and the window alike.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace kolvex {

inline std::wstring WideFromUtf8(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

inline std::string Utf8FromWide(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The system's words for an error code (FormatMessage), without the final
// line break and dot; "error N" where it has none.
std::string SystemText(DWORD code);

// True under Wine (its ntdll exports wine_get_version).
bool RunsUnderWine();

}  // namespace kolvex
