// Win32 primitives of the file-system layer (Windows, and Wine).
//
// Supports:
//   - wide-character APIs throughout; paths arrive as UTF-8 and are turned
//     into UTF-16, made absolute and given the \\?\ prefix, so game folders
//     deeper than MAX_PATH work (the prefix never leaves this file);
//   - status with the 128-bit file id (FileIdInfo, Windows 8 and later) and
//     the 64-bit volume serial as the identity, else the volume serial and
//     the file index; an index of 0 (some network servers) is unknown and
//     equals no other; the link count;
//   - positional reads and appends (ReadFile and WriteFile with an offset);
//   - the final path of a link (GetFinalPathNameByHandleW);
//   - a file to be replaced is opened with the delete access a rename over
//     it needs, so that one the game holds fails before any change, as in
//     use; a refused rename over a held file is reported in use too;
//   - files opened for reading share reading only, so that a file the game
//     holds open for writing is reported in use;
//   - FlushFileBuffers for files, write-through renames (MoveFileExW), and a
//     best-effort flush of a folder;
//   - the run's lock: LockFileEx on a byte far beyond the end of the game's
//     executable, let go of when the program ends, however it ends;
//   - a read-only attribute named as the cause of a refused write; a copy or
//     a rewritten file keeps the hidden, system and archive attributes;
//   - where Windows would keep a virtualised copy of a file (VirtualStore);
//   - the token's state (elevated, able to be, its user; Wine told apart)
//     and a name's security descriptor, for an elevated run's walk; a
//     junction or link named, not followed, with the path it leads to;
//   - error mapping from GetLastError, with FormatMessage's words.
// Not here: reflinks, copies inside the system and early write-back (the
// shared layer copies with Read and WriteAt). Letter case needs nothing: the
// file system ignores it.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "common/win32_text.h"
#include "fs/file_id.h"
#include "fs/file_system.h"
#include "fs/primitives.h"
#include "fs/win32_support.h"

namespace kolvex {
namespace {

using win32::LongPath;
using win32::Plain;
using win32::SystemText;

OsError FromCode(DWORD code) {
  Cause cause;
  switch (code) {
    case ERROR_SUCCESS: return {};
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: cause = Cause::kNotFound; break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: cause = Cause::kHeld; break;
    case ERROR_ACCESS_DENIED: cause = Cause::kAccessDenied; break;
    case ERROR_WRITE_PROTECT: cause = Cause::kReadOnly; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_NOT_ENOUGH_QUOTA: cause = Cause::kDiskFull; break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: cause = Cause::kExists; break;
    case ERROR_CRC:
    case ERROR_IO_DEVICE:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT: cause = Cause::kIoError; break;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: cause = Cause::kNotSupported; break;
    default: cause = Cause::kOther; break;
  }
  return {cause, SystemText(code)};
}

OsError LastError() { return FromCode(GetLastError()); }

HANDLE H(Handle handle) { return reinterpret_cast<HANDLE>(handle.value); }

// What GetFileInformationByHandleEx gives for its FileIdInfo class (18):
// the volume's 64-bit serial number and the file's 128-bit id.
struct FileIdInformation {
  ULONGLONG volumeSerialNumber;
  BYTE fileId[16];
};
constexpr int kFileIdInfoClass = 18;

// The identity of an open file: its 128-bit id where the system has one,
// else the index; unknown where the index is 0.
FileId IdentityOf(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info) {
  FileIdInformation ids{};
  if (GetFileInformationByHandleEx(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(kFileIdInfoClass), &ids, sizeof ids)) {
    const FileId id = FileIdFromBytes(ids.volumeSerialNumber, ids.fileId);
    if (id.known) return id;
  }
  const std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return {info.dwVolumeSerialNumber, 0, index, index != 0};
}

// A file time (100-nanosecond steps since 1601) in seconds since 1970.
std::int64_t SecondsSince1970(const FILETIME& time) {
  const std::uint64_t steps = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  return static_cast<std::int64_t>(steps / 10000000ull) - 11644473600ll;
}

// Status of an open handle.
OsError Describe(HANDLE h, NodeStatus& status) {
  status = {};
  DWORD type = GetFileType(h);
  if (type == FILE_TYPE_PIPE) {
    status.kind = NodeKind::kPipe;
    return {};
  }
  if (type != FILE_TYPE_DISK) {
    status.kind = NodeKind::kDevice;
    return {};
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return LastError();
  status.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? NodeKind::kFolder : NodeKind::kFile;
  status.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  status.id = IdentityOf(h, info);
  status.modeOrAttributes = info.dwFileAttributes;
  status.links = info.nNumberOfLinks;
  status.modified = SecondsSince1970(info.ftLastWriteTime);
  // The change time: of the bytes, the attributes or the names (100 ns
  // steps since 1601); where the system keeps none, 0.
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) && basic.ChangeTime.QuadPart > 0)
    status.changed = (basic.ChangeTime.QuadPart - 116444736000000000ll) * 100;
  return {};
}

class Win32Primitives final : public Primitives {
 public:
  char Separator() const override { return '\\'; }
  bool IgnoresCase() const override { return true; }

  OsError Status(const std::string& path, NodeStatus& status) override {
    status = {};
    const std::wstring native = LongPath(path);
    // From a handle, which follows a symbolic link to its file (the path's
    // own attributes and size would be the link's); asking for no access
    // opens even a file that another program holds without sharing.
    HANDLE h = win32::OpenForMetadata(path);
    if (h != INVALID_HANDLE_VALUE) {
      OsError error = Describe(h, status);
      CloseHandle(h);
      return error;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};  // a link to nothing, too
    // No handle to be had (no right even to open it): what the folder's entry says.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(native.c_str(), GetFileExInfoStandard, &data)) {
      const DWORD again = GetLastError();
      return again == ERROR_FILE_NOT_FOUND || again == ERROR_PATH_NOT_FOUND ? OsError{} : FromCode(again);
    }
    status.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? NodeKind::kFolder : NodeKind::kFile;
    status.size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    status.modeOrAttributes = data.dwFileAttributes;
    status.modified = SecondsSince1970(data.ftLastWriteTime);
    return {};
  }

  // Windows has no layers that copy a file up.
  void CopyUp(const std::string&) override {}

  // A link that points nowhere is not something a player makes here.
  bool IsDanglingLink(const std::string&) override { return false; }

  OsError List(const std::string& folder, std::vector<std::string>& names) override {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((LongPath(folder) + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return LastError();
    names.clear();
    do {
      std::wstring_view name = found.cFileName;
      if (name != L"." && name != L"..") names.push_back(Utf8FromWide(name));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return {};
  }

  OsError Open(const std::string& path, OpenFor how, Handle& handle, NodeStatus& status) override {
    DWORD access = GENERIC_READ, flags = FILE_ATTRIBUTE_NORMAL;
    switch (how) {
      case OpenFor::kReading: flags |= FILE_FLAG_SEQUENTIAL_SCAN; break;
      case OpenFor::kAppending: access |= GENERIC_WRITE; break;
      case OpenFor::kReplacing: access |= GENERIC_WRITE | DELETE; break;
    }
    const std::wstring native = LongPath(path);
    // Windows refuses to write a read-only file; say why, and refuse it
    // the same where the system would let it through (Wine run as root).
    if (how != OpenFor::kReading) {
      DWORD attributes = GetFileAttributesW(native.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
          !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return {Cause::kReadOnly, "the file is read-only; clear Read-only in its Properties"};
    }
    HANDLE h = CreateFileW(native.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastError();
    if (OsError error = Describe(h, status)) {
      CloseHandle(h);
      return error;
    }
    handle.value = reinterpret_cast<std::intptr_t>(h);
    return {};
  }

  OsError CreateTemporary(const std::string& path, const NodeStatus& like, Handle& handle) override {
    return MakeNew(path, like, {}, handle);
  }
  // A file that replaces another is made with its security: owner, group
  // and access list, as the system hands them over.
  OsError CreateReplacement(const std::string& path, const NodeStatus& like, const std::string& replacing,
                            Handle& handle) override {
    std::vector<char> security;
    if (const DWORD code = win32::SecurityOf(replacing, security)) return FromCode(code);
    return MakeNew(path, like, security, handle);
  }

  // The new file, with the attributes of `like` and the security
  // descriptor `security` (empty: the folder's own).
  OsError MakeNew(const std::string& path, const NodeStatus& like, std::vector<char> security, Handle& handle) {
    const DWORD kept = like.modeOrAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security.empty() ? nullptr : security.data(), FALSE};
    HANDLE h = CreateFileW(LongPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, security.empty() ? nullptr : &attributes,
                           CREATE_NEW, kept ? kept : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code == ERROR_INVALID_OWNER || code == ERROR_INVALID_PRIMARY_GROUP || code == ERROR_PRIVILEGE_NOT_HELD)
        return {Cause::kOwnerNotKept,
                "its owner or group, which a file rewritten by this user would not keep (" + SystemText(code) +
                    "); run the installer as its owner"};
      return FromCode(code);
    }
    handle.value = reinterpret_cast<std::intptr_t>(h);
    return {};
  }

  OsError FinalPath(const std::string& path, std::string& final) override {
    HANDLE h = win32::OpenForMetadata(path);
    if (h == INVALID_HANDLE_VALUE) return LastError();
    std::wstring name(MAX_PATH, L'\0');
    DWORD n = 0, code = ERROR_SUCCESS;
    for (;;) {
      n = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
      code = n == 0 ? GetLastError() : ERROR_SUCCESS;
      // Too small: Windows says how much it needs, Wine only that it needs more.
      if (n >= name.size()) {
        name.resize(n + 1);
      } else if (n == 0 && code == ERROR_MORE_DATA && name.size() < 65536) {
        name.resize(name.size() * 4);
      } else {
        break;
      }
    }
    CloseHandle(h);
    if (n == 0 && code == ERROR_MORE_DATA) return {Cause::kNotSupported, "no final path past MAX_PATH (Wine)"};
    if (n == 0) return FromCode(code);
    name.resize(n);
    final = Utf8FromWide(Plain(name));
    return {};
  }

  OsError Read(Handle handle, std::uint64_t offset, char* data, std::size_t size, std::size_t& got) override {
    DWORD n = 0;
    DWORD ask = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    if (!ReadFile(H(handle), data, ask, &n, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) {
        got = 0;
        return {};
      }
      return LastError();
    }
    got = n;
    return {};
  }

  OsError WriteAt(Handle handle, std::uint64_t offset, const char* data, std::size_t size) override {
    while (size > 0) {
      DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size), written = 0;
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      if (!WriteFile(H(handle), data, chunk, &written, &at)) return LastError();
      // A file takes fewer bytes than asked only when there is no more room.
      // Under Wine that is also a file size limit (RLIMIT_FSIZE), where
      // asking again would end the program half-way through the block
      // (SIGXFSZ, which a Windows program cannot ignore).
      if (written < chunk) return FromCode(ERROR_DISK_FULL);
      data += written;
      size -= written;
      offset += written;
    }
    return {};
  }

  OsError Clone(Handle, Handle) override { return FromCode(ERROR_NOT_SUPPORTED); }

  OsError CopyRange(Handle, std::uint64_t, Handle, std::uint64_t, std::uint64_t, std::uint64_t&) override {
    return FromCode(ERROR_NOT_SUPPORTED);
  }

  void StartWriteBack(Handle, std::uint64_t, std::uint64_t) override {}

  OsError Truncate(Handle handle, std::uint64_t size) override {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(H(handle), at, nullptr, FILE_BEGIN) || !SetEndOfFile(H(handle))) return LastError();
    return {};
  }

  OsError Flush(Handle handle) override { return FlushFileBuffers(H(handle)) ? OsError{} : LastError(); }

  OsError Close(Handle handle) override { return CloseHandle(H(handle)) ? OsError{} : LastError(); }

  // Best effort: not every file system lets a folder be flushed.
  OsError FlushFolder(const std::string& folder) override {
    HANDLE h = CreateFileW(LongPath(folder).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      FlushFileBuffers(h);
      CloseHandle(h);
    }
    return {};
  }

  OsError Rename(const std::string& from, const std::string& to) override {
    const std::wstring target = LongPath(to);
    if (MoveFileExW(LongPath(from).c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return {};
    const DWORD code = GetLastError();
    // Refused over a file that another program holds open: that is a file
    // in use, not a missing permission (which the open before would have met).
    if (code == ERROR_ACCESS_DENIED) {
      const DWORD attributes = GetFileAttributesW(target.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)))
        return {Cause::kHeld, SystemText(code)};
    }
    return FromCode(code);
  }

  OsError Remove(const std::string& path) override {
    return DeleteFileW(LongPath(path).c_str()) ? OsError{} : LastError();
  }

  OsError MakeFolder(const std::string& path, std::uint32_t) override {
    return CreateDirectoryW(LongPath(path).c_str(), nullptr) ? OsError{} : LastError();
  }

  // An elevated run is told apart by its token (docs/design.md, "Rights and owners").
  bool RunsAsSuperuser() override { return false; }
  TokenState Token() override { return win32::ReadToken(); }
  OsError Security(const std::string& path, std::string& descriptor) override {
    std::vector<char> bytes;
    const DWORD code = win32::SecurityOf(path, bytes);
    descriptor.assign(bytes.begin(), bytes.end());
    return FromCode(code);
  }
  // Shared for reading and writing, never for deleting: while the handle is
  // open, no rename or delete of the folder can open it (a sharing
  // violation), and an open meets any other handle with delete access. The
  // system weighs sharing only for a handle with access to the data (here
  // the listing): READ_CONTROL alone would hold nothing.
  OsError HoldFolder(const std::string& path, Handle& handle, std::string& descriptor) override {
    HANDLE folder = CreateFileW(LongPath(path).c_str(), FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return LastError();
    std::vector<char> bytes;
    if (const DWORD code = win32::SecurityThrough(folder, bytes)) {
      CloseHandle(folder);
      return FromCode(code);
    }
    descriptor.assign(bytes.begin(), bytes.end());
    handle.value = reinterpret_cast<std::intptr_t>(folder);
    return {};
  }
  OsError BecomeUser(std::uint32_t, std::uint32_t) override { return {Cause::kNotSupported, "not on Windows"}; }
  std::string UserName(std::uint32_t user) override { return std::to_string(user); }
  std::string GroupName(std::uint32_t group) override { return std::to_string(group); }
  // The entry itself, a junction or symbolic link not followed; for one, the
  // full path it leads to (Wine shows a Unix symbolic link so).
  OsError NameStatus(const std::string& path, NodeStatus& status, std::string& link) override {
    status = {};
    link.clear();
    const std::wstring native = LongPath(path);
    const DWORD attributes = GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD code = GetLastError();
      return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? OsError{} : FromCode(code);
    }
    HANDLE h = win32::OpenForMetadata(path, FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) return LastError();
    OsError error = Describe(h, status);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!error && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
      status.reparseTag = tag.ReparseTag;
    CloseHandle(h);
    if (error || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return error;
    // (Wine shows a Unix symbolic link as a reparse point of no tag.)
    error = FinalPath(path, link);
    if (error.cause == Cause::kNotFound) return {};  // a volume mounted without a drive letter
    return error;
  }

  // %LOCALAPPDATA%\VirtualStore, then the path without its drive, for a
  // path on the system drive (the only one Windows virtualises).
  std::string VirtualStorePath(const std::string& path) override {
    const std::wstring full = Plain(LongPath(path));
    const std::wstring local = win32::Environment(L"LOCALAPPDATA"), drive = win32::Environment(L"SystemDrive");
    auto upper = [](wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; };
    if (local.empty() || drive.size() != 2 || full.size() < 3 || full[1] != L':' || full[2] != L'\\' ||
        upper(full[0]) != upper(drive[0]))
      return {};
    return Utf8FromWide(local + L"\\VirtualStore" + full.substr(2));
  }

  // A byte-range lock far beyond the end of the file: it keeps out other
  // runs and no one else, and goes with the handle (or the process).
  // A share's server answers for its lock itself (LockFileEx).
  OsError LockSiteOf(const std::string&, LockSite& site) override {
    site = {};
    return {};
  }

  OsError TryLock(const std::string& path, Handle& handle, bool& bothBuilds) override {
    const std::wstring native = LongPath(path);
    HANDLE h = CreateFileW(native.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastError();
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(kLockOffset);
    at.OffsetHigh = static_cast<DWORD>(kLockOffset >> 32);
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      DWORD code = GetLastError();
      CloseHandle(h);
      return code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING ? OsError{Cause::kInUse, "locked"} : FromCode(code);
    }
    // Under Wine the Linux program meets this lock only where it may open
    // the file to write (a POSIX write lock): where this user may not (a
    // read-only or immutable file), neither does it.
    bothBuilds = true;
    if (win32::RunsUnderWine()) {
      HANDLE writer = CreateFileW(native.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      // (A read-only medium: no run of either build writes there.)
      bothBuilds = writer != INVALID_HANDLE_VALUE || GetLastError() == ERROR_WRITE_PROTECT;
      if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    }
    handle.value = reinterpret_cast<std::intptr_t>(h);
    return {};
  }
};

}  // namespace

// (Not make_shared: without run-time types it would link a part of the C++
// library the exe has no other use for.)
std::shared_ptr<Primitives> NativePrimitives() { return std::shared_ptr<Primitives>(new Win32Primitives()); }

}  // namespace kolvex
