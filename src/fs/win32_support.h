// What the Win32 primitives and the process's start share: paths in the
// long form every call takes, and the system's words for an error code.
// Internal to the file-system layer.
#pragma once

#include <windows.h>

#include <string>

namespace kolvex::win32 {

// The absolute, \\?\-prefixed form of a UTF-8 path, for any length (the
// prefix never leaves the layer).
std::wstring LongPath(const std::string& utf8);
// A path without the \\?\ prefix, as the player knows it.
std::wstring Plain(std::wstring path);
// FormatMessage's words for `code`, without the final line break and dot.
std::string SystemText(DWORD code);

}  // namespace kolvex::win32
