// Win32 back end of the file-system object (Windows, and Wine).
//
// Supports:
//   - wide-character APIs throughout; paths arrive as UTF-8 and are turned
//     into UTF-16, made absolute and given the \\?\ prefix, so game folders
//     deeper than MAX_PATH work;
//   - whole-or-nothing copies: a temporary file, FlushFileBuffers, then a
//     write-through replacing MoveFileExW;
//   - appends written in one go at Close, flushed, cut back on failure;
//   - a file held open by another program (the game, say) is reported as
//     permission denied, "in use", with its name;
//   - a folder or device where a file should be is refused.
// Letter case needs nothing: the file system ignores it.
// Not supported: modes other than appending in OpenTextFile.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <memory>
#include <string>

#include "fs/file_system.h"
#include "fs/win32_text.h"

namespace kolvex {
namespace {


// The absolute, \\?\-prefixed form of a path, for any length.
std::wstring LongPath(const std::wstring& path) {
  // A path that already has the prefix goes back untouched, since Windows takes such names
  // literally and prefixing twice would break them.
  if (path.rfind(L"\\\\?\\", 0) == 0) return path;
  // Asked with no buffer, the call returns the length including the closing null; the second call
  // returns it without, so the resize drops that null.
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  // On failure the path goes on as it came, and the call that uses it reports the error.
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  full.resize(n);
  // A network path trades its two leading backslashes for the UNC form: \\server\share becomes
  // \\?\UNC\server\share.
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
  return L"\\\\?\\" + full;
}

struct Target {
  std::wstring native;  // for the API
  std::string shown;    // for messages: the path as the game's platform writes it
};

Target Resolve(const GamePath& path) {
  std::string joined = path.Joined();
  return {LongPath(WideFromUtf8(joined)), joined};
}

// Looks for backslashes only: GetFullPathNameW has already turned forward slashes into them. A
// path with no backslash comes back whole.
std::wstring ParentOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? path : path.substr(0, slash);
}

DWORD Attributes(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }
// INVALID_FILE_ATTRIBUTES has every bit set, the folder bit too, so it must be ruled out before
// that bit is tested.
bool IsFolder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The system's own words for an error code, trimmed to fit inside a longer message: "Access is
// denied.\r\n" becomes "Access is denied".
std::string SystemText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // A code the system has no text for reads "error 1234"; `text` is then still null, which
  // LocalFree accepts.
  std::wstring message = n ? std::wstring(text, n) : L"error " + std::to_wstring(code);
  LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.'))
    message.pop_back();
  return Utf8FromWide(message);
}

// Turns a Win32 error code into the error the callers know, and never returns. The code comes in
// as a value because the attribute checks below may overwrite the thread's last error.
[[noreturn]] void ThrowCode(DWORD code, const Target& at) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      // The system's code alone is not relied on: if the parent is a folder, only the file is
      // missing; otherwise the path itself is.
      throw MakeError(IsFolder(Attributes(ParentOf(at.native))) ? kFileNotFound : kPathNotFound, at.shown,
                      SystemText(code));
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: throw MakeError(kPathNotFound, at.shown, SystemText(code));
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      throw MakeError(kPermissionDenied, at.shown, "the file is in use by another program; close the game and retry");
    case ERROR_ACCESS_DENIED:
      // Windows also answers "access denied" when a folder is opened or replaced as if it were a
      // file, so the two cases are told apart here.
      if (IsFolder(Attributes(at.native)))
        throw MakeError(kPathFileAccessError, at.shown, "a folder stands where a file should be");
      throw MakeError(kPermissionDenied, at.shown, SystemText(code));
    case ERROR_WRITE_PROTECT: throw MakeError(kPermissionDenied, at.shown, SystemText(code));
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_NOT_ENOUGH_QUOTA: throw MakeError(kDiskFull, at.shown, SystemText(code));
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: throw MakeError(kFileAlreadyExists, at.shown, SystemText(code));
    case ERROR_CRC:
    case ERROR_IO_DEVICE:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT: throw MakeError(kDeviceIoError, at.shown, SystemText(code));
    default: throw MakeError(kPathFileAccessError, at.shown, SystemText(code));
  }
}

// Call it straight after the failed API call: another call in between may replace the last error.
[[noreturn]] void ThrowLast(const Target& at) { ThrowCode(GetLastError(), at); }

// Sole owner of a Win32 handle. Empty means INVALID_HANDLE_VALUE, which is what CreateFileW
// returns on failure, not null; a moved-from handle is empty and closes nothing.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = INVALID_HANDLE_VALUE; }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (ok()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  // Closes and tells whether the close itself went well.
  bool Close() {
    BOOL fine = CloseHandle(h_);
    // Emptied even when the close failed, so that the destructor does not close the same handle
    // value again.
    h_ = INVALID_HANDLE_VALUE;
    return fine != 0;
  }

 private:
  HANDLE h_;
};

// The last part of `path` as its folder lists it, in its own letter case.
std::wstring NameOnDisk(const std::wstring& path) {
  std::wstring name = path.substr(path.find_last_of(L'\\') + 1);
  WIN32_FIND_DATAW found;
  // Lists the whole folder and compares names without regard to case: asked for DATA.TXT where the
  // folder lists Data.txt, it returns Data.txt. If the listing fails or has no match, the name
  // stays as given.
  HANDLE search = FindFirstFileW((ParentOf(path) + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return name;
  do {
    if (CompareStringOrdinal(found.cFileName, -1, name.c_str(), -1, TRUE) == CSTR_EQUAL) {
      name = found.cFileName;
      break;
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return name;
}

// Opens a regular file; a folder, pipe or device there is refused.
Handle OpenRegular(const Target& at, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
  // Checked before opening, because CreateFileW would refuse a folder with a bare "access denied".
  if (IsFolder(Attributes(at.native)))
    throw MakeError(kPathFileAccessError, at.shown, "a folder stands where a file should be");
  Handle h(CreateFileW(at.native.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr));
  if (!h.ok()) ThrowLast(at);
  // What kind of object was opened shows only on the open handle; throwing here closes it through
  // `h`.
  if (GetFileType(h.get()) != FILE_TYPE_DISK)
    throw MakeError(kPathFileAccessError, at.shown, "a pipe or device stands where a file should be");
  return h;
}

bool WriteAll(HANDLE h, const char* data, size_t size) {
  while (size > 0) {
    // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes at least three writes.
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size), written = 0;
    if (!WriteFile(h, data, chunk, &written, nullptr)) return false;
    // A write that succeeds with no bytes would loop forever. It counts as a full disk, set as the
    // last error because callers read the reason from there.
    if (written == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

// Best effort: not every file system lets a folder be flushed.
void FlushFolder(const std::wstring& folder) {
  // Windows opens a folder only with FILE_FLAG_BACKUP_SEMANTICS; sharing everything keeps this
  // open from getting in the way of other programs.
  Handle h(CreateFileW(folder.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.ok()) FlushFileBuffers(h.get());
}

// An append in progress. Lines gather in `queued_` and reach the file only in Close; a stream
// destroyed without Close drops them. `length_` is the file's size at opening, the point to cut
// back to on failure.
class Win32TextStream final : public TextStream {
 public:
  Win32TextStream(Handle h, LONGLONG length, Target at) : h_(std::move(h)), length_(length), at_(std::move(at)) {}

  void writeline(std::string_view text) override {
    queued_ += text;
    queued_ += "\r\n";
  }

  void Close() override {
    // The handle is empty after the first Close, whether that went well or threw, so a second one
    // does nothing.
    if (!h_.ok()) return;
    LARGE_INTEGER end{};
    // The chain stops at the first step that fails, which leaves that step's error as the last
    // error.
    bool fine = SetFilePointerEx(h_.get(), end, nullptr, FILE_END) && WriteAll(h_.get(), queued_.data(), queued_.size()) &&
                FlushFileBuffers(h_.get());
    if (!fine) {
      // Saved before the calls that cut the file back can overwrite it.
      DWORD code = GetLastError();
      // Leave the file exactly as it was found.
      LARGE_INTEGER old{};
      old.QuadPart = length_;
      // If a file of 1200 bytes took 300 more before the failure, the end goes back to 1200 and
      // those 300 are gone.
      if (SetFilePointerEx(h_.get(), old, nullptr, FILE_BEGIN) && SetEndOfFile(h_.get())) FlushFileBuffers(h_.get());
      h_.reset();
      ThrowCode(code, at_);
    }
    if (!h_.Close()) ThrowLast(at_);
  }

 private:
  Handle h_;
  LONGLONG length_;
  Target at_;
  std::string queued_;
};

class Win32FileSystem final : public FileSystemObject {
 public:
  bool FileExists(const GamePath& path) override {
    DWORD a = Attributes(Resolve(path).native);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
  }

  bool FolderExists(const GamePath& path) override { return IsFolder(Attributes(Resolve(path).native)); }

  void CreateFolder(const GamePath& path) override {
    Target at = Resolve(path);
    if (!CreateDirectoryW(at.native.c_str(), nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_ALREADY_EXISTS)
        throw MakeError(kFileAlreadyExists, at.shown, "a file of that name is in the way");
      ThrowCode(code, at);
    }
    // The new folder's entry is kept in its parent, so the parent is what gets flushed.
    FlushFolder(ParentOf(at.native));
  }

  void CopyFile(const GamePath& source, const GamePath& destination) override {
    Target from = Resolve(source);
    Target folder = Resolve(destination);
    while (!folder.native.empty() && folder.native.back() == L'\\') folder.native.pop_back();

    // Sharing only reads keeps other programs from writing to the source during the copy; one that
    // already has it open for writing makes this fail as "in use".
    Handle in = OpenRegular(from, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    // The copy keeps the name the file has on disk, in its own letter case.
    std::wstring name = NameOnDisk(from.native);
    Target to{folder.native + L"\\" + name, folder.shown.substr(0, folder.shown.find_last_not_of('\\') + 1) + "\\" + Utf8FromWide(name)};
    // In the same folder as the final name, so that the rename stays on one volume; MoveFileExW is
    // not given leave to copy across volumes.
    Target partial{folder.native + L"\\" + WideFromUtf8(kPartialCopyName), to.shown};

    // CREATE_ALWAYS empties a partial copy left by an earlier run, and a share mode of 0 keeps
    // everyone else out while it is written.
    Handle out(CreateFileW(partial.native.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.ok()) ThrowLast(to);
    auto fail = [&](DWORD code, const Target& where) {
      // Closed first: the file was opened without delete sharing, so it could not be deleted while
      // `out` holds it. The caller's code was read before either call could change it.
      out.reset();
      DeleteFileW(partial.native.c_str());
      ThrowCode(code, where);
    };
    constexpr DWORD kChunk = 1u << 20;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(in.get(), buffer.get(), kChunk, &got, nullptr)) fail(GetLastError(), from);
      if (got == 0) break;
      if (!WriteAll(out.get(), buffer.get(), got)) fail(GetLastError(), to);
    }
    // The data must be on the disk before the rename, or a power cut could leave the final name on
    // an incomplete file.
    if (!FlushFileBuffers(out.get())) fail(GetLastError(), to);
    if (!out.Close()) fail(GetLastError(), to);
    if (!MoveFileExW(partial.native.c_str(), to.native.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      DWORD code = GetLastError();
      DeleteFileW(partial.native.c_str());
      ThrowCode(code, to);
    }
    FlushFolder(folder.native);
  }

  std::unique_ptr<TextStream> OpenTextFile(const GamePath& path, IoMode mode, bool create) override {
    if (mode != IoMode::kForAppending) throw std::logic_error("OpenTextFile: only appending is supported");
    Target at = Resolve(path);
    // Others may read but not write while the stream is open, so the size taken below stays the
    // right place to cut back to.
    Handle h = OpenRegular(at, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, create ? OPEN_ALWAYS : OPEN_EXISTING);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h.get(), &size)) ThrowLast(at);
    return std::make_unique<Win32TextStream>(std::move(h), size.QuadPart, std::move(at));
  }

  TextFileFacts ScanTextFile(const GamePath& path, std::string_view line) override {
    Target at = Resolve(path);
    Handle h = OpenRegular(at, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    LineScanner scanner(line);
    for (;;) {
      DWORD got = 0;
      // Reads straight into the scanner's own buffer; Commit then tells it how many of those bytes
      // are new. A read of no bytes is the end of the file.
      if (!ReadFile(h.get(), scanner.space(), static_cast<DWORD>(scanner.room()), &got, nullptr)) ThrowLast(at);
      if (got == 0) break;
      scanner.Commit(got);
    }
    return scanner.Finish();
  }

  void DiscardPartialCopy(const GamePath& folder) override {
    Target at = Resolve(folder);
    while (!at.native.empty() && at.native.back() == L'\\') at.native.pop_back();
    std::wstring partial = at.native + L"\\" + WideFromUtf8(kPartialCopyName);
    if (!DeleteFileW(partial.c_str())) {
      DWORD code = GetLastError();
      // No partial copy, or no folder to hold one, is already the wanted result; other failures
      // are reported.
      if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) ThrowCode(code, {partial, Utf8FromWide(partial)});
    }
  }
};

}  // namespace

std::unique_ptr<FileSystemObject> CreateNativeFileSystem() { return std::make_unique<Win32FileSystem>(); }

std::string ProgramFolder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) throw MakeError(kPathNotFound, "the program's own file", SystemText(GetLastError()));
    // A result equal to the buffer's size means the path was cut short, so the buffer doubles, 260
    // to 520 to 1040 characters, until the path and its null fit.
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return Utf8FromWide(buffer.substr(0, buffer.find_last_of(L'\\')));
}

}  // namespace kolvex
