#include "install/game_start.h"

#include "install/edit_table.h"

namespace kolvex {

std::unique_ptr<FileSystemObject::RunLock> EnterGame(OutputLog& out, FileSystemObject& fso,
                                                     const std::string& gameFolder) {
  const GamePath executable{gameFolder, kGameExecutable};
  if (!fso.FileExists(executable)) {
    out.Replace(kExecutableMissingMessage);
    return nullptr;
  }
  out.Replace(kExecutablePresentMessage);
  // One run at a time on a game folder: a second one waits here.
  std::unique_ptr<FileSystemObject::RunLock> lock = fso.LockGame(executable, [&out] { out.Waiting(); });
  if (!lock->held()) out.Append(kNoLockMessage);
  // An old game under Program Files may read Windows' own copies of its
  // files instead: a run that changed the real ones would seem to do nothing.
  for (const TargetFile& target : kTargetFiles) fso.RequireNoVirtualCopy({gameFolder, target.relativePart});
  for (std::string_view folder : kTemporaryFolders) fso.DiscardTemporaries({gameFolder, folder});
  return lock;
}

}  // namespace kolvex
