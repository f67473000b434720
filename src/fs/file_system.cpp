// The file-system object the runs work through. Each protocol it hands on
// lives in a file of its own (file_system_impl.h lists them).
#include <string>

#include "fs/temporary_file.h"

namespace kolvex::fs_detail {

FileSystem::FileSystem(std::shared_ptr<Primitives> os, std::chrono::milliseconds lockWait)
    : holds_(new WaitingOutHolds(std::move(os), kHoldWait)),
      os_(holds_),
      separator_(os_->Separator()),
      rights_(*os_, [this](const OsError& error, const std::string& path) { Fail(error, path); }),
      lockWait_(lockWait),
      partialMark_(TemporaryPrefixOfRun(this)) {}

void FileSystem::TakeRightsFor(const GamePath& gameFolder) { rights_.Take(gameFolder.Joined()); }

void FileSystem::RequireOnlyRootChanges(const GamePath& path) {
  if (!rights_.Checking()) return;
  const std::string native = WithoutTrailingSeparator(Resolve(path));
  rights_.RequireOnlyRootChanges(native);
}

void FileSystem::RequireOnlyOwnLinks(const std::vector<GamePath>& targets) {
  if (!rights_.Checking()) return;
  std::vector<std::pair<std::string, NodeStatus>> found;
  for (const GamePath& target : targets) {
    NodeStatus status;
    const std::string native = Look(target, status);
    found.emplace_back(native, status);
  }
  rights_.RequireOnlyOwnLinks(found);
}

std::string FileSystem::ElevatedRunRefusal(const GamePath& gameFolder) {
  return rights_.ElevatedRefusalOf({ProgramFile(), WithoutTrailingSeparator(gameFolder.Joined())});
}

bool FileSystem::FileExists(const GamePath& path) {
  NodeStatus status;
  Look(path, status);
  return status.kind != NodeKind::kMissing && status.kind != NodeKind::kFolder;
}

bool FileSystem::FolderExists(const GamePath& path) {
  NodeStatus status;
  Look(path, status);
  return status.kind == NodeKind::kFolder;
}

void FileSystem::CreateFolder(const GamePath& path) {
  std::string_view relative = path.relative;
  while (!relative.empty() && relative.back() == '\\') relative.remove_suffix(1);
  const size_t cut = relative.find_last_of('\\');
  const std::string_view name = cut == std::string_view::npos ? relative : relative.substr(cut + 1);
  const std::string parent = Resolve({path.folder, cut == std::string_view::npos ? std::string_view{} : relative.substr(0, cut)});
  const std::string native = parent + separator_ + std::string(name);
  // Never more open than the folder it stands in, whatever the umask
  // (root's may be 000): no one may change in it what they may not in the
  // game folder.
  NodeStatus within;
  if (OsError error = os_->Status(parent, within)) Fail(error, parent);
  if (OsError error = os_->MakeFolder(native, within.modeOrAttributes)) {
    NodeStatus there;
    if (error.cause == Cause::kExists && !os_->Status(native, there) && there.kind == NodeKind::kFolder) {
      // Made meanwhile by another run (where no lock keeps runs apart).
    } else if (error.cause == Cause::kExists) {
      if (os_->IsDanglingLink(native))
        throw MakeError(kFileAlreadyExists, native, "a link that points nowhere has that name; remove it");
      throw MakeError(kFileAlreadyExists, native, "a file of that name is in the way");
    } else {
      Fail(error, native);
    }
  }
  if (OsError error = os_->FlushFolder(parent)) Fail(error, native);
}

std::string FileSystem::Shown(const GamePath& path) { return Resolve(path); }

}  // namespace kolvex::fs_detail

namespace kolvex {

std::unique_ptr<FileSystemObject> CreateFileSystem(std::shared_ptr<Primitives> primitives) {
  return std::make_unique<fs_detail::FileSystem>(std::move(primitives), kLockWait);
}

std::unique_ptr<FileSystemObject> CreateNativeFileSystem() { return CreateFileSystem(NativePrimitives()); }

}  // namespace kolvex
