// Stands in for an antivirus scanner, a search indexer or a sync client:
// opens files without sharing for a while, so that every other open of them
// (and every rename or removal) meets a sharing violation meanwhile.
// Usage:
//   hold_files HOLD_MS SECONDS FOLDER...
//     For SECONDS, holds each file in the folders for HOLD_MS as soon as it
//     appears or changes (and each that is there at the start), one at a
//     time, as a scanner looks at what was just written; prints "watching"
//     once it has looked at the folders the first time.
//   hold_files --file HOLD_MS PATH...
//     Holds the files at once for HOLD_MS, then lets go; prints "holding"
//     once it holds them all.
//   hold_files --until FILE HOLD_MS PATH...
//     The same, but lets go as soon as FILE exists (a test makes it once the
//     run has met the hold), or after HOLD_MS.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

HANDLE Hold(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// What a file looked like when it was held last: its size and write time.
using Seen = std::map<std::wstring, std::pair<ULONGLONG, ULONGLONG>>;

int Watch(int holdMs, int seconds, const std::vector<std::wstring>& folders) {
  Seen seen;
  bool told = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    for (const std::wstring& folder : folders) {
      WIN32_FIND_DATAW found;
      HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
      if (find == INVALID_HANDLE_VALUE) continue;
      do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const std::wstring path = folder + L"\\" + found.cFileName;
        const auto now = std::make_pair((ULONGLONG(found.nFileSizeHigh) << 32) | found.nFileSizeLow,
                                        (ULONGLONG(found.ftLastWriteTime.dwHighDateTime) << 32) |
                                            found.ftLastWriteTime.dwLowDateTime);
        auto at = seen.find(path);
        if (at != seen.end() && at->second == now) continue;
        HANDLE h = Hold(path);
        if (h == INVALID_HANDLE_VALUE) continue;  // still being written: next time
        Sleep(static_cast<DWORD>(holdMs));
        CloseHandle(h);
        seen[path] = now;
      } while (FindNextFileW(find, &found));
      FindClose(find);
    }
    if (!told) {
      std::printf("watching\n");
      std::fflush(stdout);
      told = true;
    }
    Sleep(5);
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const bool until = argc >= 5 && std::wcscmp(argv[1], L"--until") == 0;
  if (until || (argc >= 4 && std::wcscmp(argv[1], L"--file") == 0)) {
    const wchar_t* release = until ? argv[2] : nullptr;
    if (until) ++argv, --argc;
    std::vector<HANDLE> held;
    for (int k = 3; k < argc; ++k) {
      HANDLE h = Hold(argv[k]);
      if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "hold_files: cannot hold %ls (error %lu)\n", argv[k], GetLastError());
        return 1;
      }
      held.push_back(h);
    }
    std::printf("holding\n");
    std::fflush(stdout);
    for (DWORD waited = 0, most = static_cast<DWORD>(_wtoi(argv[2])); waited < most; waited += 20) {
      if (release && GetFileAttributesW(release) != INVALID_FILE_ATTRIBUTES) break;
      Sleep(20);
    }
    for (HANDLE h : held) CloseHandle(h);
    return 0;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: hold_files HOLD_MS SECONDS FOLDER... | hold_files --file HOLD_MS PATH... | "
                         "hold_files --until FILE HOLD_MS PATH...\n");
    return 2;
  }
  return Watch(_wtoi(argv[1]), _wtoi(argv[2]), std::vector<std::wstring>(argv + 3, argv + argc));
}
