// Error numbers as the game platform's scripts report them, and texts that
// name the path and the cause (docs/design.md, "Errors and their texts").
#include <string>

#include "fs/file_system_impl.h"

namespace kolvex {

// Each text is a string literal, so the returned view stays valid for the whole run. A number
// without a case gets the general text rather than an error.
std::string_view ErrorText(int number) {
  switch (number) {
    case kOutOfMemory: return "Out of memory";
    case kFileNotFound: return "File not found";
    case kDeviceIoError: return "Device I/O error";
    case kFileAlreadyExists: return "File already exists";
    case kDiskFull: return "Disk full";
    case kPermissionDenied: return "Permission denied";
    case kPathFileAccessError: return "Path/File access error";
    case kPathNotFound: return "Path not found";
    default: return "File system error";
  }
}

// Builds "text: path (detail)", for example "Disk full: sprites/weapon.spr (no room left)". The
// parentheses go when there is no detail, or when it only repeats the text.
FileSystemError MakeError(int number, std::string_view path, std::string_view detail) {
  // The system's words add nothing when they only say the classic text again.
  std::string_view classic = ErrorText(number);
  // Trimmed for the comparison only: "Disk full. " matches "Disk full" whatever its case, while a
  // detail that says more is shown with its own full stop.
  std::string_view words = detail;
  while (!words.empty() && (words.back() == '.' || words.back() == ' ')) words.remove_suffix(1);
  if (EqualsIgnoringAsciiCase(words, classic)) detail = {};
  std::string text(ErrorText(number));
  text += ": ";
  text += path;
  if (!detail.empty()) {
    text += " (";
    text += detail;
    text += ")";
  }
  return FileSystemError(number, std::move(text));
}

namespace {
constexpr std::string_view kNothingChanged = "; nothing was changed";
}

FileSystemError MakeUnchangedError(int number, std::string_view path, std::string_view detail) {
  FileSystemError error = MakeError(number, path, std::string(detail) + std::string(kNothingChanged));
  error.nothingChangedAt_ = error.description_.size() - kNothingChanged.size() - 1;  // before the ")"
  return error;
}

FileSystemError& FileSystemError::ChangesMayHaveBegun() {
  if (nothingChangedAt_ != std::string::npos) description_.erase(nothingChangedAt_, kNothingChanged.size());
  nothingChangedAt_ = std::string::npos;
  return *this;
}

}  // namespace kolvex

namespace kolvex::fs_detail {

void FileSystem::Fail(const OsError& error, const std::string& path) {
  NodeStatus status;
  switch (error.cause) {
    case Cause::kNotFound: {
      // A missing file in a folder that is there, or a missing folder.
      const std::string parent = ParentOf(path);
      const bool folderThere = !os_->Status(parent, status) && status.kind == NodeKind::kFolder;
      if (folderThere && os_->IsDanglingLink(path))
        throw MakeError(kFileNotFound, path, "a link that points nowhere; put the file it points to back, or the game's own file in its place");
      throw MakeError(folderThere ? kFileNotFound : kPathNotFound, path);
    }
    case Cause::kAccessDenied:
      // Windows says no to opening a folder as a file.
      if (!os_->Status(path, status) && status.kind == NodeKind::kFolder)
        throw MakeError(kPathFileAccessError, path, kFolderInTheWay);
      throw Denied(path, error.reason);
    case Cause::kReadOnly: throw MakeError(kPermissionDenied, path, error.reason);
    case Cause::kInUse: throw MakeError(kPermissionDenied, path, kInUse);
    case Cause::kHeld: throw MakeError(kPermissionDenied, path, kHeldText);
    case Cause::kDiskFull: throw MakeError(kDiskFull, path, error.reason);
    case Cause::kExists: throw MakeError(kFileAlreadyExists, path, error.reason);
    case Cause::kIsFolder: throw MakeError(kPathFileAccessError, path, kFolderInTheWay);
    case Cause::kNotRegular: throw MakeError(kPathFileAccessError, path, "a pipe or device stands where a file should be");
    case Cause::kIoError: throw MakeError(kDeviceIoError, path, error.reason);
    case Cause::kOwnerNotKept: throw OwnerNotKept(path, error.reason);
    case Cause::kModeNotKept: throw MakeError(kPermissionDenied, path, error.reason);
    case Cause::kNone:
    case Cause::kNotSupported:
    case Cause::kOther: break;
  }
  throw MakeError(kPathFileAccessError, path, error.reason);
}

// The system's access check said no: what the error is, wherever it is
// thrown (more rights may help: the window offers them).
FileSystemError FileSystem::Denied(const std::string& path, const std::string& why) {
  return DeniedWithRights(path, why, rights_.RightsTaken().empty() ? "" : rights_.WhoseIs(path) + "; ").RefusedAccess();
}

FileSystemError FileSystem::OwnerNotKept(const std::string& path, const std::string& why) {
  return DeniedWithRights(path, why, "");
}

FileSystemError FileSystem::DeniedWithRights(const std::string& path, const std::string& why, const std::string& whose) {
  const std::string rights = rights_.RightsTaken();
  if (rights.empty()) return MakeError(kPermissionDenied, path, why);
  // (The system's words are often the error's own: they go then.)
  const bool told = MakeError(kPermissionDenied, "", why).description().find(" (") != std::string::npos;
  const std::string detail = (told ? why + "; " : "") + whose + rights;
  // (Said as before any change: a commit it fails in, or the run's record
  // of a change made, withdraws that.)
  return MakeUnchangedError(kPermissionDenied, path, detail);
}

// Returns only for a regular file; the other kinds listed throw.
void FileSystem::RequireRegular(const NodeStatus& status, const std::string& path) {
  switch (status.kind) {
    case NodeKind::kFile: return;
    case NodeKind::kFolder: throw MakeError(kPathFileAccessError, path, kFolderInTheWay);
    case NodeKind::kPipe: throw MakeError(kPathFileAccessError, path, "a pipe stands where a file should be");
    case NodeKind::kSocket: throw MakeError(kPathFileAccessError, path, "a socket stands where a file should be");
    case NodeKind::kDevice:
    case NodeKind::kMissing: throw MakeError(kPathFileAccessError, path, "a device stands where a file should be");
  }
}

}  // namespace kolvex::fs_detail
