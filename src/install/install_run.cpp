#include "install/install_run.h"

#include <array>

#include "install/edit_table.h"

namespace kolvex {

void InstallRun(OutputLog& out, const std::string& gameFolder, const FileSystemFactory& createFileSystem) {
  out.Replace("");
  std::unique_ptr<FileSystemObject> fso = createFileSystem();
  auto at = [&gameFolder](std::string_view relative) { return GamePath{gameFolder, relative}; };

  if (!fso->FileExists(at(kGameExecutable))) {
    out.Replace(kExecutableMissingMessage);
    return;
  }
  out.Replace(kExecutablePresentMessage);

  if (!fso->FolderExists(at(kBackupFolder))) {
    fso->CreateFolder(at(kBackupFolder));
    out.Append(kCreatedBackupFolderMessage);
  }
  fso->DiscardPartialCopy(at(kBackupFolder));

  // A file that holds the mod already was backed up and edited by an
  // earlier run: its copy in the backup folder is the only unaltered one.
  out.Append(kStartingBackupMessage);
  std::array<TextFileFacts, kTargetFiles.size()> facts{};
  for (std::size_t i : kBackupOrder) {
    const TargetFile& target = kTargetFiles[i];
    facts[i] = fso->ScanTextFile(at(target.relativePart), target.MarkerLine());
    if (!facts[i].holdsLine) fso->CopyFile(at(target.relativePart), at(kBackupDestination));
  }
  out.Append(kCompletedBackupMessage);

  for (std::size_t i : kAppendOrder) {
    const TargetFile& target = kTargetFiles[i];
    if (facts[i].holdsLine) {
      out.Append(target.alreadyMessage);
      continue;
    }
    std::unique_ptr<TextStream> stream = fso->OpenTextFile(at(target.relativePart), IoMode::kForAppending, true);
    // A block that does not open with its own empty line must not run on
    // from an old last line that lacks its line break.
    if (!facts[i].empty && !facts[i].endsWithLineBreak && !target.lines[0].empty()) stream->writeline("");
    for (std::string_view line : target.lines) stream->writeline(line);
    stream->Close();
    out.Append(target.message);
  }
}

}  // namespace kolvex
