// Which file a name stands for, and where the file itself lies
// (docs/design.md, "Identity and links").
#include <string>

#include "fs/file_system_impl.h"

namespace kolvex::fs_detail {

bool FileSystem::SameFile(const GamePath& a, const FileStamp& readA, const GamePath& b, const FileStamp& readB) {
  NodeStatus x, y;
  x.id = readA.id;
  x.links = readA.links;
  y.id = readB.id;
  y.links = readB.links;
  return OneFile(Resolve(a), x, Resolve(b), y);
}

// The path of the file itself, every link on the way followed, when the
// system's answer names that very file (`id`); else `path` as it is.
// (Wine's answer drops a name's trailing dots, "Armada 2." becoming a
// sibling "Armada 2" that may not be there or may be another game, and
// Wine gives none past MAX_PATH.)
std::string FileSystem::FinalPathOf(const std::string& path, const FileId& id) {
  std::string final;
  if (OsError error = os_->FinalPath(path, final)) {
    if (error.cause == Cause::kNotSupported) return path;
    Fail(error, path);
  }
  if (final == path) return final;
  // A look that fails is an error: taking the name at hand instead would
  // put a file in place of the link.
  NodeStatus there;
  if (OsError error = os_->Status(final, there)) Fail(error, final);
  return there.kind == NodeKind::kFile && there.id == id ? final : path;
}

// True when `a` and `b`, with the status each had, are one file: equal
// ids, and another name (a hard link), or one place that both lead to.
// Where the system cannot tell a place, the ids decide.
bool FileSystem::OneFile(const std::string& a, const NodeStatus& x, const std::string& b, const NodeStatus& y) {
  if (!(x.id == y.id)) return false;
  if (x.links > 1 || y.links > 1) return true;
  std::string finalA, finalB;
  if (os_->FinalPath(a, finalA) || os_->FinalPath(b, finalB)) return true;
  return os_->IgnoresCase() ? EqualsIgnoringAsciiCase(finalA, finalB) : finalA == finalB;
}

void FileSystem::RequireNoVirtualCopy(const GamePath& path) {
  const std::string native = Resolve(path);
  const std::string copy = os_->VirtualStorePath(native);
  if (copy.empty()) return;
  NodeStatus status;
  if (OsError error = os_->Status(copy, status)) Fail(error, copy);
  if (status.kind != NodeKind::kFile) return;
  throw MakeError(kPathFileAccessError, copy,
                  "Windows keeps this copy of " + native +
                      " for the game, which reads it instead of its own file; move it over that file (or delete it), "
                      "then press again");
}

}  // namespace kolvex::fs_detail
