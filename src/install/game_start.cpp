#include "install/game_start.h"

#include "install/edit_table.h"

#include <algorithm>

namespace kolvex {

void Changes::Done(std::string_view name) {
  done_.emplace_back(name);
  auto at = std::find(planned_.begin(), planned_.end(), name);
  if (at != planned_.end()) planned_.erase(at);
}

void WriteBlock(TextStream& stream, const TargetFile& target, int lastByte) {
  if (lastByte == '\r') {
    stream.Write("\n");
  } else if (lastByte >= 0 && lastByte != '\n' && !target.lines[0].empty()) {
    stream.Write("\r\n");
  }
  for (std::string_view line : target.lines) stream.writeline(line);
}

std::string BlockAppendedAfter(const TargetFile& target, int lastByte) {
  // A stream that only collects what is written to it.
  class Collected final : public TextStream {
   public:
    void writeline(std::string_view text) override {
      bytes += text;
      bytes += "\r\n";
    }
    void Write(std::string_view text) override { bytes += text; }
    void Close() override {}
    std::string bytes;
  } collected;
  WriteBlock(collected, target, lastByte);
  return collected.bytes;
}

FileSystemError Utf16TextError(const std::string& shownPath) {
  return MakeUnchangedError(
      kPathFileAccessError, shownPath,
      "it is UTF-16 text, which the game cannot read with the mod's lines; save it as ANSI text (in "
      "Notepad: Save As, Encoding ANSI), then press again");
}

std::optional<std::size_t> EarlierNameOfTheSameFile(FileSystemObject& fso, const std::string& gameFolder, std::size_t k,
                                                    const std::array<FileStamp, kTargetFiles.size()>& stamps,
                                                    const std::function<bool(std::size_t)>& counted) {
  const std::size_t i = kAppendOrder[k];
  for (std::size_t e = 0; e < k; ++e) {
    const std::size_t earlier = kAppendOrder[e];
    if (counted(earlier) && fso.SameFile(GamePath{gameFolder, kTargetFiles[earlier].relativePart}, stamps[earlier],
                                         GamePath{gameFolder, kTargetFiles[i].relativePart}, stamps[i]))
      return earlier;
  }
  return std::nullopt;
}

FileSystemError NoGameFileChanged(const FileSystemError& error) {
  if (error.saysNothingChanged()) return error;
  FileSystemError told = error;
  return told.Add("; no game file was changed");
}

FileSystemError Changes::Told(const FileSystemError& error) const {
  if (done_.empty()) return error;
  auto list = [](const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
  };
  FileSystemError told = error;
  told.ChangesMayHaveBegun().Add("; changed before that: " + list(done_));
  if (!planned_.empty()) told.Add("; not changed: " + list(planned_));
  return told.ChangedGameFiles();
}

std::unique_ptr<FileSystemObject::RunLock> EnterGame(OutputLog& out, FileSystemObject& fso,
                                                     const std::string& gameFolder) {
  // The log is told of other programs' holds the run waits out, and of the
  // work chunk by chunk.
  fso.Watch(out);
  // Whose rights the run has, before it looks at anything in the game.
  fso.TakeRightsFor({gameFolder, ""});
  const GamePath executable{gameFolder, kGameExecutable};
  if (!fso.FileExists(executable)) {
    out.Replace(kExecutableMissingMessage);
    return nullptr;
  }
  out.Replace(kExecutablePresentMessage);
  // Root's run on root's game: no folder it works in may be another user's.
  fso.RequireOnlyRootChanges({gameFolder, ""});
  for (std::string_view folder : kTemporaryFolders) fso.RequireOnlyRootChanges({gameFolder, folder});
  for (const TargetFile& target : kTargetFiles) fso.RequireOnlyRootChanges({gameFolder, target.relativePart});
  std::vector<GamePath> targets;
  for (const TargetFile& target : kTargetFiles) targets.push_back({gameFolder, target.relativePart});
  fso.RequireOnlyOwnLinks(targets);
  // One run at a time on a game folder: a second one waits here.
  bool waited = false;
  std::unique_ptr<FileSystemObject::RunLock> lock = fso.LockGame(executable, [&out, &waited] {
    waited = true;
    out.Waiting();
  });
  if (waited) out.WaitOver();
  if (!lock->held()) out.Append(kNoLockMessage);
  if (lock->onlyThisBuild()) out.Append(kNoSharedLockMessage);
  // An old game under Program Files may read Windows' own copies of its
  // files instead: a run that changed the real ones would seem to do nothing.
  for (const TargetFile& target : kTargetFiles) fso.RequireNoVirtualCopy({gameFolder, target.relativePart});
  for (std::string_view folder : kTemporaryFolders) fso.DiscardTemporaries({gameFolder, folder});
  for (const TargetFile& target : kTargetFiles) fso.DiscardTemporariesBeside({gameFolder, target.relativePart});
  return lock;
}

}  // namespace kolvex
