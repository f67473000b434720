// What a run found done is on the disk before the run reports it: the
// backup folder found there, a backup found or kept, a file that holds the
// mod or none of it. An earlier run may have died after its change and
// before its flush (docs/design.md, "Across runs").
#include <string>

#include "fs/file_system_impl.h"

namespace kolvex::fs_detail {

void FileSystem::MakeDurable(const GamePath& path) {
  NodeStatus status;
  const std::string native = WithoutTrailingSeparator(Look(path, status));
  if (status.kind == NodeKind::kMissing) return;
  if (status.kind == NodeKind::kFile) {
    FlushFile(native);
    // The folder a rewrite of the file itself renames in, where a link
    // leads elsewhere.
    const std::string final = FinalPathOf(native, status.id);
    if (final != native) FlushFolderOnce(ParentOf(final));
  }
  // Every entry on the way from the game folder: the backup folder that a
  // dead run made, the names its renames replaced.
  for (std::string folder = ParentOf(native); folder.size() >= path.folder.size(); folder = ParentOf(folder)) {
    FlushFolderOnce(folder);
    if (folder.size() == path.folder.size()) break;
  }
}

// The file's bytes, through whatever handle this user may have: one that
// reads flushes on Linux, Windows asks for one that writes. A file that no
// one may open to write here (a read-only medium, a read-only file, one the
// game holds) was written by no run that could leave it unflushed.
void FileSystem::FlushFile(const std::string& path) {
  OpenFile file(*os_, path);
  NodeStatus status;
  if (OsError error = os_->Open(path, OpenFor::kReading, file.handle, status)) Fail(error, path);
  OsError error = os_->Flush(file.handle);
  if (error.cause == Cause::kAccessDenied) {
    if (OsError closed = file.Close()) Fail(closed, path);
    // Asked once, not waited for: the game holds its files for as long as it
    // runs, and while another program holds this one no run writes it.
    OsError opened = holds_->inner().Open(path, OpenFor::kAppending, file.handle, status);
    if (opened.cause == Cause::kReadOnly || opened.cause == Cause::kAccessDenied || opened.cause == Cause::kInUse ||
        opened.cause == Cause::kHeld)
      return;
    if (opened) Fail(opened, path);
    error = os_->Flush(file.handle);
  }
  // (A read-only medium may also say so at the flush.)
  if (error && error.cause != Cause::kReadOnly && error.cause != Cause::kNotSupported) Fail(error, path);
  if (OsError closed = file.Close()) Fail(closed, path);
}

void FileSystem::FlushFolderOnce(const std::string& folder) {
  for (const std::string& flushed : durableFolders_)
    if (flushed == folder) return;
  durableFolders_.push_back(folder);
  if (OsError error = os_->FlushFolder(folder)) Fail(error, folder);
}

}  // namespace kolvex::fs_detail
