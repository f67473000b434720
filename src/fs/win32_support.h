// What the Win32 primitives and the process's start share: paths in the
// long form every call takes, the metadata open, a file's security, the
// environment, the token, and the system's words for an error code.
// Internal to the file-system layer.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "common/win32_text.h"
#include "fs/primitives.h"

namespace kolvex::win32 {

// The absolute, \\?\-prefixed form of a UTF-8 path, for any length (the
// prefix never leaves the layer).
std::wstring LongPath(const std::string& utf8);
// A path without the \\?\ prefix, as the player knows it.
std::wstring Plain(std::wstring path);
// Opens what the name leads to for its metadata alone (no access asked,
// every sharing allowed: a file that another program holds without sharing
// opens too), a folder as well as a file; `flags` adds to
// FILE_FLAG_BACKUP_SEMANTICS (FILE_FLAG_OPEN_REPARSE_POINT: the name itself).
HANDLE OpenForMetadata(const std::string& utf8, DWORD flags = 0);
// The value of an environment variable; empty where it is not set.
std::wstring Environment(const wchar_t* name);
// The owner, group and access list of what `utf8` names, as a
// self-relative security descriptor; empty where the system keeps none
// (FAT). Returns the error code, ERROR_SUCCESS where there was none.
DWORD SecurityOf(const std::string& utf8, std::vector<char>& security);
// The same, read through an open handle.
DWORD SecurityThrough(HANDLE handle, std::vector<char>& security);
using kolvex::SystemText;  // (common/win32_text.h)

using kolvex::RunsUnderWine;  // (common/win32_text.h)
// What this process's token says: elevated, able to be, and its user. Under
// Wine, where every token claims to be elevated at high integrity, it is
// taken as not elevated and unable to be, unless KOLVEX_WINE_TOKEN says what
// Windows would ("filtered": an administrator running filtered; "standard":
// a standard user; "elevated"), which only a test sets. On Windows the
// variable is never read.
TokenState ReadToken();
// What a token's TokenElevation, TokenElevationType and TokenGroups say, as
// GetTokenInformation gives them (the groups' SIDs by address): elevated,
// or able to be (user left empty).
TokenState TokenStateOf(const std::string& elevation, const std::string& type, const std::string& groups);
// A function of advapi32 or shell32, looked up: the exe imports only what
// every Windows has loaded. Null where the system lacks it.
void* SystemFunction(const wchar_t* dll, const char* name);

}  // namespace kolvex::win32
