// Long paths and the system's words for an error (win32_support.h).
#include "fs/win32_support.h"

#include <cstddef>

#include "common/win32_text.h"
#include "fs/access_list.h"
#include "fs/file_system.h"

namespace kolvex::win32 {
namespace {

std::wstring CurrentFolder() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring here(n, L'\0');
  here.resize(GetCurrentDirectoryW(n, here.data()));
  return here;
}

}  // namespace

// The absolute, \\?\-prefixed form of a path, for any length. "." and ".."
// parts are taken out as written, as Windows itself takes them, but nothing
// else is rewritten: GetFullPathNameW would also drop a name's trailing dots
// and spaces ("Armada 2." would become its sibling "Armada 2") and turn
// names such as CON, NUL or COM1 into devices.
std::wstring LongPath(const std::string& utf8) {
  std::wstring path = WideFromUtf8(utf8);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path;
  for (wchar_t& c : path)
    if (c == L'/') c = L'\\';
  // The device namespace, \\.\: the system takes \\.\C:\... as C:\... and
  // \\.\UNC\server\share as \\server\share ("." and ".." taken out as
  // elsewhere); any other name there is a device's, kept as it is.
  if (path.rfind(L"\\\\.\\", 0) == 0) {
    if (path.size() >= 6 && path[5] == L':') {
      path.erase(0, 4);
    } else if (path.size() >= 8 && (path[4] | 0x20) == L'u' && (path[5] | 0x20) == L'n' && (path[6] | 0x20) == L'c' &&
               path[7] == L'\\') {
      path.erase(2, 6);
    } else {
      path[2] = L'?';
      return path;
    }
  }
  std::wstring root, rest;  // root: "\\?\X:" or "\\?\UNC\server\share"
  auto isDrive = [](const std::wstring& p) {
    return p.size() >= 2 && p[1] == L':' && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z'));
  };
  if (path.rfind(L"\\\\", 0) == 0) {  // \\server\share\...
    const size_t server = path.find(L'\\', 2);
    const size_t share = server == std::wstring::npos ? server : path.find(L'\\', server + 1);
    root = L"\\\\?\\UNC\\" + path.substr(2, share == std::wstring::npos ? std::wstring::npos : share - 2);
    rest = share == std::wstring::npos ? L"" : path.substr(share);
  } else if (isDrive(path) && (path.size() == 2 || path[2] == L'\\')) {  // X:\...
    root = L"\\\\?\\" + path.substr(0, 2);
    rest = path.substr(2);
  } else if (!path.empty() && path[0] == L'\\') {  // \... on the current folder's drive
    const std::wstring here = CurrentFolder();
    return LongPath(Utf8FromWide((isDrive(here) ? here.substr(0, 2) : L"") + path));
  } else if (isDrive(path)) {  // X:name, from that drive's own current folder: Windows' own way
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring full(n, L'\0');
    full.resize(GetFullPathNameW(path.c_str(), n, full.data(), nullptr));
    return LongPath(Utf8FromWide(full));
  } else {  // relative to the current folder
    return LongPath(Utf8FromWide(CurrentFolder() + L"\\" + path));
  }
  const size_t from = rest.find_first_not_of(L'\\');
  return root + WideFromUtf8(LexicallyNormal("\\" + Utf8FromWide(from == std::wstring::npos ? L"" : rest.substr(from)), '\\'));
}

std::wstring Plain(std::wstring path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

std::wstring Environment(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), n));
  return value;
}

namespace {

constexpr SECURITY_INFORMATION kOwnerGroupAndList =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// Asks `get` (the buffer, its size, the size needed) until the buffer is
// big enough; none where the file system keeps none.
template <typename Get>
DWORD ReadSecurity(std::vector<char>& security, Get&& get) {
  DWORD needed = 0;
  security.assign(512, '\0');
  while (!get(security.data(), static_cast<DWORD>(security.size()), &needed)) {
    const DWORD code = GetLastError();
    if (code == ERROR_INSUFFICIENT_BUFFER && needed > security.size()) {
      security.assign(needed, '\0');
      continue;
    }
    security.clear();
    return code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION ? ERROR_SUCCESS : code;  // none kept there
  }
  return ERROR_SUCCESS;
}

}  // namespace

// advapi32 is looked up, not imported: the exe imports only what every
// Windows has loaded.
DWORD SecurityOf(const std::string& utf8, std::vector<char>& security) {
  using GetFileSecurityFn = BOOL(WINAPI*)(LPCWSTR, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, DWORD, LPDWORD);
  static const auto get = reinterpret_cast<GetFileSecurityFn>(SystemFunction(L"advapi32.dll", "GetFileSecurityW"));
  security.clear();
  if (!get) return ERROR_SUCCESS;
  const std::wstring native = LongPath(utf8);
  return ReadSecurity(security, [&](PSECURITY_DESCRIPTOR buffer, DWORD size, LPDWORD needed) {
    return get(native.c_str(), kOwnerGroupAndList, buffer, size, needed);
  });
}

DWORD SecurityThrough(HANDLE handle, std::vector<char>& security) {
  using GetKernelObjectSecurityFn = BOOL(WINAPI*)(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, DWORD, LPDWORD);
  static const auto get =
      reinterpret_cast<GetKernelObjectSecurityFn>(SystemFunction(L"advapi32.dll", "GetKernelObjectSecurity"));
  security.clear();
  if (!get) return ERROR_SUCCESS;
  return ReadSecurity(security, [&](PSECURITY_DESCRIPTOR buffer, DWORD size, LPDWORD needed) {
    return get(handle, kOwnerGroupAndList, buffer, size, needed);
  });
}

HANDLE OpenForMetadata(const std::string& utf8, DWORD flags) {
  return CreateFileW(LongPath(utf8).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

void* SystemFunction(const wchar_t* dll, const char* name) {
  HMODULE module = GetModuleHandleW(dll);
  // Known DLLs (advapi32, shell32) come from the system folder only.
  if (!module) module = LoadLibraryW(dll);
  return module ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
}

namespace {

using OpenProcessTokenFn = BOOL(WINAPI*)(HANDLE, DWORD, PHANDLE);
using GetTokenInformationFn = BOOL(WINAPI*)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);

// One class of the token's information, as bytes; empty where it cannot be had.
std::string TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  static const auto get = reinterpret_cast<GetTokenInformationFn>(SystemFunction(L"advapi32.dll", "GetTokenInformation"));
  DWORD needed = 0;
  if (!get) return {};
  get(token, what, nullptr, 0, &needed);
  if (needed == 0) return {};
  std::string bytes(needed, '\0');
  if (!get(token, what, bytes.data(), needed, &needed)) return {};
  return bytes;
}

// A SID the system handed over by address, as text.
std::string SidOf(const void* sid) {
  const auto* bytes = static_cast<const unsigned char*>(sid);
  if (!bytes) return {};
  return SidText(std::string_view(reinterpret_cast<const char*>(bytes), 8 + 4 * size_t{bytes[1]}));
}

std::string EnvironmentText(const wchar_t* name) {
  const std::wstring value = Environment(name);
  return value.size() < 64 ? Utf8FromWide(value) : std::string();
}

}  // namespace

TokenState ReadToken() {
  TokenState state;
  static const auto open = reinterpret_cast<OpenProcessTokenFn>(SystemFunction(L"advapi32.dll", "OpenProcessToken"));
  HANDLE token = nullptr;
  if (!open || !open(GetCurrentProcess(), TOKEN_QUERY, &token)) return state;
  const std::string user = TokenInformation(token, TokenUser);
  if (user.size() >= sizeof(TOKEN_USER)) state.user = SidOf(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
  if (RunsUnderWine()) {
    CloseHandle(token);
    const std::string said = EnvironmentText(L"KOLVEX_WINE_TOKEN");
    state.elevated = said == "elevated";
    state.canElevate = said == "filtered" || said == "standard";
    return state;
  }
  const std::string elevation = TokenInformation(token, TokenElevation);
  const std::string type = TokenInformation(token, TokenElevationType);
  const std::string groups = TokenInformation(token, TokenGroups);
  CloseHandle(token);
  const TokenState read = TokenStateOf(elevation, type, groups);
  state.elevated = read.elevated;
  state.canElevate = read.canElevate;
  return state;
}

TokenState TokenStateOf(const std::string& elevation, const std::string& type, const std::string& groups) {
  TokenState state;
  state.elevated = elevation.size() >= sizeof(TOKEN_ELEVATION) &&
                   reinterpret_cast<const TOKEN_ELEVATION*>(elevation.data())->TokenIsElevated != 0;
  if (state.elevated || type.size() < sizeof(TOKEN_ELEVATION_TYPE)) return state;
  const auto kind = *reinterpret_cast<const TOKEN_ELEVATION_TYPE*>(type.data());
  if (kind == TokenElevationTypeLimited) {
    state.canElevate = true;  // an administrator, filtered: consent elevates
  } else if (kind == TokenElevationTypeDefault) {
    // No linked token: a standard user (an administrator's password
    // elevates), or UAC turned off, where an administrator has every right
    // already and nothing is to be gained.
    bool administrator = false;
    if (groups.size() >= offsetof(TOKEN_GROUPS, Groups)) {
      const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
      const size_t fit = (groups.size() - offsetof(TOKEN_GROUPS, Groups)) / sizeof(SID_AND_ATTRIBUTES);
      for (DWORD k = 0; k < list->GroupCount && k < fit; ++k)
        if ((list->Groups[k].Attributes & SE_GROUP_ENABLED) && SidOf(list->Groups[k].Sid) == "S-1-5-32-544")
          administrator = true;
    }
    state.canElevate = !administrator;
  }
  return state;
}

}  // namespace kolvex::win32
