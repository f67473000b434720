#include "install/install_run.h"

#include <algorithm>
#include <array>

#include "install/edit_table.h"
#include "install/game_start.h"

namespace kolvex {

RunOutcome InstallRun(OutputLog& out, const std::string& gameFolder, const FileSystemFactory& createFileSystem) {
  out.Replace("");
  std::unique_ptr<FileSystemObject> fso = createFileSystem();
  auto at = [&gameFolder](std::string_view relative) { return GamePath{gameFolder, relative}; };
  std::unique_ptr<FileSystemObject::RunLock> lock = EnterGame(out, *fso, gameFolder);
  if (!lock) return RunOutcome::kNoGame;

  if (!fso->FolderExists(at(kBackupFolder))) {
    fso->CreateFolder(at(kBackupFolder));
    out.Append(kCreatedBackupFolderMessage);
  } else {
    // Found there: maybe made by a run that died before its entry was on
    // the disk. Every line this run logs stands for what it found too.
    fso->MakeDurable(at(kBackupFolder));
  }

  // A file that holds the mod already was backed up and edited by an
  // earlier run: its copy in the backup folder is the only unaltered one.
  out.Append(kStartingBackupMessage);
  std::array<TextFileFacts, kTargetFiles.size()> facts{};
  try {
    for (std::size_t i : kBackupOrder) {
      const TargetFile& target = kTargetFiles[i];
      facts[i] = fso->ScanTextFile(at(target.relativePart), target.MarkerLine());
      if (facts[i].utf16) throw Utf16TextError(fso->Shown(at(target.relativePart)));
      if (!facts[i].holdsLine) {
        fso->CopyFile(at(target.relativePart), at(kBackupDestination));  // a copy kept is made durable there
      } else {
        fso->MakeDurable(at(target.backupPart));  // the backup found, if there is one
      }
    }
  } catch (const FileSystemError& error) {
    // The failure box speaks of restoring backups: here none is needed.
    throw NoGameFileChanged(error);
  }
  out.Append(kCompletedBackupMessage);

  // Two targets that are one file (a link) take each distinct block once.
  std::array<FileStamp, kTargetFiles.size()> stamps{};
  for (std::size_t i = 0; i < kTargetFiles.size(); ++i) stamps[i] = facts[i].stamp;
  std::array<bool, kTargetFiles.size()> written{};
  for (std::size_t k = 0; k < kAppendOrder.size(); ++k) {
    const std::size_t i = kAppendOrder[k];
    const TargetFile& b = kTargetFiles[i];
    auto sameBlock = [&b](std::size_t earlier) {
      const TargetFile& a = kTargetFiles[earlier];
      return std::equal(a.lines.begin(), a.lines.end(), b.lines.begin(), b.lines.end());
    };
    written[i] = !facts[i].holdsLine && !EarlierNameOfTheSameFile(*fso, gameFolder, k, stamps, sameBlock);
  }

  // Every file to be edited is opened before the first edit, so that one
  // that cannot be written (read-only, held by the game) fails the run
  // while every game file is still as it was.
  std::array<std::unique_ptr<TextStream>, kTargetFiles.size()> streams;
  for (std::size_t i : kAppendOrder)
    if (written[i])
      streams[i] = fso->OpenTextFile(at(kTargetFiles[i].relativePart), facts[i].stamp);

  Changes changes;
  for (std::size_t i : kAppendOrder)
    if (written[i]) changes.Planned(FileNameOf(kTargetFiles[i].relativePart));
  try {
    for (std::size_t i : kAppendOrder) {
      const TargetFile& target = kTargetFiles[i];
      if (!written[i]) {
        fso->MakeDurable(at(target.relativePart));  // whoever wrote the block
        out.Append(target.alreadyMessage);
        continue;
      }
      TextStream& stream = *streams[i];
      WriteBlock(stream, target, facts[i].stamp.lastByte);
      stream.Close();
      changes.Done(FileNameOf(target.relativePart));
      out.Append(target.message);
    }
  } catch (const FileSystemError& error) {
    throw changes.Told(error);
  }
  return RunOutcome::kDone;
}

}  // namespace kolvex
