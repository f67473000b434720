// The system's words for an error code (win32_text.h).
#include "common/win32_text.h"

namespace kolvex {

std::string SystemText(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the call stores its own buffer's address in `text`, hence the cast, and
  // LocalFree must release it. IGNORE_INSERTS leaves marks such as %1 alone, since no arguments
  // are passed.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n ? std::wstring(text, n) : L"error " + WideFromUtf8(std::to_string(code));
  LocalFree(text);
  // Strips in whatever order they come: "Access is denied.\r\n" becomes "Access is denied".
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.'))
    message.pop_back();
  return Utf8FromWide(message);
}

bool RunsUnderWine() {
  static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

}  // namespace kolvex
