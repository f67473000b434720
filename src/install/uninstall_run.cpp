#include "install/uninstall_run.h"

#include <array>
#include <memory>
#include <new>
#include <vector>

#include "install/edit_table.h"
#include "install/game_start.h"

namespace kolvex {
namespace {

// A line's text as the marker rule compares it.
std::string_view Trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

struct Line {
  size_t begin, end;  // its bytes, the LF that ends it included
  std::string_view text;  // without the LF
};

std::vector<Line> LinesOf(const std::string& bytes) {
  std::vector<Line> lines;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t lf = bytes.find('\n', at);
    size_t end = lf == std::string::npos ? bytes.size() : lf + 1;
    size_t textEnd = lf == std::string::npos ? bytes.size() : lf;
    lines.push_back({at, end, std::string_view(bytes).substr(at, textEnd - at)});
    at = end;
  }
  return lines;
}

// The block's empty line holds its line break and nothing else; a line of
// blanks or tabs is the player's (the install's empty line only ended it).
bool IsLineBreakOnly(std::string_view line) { return line.empty() || line == "\r"; }

bool Matches(std::string_view line, std::string_view want) { return EqualsIgnoringAsciiCase(Trimmed(line), want); }

// Exactly what an install appends to a file that held `before`.
std::string Appended(const TargetFile& target, const std::string& before) {
  std::string bytes(JointBefore(before.empty(), before.empty() ? '\0' : before.back(), target.lines[0].empty()));
  for (std::string_view line : target.lines) {
    bytes += line;
    bytes += "\r\n";
  }
  return bytes;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The file's bytes without the mod's lines; `found` tells whether there were
// any. A block that opens with an empty line (the tech tree's) is its last
// line, with the empty line before it where there is one that holds only
// its line break: where there is none, the install's empty line ended the
// file's last line (blanks alone, too), which stays ended. Any other block is its lines as one run; the file holding its
// last line outside a whole one throws.
std::string WithoutBlock(const std::string& bytes, const TargetFile& target, const std::string& shownPath, bool& found) {
  const std::vector<Line> lines = LinesOf(bytes);
  const size_t n = target.lines.size();
  std::vector<bool> removed(lines.size(), false);
  found = false;
  if (target.lines.front().empty()) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!Matches(lines[i].text, target.MarkerLine())) continue;
      removed[i] = found = true;
      if (i > 0 && IsLineBreakOnly(lines[i - 1].text)) removed[i - 1] = true;
    }
  } else {
    for (size_t i = 0; i + n <= lines.size();) {
      bool run = true;
      for (size_t k = 0; k < n && run; ++k) run = Matches(lines[i + k].text, target.lines[k]);
      if (run) {
        for (size_t k = 0; k < n; ++k) removed[i + k] = true;
        found = true;
        i += n;
      } else {
        ++i;
      }
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!removed[i] && Matches(lines[i].text, target.MarkerLine()))
        throw MakeError(kPathFileAccessError, shownPath,
                        "the mod's lines in it were changed; restore it from Kolvex Mod Backup by hand");
    }
  }
  std::string kept;
  kept.reserve(bytes.size());
  for (size_t i = 0; i < lines.size(); ++i)
    if (!removed[i]) kept.append(bytes, lines[i].begin, lines[i].end - lines[i].begin);
  return kept;
}


// One file to change, under one or more of the targets' names (a link).
struct Plan {
  FileSystemObject::TextFileBytes read;
  std::vector<std::size_t> names;  // indexes into kTargetFiles, the first one read first
  std::string result;
  bool found = false;
  std::unique_ptr<FileSystemObject::PreparedEdit> edit;
};

}  // namespace

void UninstallRun(OutputLog& out, const std::string& gameFolder, const FileSystemFactory& createFileSystem) {
  out.Replace("");
  std::unique_ptr<FileSystemObject> fso = createFileSystem();
  auto at = [&gameFolder](std::string_view relative) { return GamePath{gameFolder, relative}; };

  std::unique_ptr<FileSystemObject::RunLock> lock = EnterGame(out, *fso, gameFolder);
  if (!lock) return;

  // Every file is read and its change worked out before any file changes.
  std::vector<Plan> plans;
  std::array<std::size_t, kTargetFiles.size()> planOf{};
  plans.reserve(kTargetFiles.size());
  for (std::size_t i : kAppendOrder) {
    const TargetFile& target = kTargetFiles[i];
    FileSystemObject::TextFileBytes file = fso->ReadTextFile(at(target.relativePart));
    RequireSingleByteText(StartsAsUtf16(file.bytes), fso->Shown(at(target.relativePart)));
    bool known = false;
    for (std::size_t p = 0; p < plans.size() && !known; ++p) {
      if (plans[p].read.stamp.id == file.stamp.id) {  // the same file under another name
        plans[p].names.push_back(i);
        planOf[i] = p;
        known = true;
      }
    }
    if (known) continue;
    planOf[i] = plans.size();
    Plan& plan = plans.emplace_back();
    plan.read = std::move(file);
    plan.names = {i};
    const std::string& bytes = plan.read.bytes;
    // Exactly the backup and what an install appends to it: the backup's
    // bytes are the original, byte for byte.
    const std::string backup = std::string(kBackupDestination) + std::string(FileNameOf(target.relativePart));
    if (fso->FileExists(at(backup))) {
      const std::string before = fso->ReadTextFile(at(backup)).bytes;
      if (StartsWith(bytes, before) && bytes.compare(before.size(), std::string::npos, Appended(target, before)) == 0) {
        plan.result = before;
        plan.found = true;
        continue;
      }
    }
    try {
      plan.result = WithoutBlock(bytes, target, fso->Shown(at(target.relativePart)), plan.found);
    } catch (const std::bad_alloc&) {
      throw MakeError(kOutOfMemory, fso->Shown(at(target.relativePart)),
                      "too little memory to take the mod's lines out of it; close other programs, then press again; "
                      "nothing was changed");
    }
  }

  for (Plan& plan : plans) {
    const std::string& original = plan.read.bytes;
    if (plan.result == original) continue;
    const GamePath path = at(kTargetFiles[plan.names[0]].relativePart);
    if (StartsWith(original, plan.result)) {
      plan.edit = fso->PrepareCutBack(path, plan.result.size(), plan.read.stamp);  // a change at the end, in place
      continue;
    }
    // A rewrite goes through a new file, which would split a hard link.
    if (plan.read.links > 1) {
      std::string others;
      for (std::size_t k = 0; k < kTargetFiles.size(); ++k) {
        if (planOf[k] != planOf[plan.names[0]] || k == plan.names[0]) continue;
        others += (others.empty() ? "" : ", ") + fso->Shown(at(kTargetFiles[k].relativePart));
      }
      throw MakeError(kPathFileAccessError, fso->Shown(path),
                      "it is one file with " + (others.empty() ? std::string("another name") : others) +
                          " (a hard link), which taking the mod's lines out of it would split; nothing was changed");
    }
    plan.edit = fso->PrepareReplace(path, plan.result, plan.read.stamp);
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
      }
      out.Append(plan.found ? target.removedMessage : target.nothingToRemoveMessage);
    }
  } catch (const FileSystemError& error) {
    throw changes.Told(error);
  }
  out.Append(kCompletedUninstallMessage);
}

}  // namespace kolvex
