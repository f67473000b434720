#include "install/uninstall_run.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "install/block_finder.h"
#include "install/edit_table.h"
#include "install/game_start.h"

namespace kolvex {
namespace {

// One file to change, under one or more of the targets' names (a link).
struct Plan {
  FileStamp stamp;
  std::vector<std::size_t> names;  // indexes into kTargetFiles, the first one read first
  bool found = false;
  bool cutBack = false, rewrite = false;  // at most one: how the file changes
  std::uint64_t length = 0;               // what a cut-back leaves
  std::uint64_t taken = 0;                // the digest of what the change takes out
  std::unique_ptr<PreparedEdit> edit;
};

// The backup's length when the file is exactly the backup and what an
// install appends to it: then it is cut back to the backup, whose bytes are
// the original, byte for byte.
std::optional<std::uint64_t> BackupAndBlock(FileSystemObject& fso, FileSystemObject::TextFileReader& file,
                                            const TargetFile& target, const GamePath& backupPath) {
  if (!fso.FileExists(backupPath)) return std::nullopt;
  const auto backup = fso.ReadTextFile(backupPath);
  const std::uint64_t size = backup->stamp().size;
  char last = '\0';
  if (size > 0 && backup->Read(size - 1, &last, 1) != 1) return std::nullopt;
  const std::string appended = BlockAppendedAfter(target, size == 0 ? -1 : static_cast<unsigned char>(last));
  if (file.stamp().size != size + appended.size()) return std::nullopt;
  std::string tail(appended.size(), '\0');
  if (file.Read(size, tail.data(), tail.size()) != tail.size() || tail != appended) return std::nullopt;
  if (!SameBytes(file, 0, *backup, 0, size)) return std::nullopt;
  return size;
}

// Reads the file through the block's finder and works out its change: none
// where nothing goes; a cut-back where what stays is the file's own first
// bytes (every change at its end); else a rewrite.
void PlanTakingOut(FileSystemObject::TextFileReader& file, const TargetFile& target, const std::string& shown,
                   Plan& plan) {
  const std::unique_ptr<DropFinder> finder = FindBlock(target, shown);
  std::uint64_t kept = 0;
  bool prefix = true;
  ByteDigest dropped;  // what a rewrite takes out
  // Each kept range after a dropped one must be the bytes the file holds
  // where the range lands, for what stays to be the file's first bytes.
  auto keep = [&](std::uint64_t begin, std::uint64_t end) {
    if (prefix && kept < begin) prefix = SameBytes(file, begin, file, kept, end - begin);
    kept += end - begin;
  };
  WalkKeptRanges(file, *finder, keep, [&](const ByteRange& range) {
    plan.found = true;
    AddTaken(dropped, range, file);
  });
  if (!plan.found) return;
  plan.length = kept;
  (prefix ? plan.cutBack : plan.rewrite) = true;
  plan.taken = prefix ? TakenByCutBack(kept, file.stamp().size, file) : dropped.value();
}

}  // namespace

RunOutcome UninstallRun(OutputLog& out, const std::string& gameFolder, const FileSystemFactory& createFileSystem) {
  out.Replace("");
  std::unique_ptr<FileSystemObject> fso = createFileSystem();
  auto at = [&gameFolder](std::string_view relative) { return GamePath{gameFolder, relative}; };

  std::unique_ptr<FileSystemObject::RunLock> lock = EnterGame(out, *fso, gameFolder);
  if (!lock) return RunOutcome::kNoGame;

  // Every file is read and its change worked out before any file changes,
  // a chunk at a time: a file of any size in bounded memory.
  std::vector<Plan> plans;
  std::array<std::size_t, kTargetFiles.size()> planOf{};
  std::array<FileStamp, kTargetFiles.size()> stamps{};
  plans.reserve(kTargetFiles.size());
  for (std::size_t k = 0; k < kAppendOrder.size(); ++k) {
    const std::size_t i = kAppendOrder[k];
    const TargetFile& target = kTargetFiles[i];
    const std::string shown = fso->Shown(at(target.relativePart));
    try {
      const auto file = fso->ReadTextFile(at(target.relativePart));
      char start[kUtf16Probe];
      if (StartsAsUtf16(std::string_view(start, file->Read(0, start, sizeof start)))) throw Utf16TextError(shown);
      stamps[i] = file->stamp();
      // One file, two names: one plan, with the name that began it.
      auto beganAPlan = [&](std::size_t earlier) { return plans[planOf[earlier]].names[0] == earlier; };
      if (const auto earlier = EarlierNameOfTheSameFile(*fso, gameFolder, k, stamps, beganAPlan)) {
        planOf[i] = planOf[*earlier];
        plans[planOf[i]].names.push_back(i);
        continue;
      }
      planOf[i] = plans.size();
      Plan& plan = plans.emplace_back();
      plan.stamp = file->stamp();
      plan.names = {i};
      if (const auto length = BackupAndBlock(*fso, *file, target, at(target.backupPart))) {
        plan.found = plan.cutBack = true;
        plan.length = *length;
        plan.taken = TakenByCutBack(*length, plan.stamp.size, *file);
        continue;
      }
      PlanTakingOut(*file, target, shown, plan);
    } catch (const std::bad_alloc&) {
      throw MakeUnchangedError(
          kOutOfMemory, shown,
          "too little memory to take the mod's lines out of it; close other programs, then press again");
    }
  }

  for (Plan& plan : plans) {
    const GamePath path = at(kTargetFiles[plan.names[0]].relativePart);
    if (plan.cutBack) {
      plan.edit = fso->PrepareCutBack(path, plan.length, plan.stamp, plan.taken);  // a change at the end, in place
      continue;
    }
    if (!plan.rewrite) continue;
    std::string others;  // the file's other names among the targets, for a refusal of a hard link
    for (std::size_t k = 0; k < kTargetFiles.size(); ++k)
      if (k != plan.names[0] && planOf[k] == planOf[plan.names[0]])
        others += (others.empty() ? "" : ", ") + fso->Shown(at(kTargetFiles[k].relativePart));
    plan.edit = fso->PrepareRewrite(path, FindBlock(kTargetFiles[plan.names[0]], fso->Shown(path)), plan.stamp,
                                    plan.taken, others);
  }

  Changes changes;
  for (std::size_t i : kAppendOrder)
    if (plans[planOf[i]].edit) changes.Planned(FileNameOf(kTargetFiles[i].relativePart));
  try {
    for (std::size_t i : kAppendOrder) {
      const TargetFile& target = kTargetFiles[i];
      Plan& plan = plans[planOf[i]];
      if (plan.edit) {
        plan.edit->Commit();
        plan.edit.reset();
        for (std::size_t name : plan.names) changes.Done(FileNameOf(kTargetFiles[name].relativePart));
      } else if (!plan.found) {
        fso->MakeDurable(at(target.relativePart));  // a dead run's cut-back or rewrite, maybe
      }
      out.Append(plan.found ? target.removedMessage : target.nothingToRemoveMessage);
    }
  } catch (const FileSystemError& error) {
    throw changes.Told(error);
  }
  out.Append(kCompletedUninstallMessage);
  return RunOutcome::kDone;
}

}  // namespace kolvex
