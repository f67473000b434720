#include "install/uninstall_run.h"

#include <array>
#include <memory>
#include <vector>

#include "install/edit_table.h"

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

bool Matches(std::string_view line, std::string_view want) { return EqualsIgnoringAsciiCase(Trimmed(line), want); }

// What an install appends to a file whose old bytes end so.
std::string BlockBytes(const TargetFile& target) {
  std::string block;
  for (std::string_view line : target.lines) {
    block += line;
    block += "\r\n";
  }
  return block;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The file's bytes without the block; `found` tells whether there was one.
// Throws when the file holds the block's last line outside a whole block.
std::string WithoutBlock(const std::string& bytes, const TargetFile& target, const std::string& shownPath, bool& found) {
  const std::vector<Line> lines = LinesOf(bytes);
  const size_t n = target.lines.size();
  std::vector<bool> removed(lines.size(), false);
  found = false;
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
  std::string kept;
  kept.reserve(bytes.size());
  for (size_t i = 0; i < lines.size(); ++i)
    if (!removed[i]) kept.append(bytes, lines[i].begin, lines[i].end - lines[i].begin);
  return kept;
}

std::string FileNameOf(std::string_view relative) { return std::string(relative.substr(relative.find_last_of('\\') + 1)); }

// One file to change, maybe under two names (a link).
struct Plan {
  FileId id;
  std::string_view relativePart;
  std::string original, result;
  std::unique_ptr<FileSystemObject::PreparedEdit> edit;
  bool committed = false;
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
  std::array<int, kTargetFiles.size()> planOf{};
  std::array<bool, kTargetFiles.size()> found{};
  plans.reserve(kTargetFiles.size());
  for (std::size_t i : kAppendOrder) {
    const TargetFile& target = kTargetFiles[i];
    FileSystemObject::TextFileBytes file = fso->ReadTextFile(at(target.relativePart));
    Plan* plan = nullptr;
    for (Plan& p : plans)
      if (p.id == file.id) plan = &p;  // the same file under another name
    if (!plan) {
      plans.push_back({file.id, target.relativePart, file.bytes, file.bytes, nullptr, false});
      plan = &plans.back();
    }
    planOf[i] = static_cast<int>(plan - plans.data());
    // Exactly the backup and what an install appends: the backup's bytes
    // are the original, byte for byte (a sprite file that had no final line
    // break got one before the block; one that ended in a bare CR, an LF).
    const std::string backup = std::string(kBackupDestination) + FileNameOf(target.relativePart);
    if (plan->result == file.bytes && fso->FileExists(at(backup))) {
      const std::string before = fso->ReadTextFile(at(backup)).bytes;
      const std::string block = BlockBytes(target);
      for (std::string_view joint : {"", "\r\n", "\n"}) {
        if (file.bytes.size() == before.size() + joint.size() + block.size() && StartsWith(file.bytes, before) &&
            file.bytes.compare(before.size(), std::string::npos, std::string(joint) + block) == 0) {
          plan->result = before;
          found[i] = true;
          break;
        }
      }
      if (found[i]) continue;
    }
    plan->result = WithoutBlock(plan->result, target, GamePath{gameFolder, target.relativePart}.Joined(), found[i]);
  }

  for (Plan& plan : plans) {
    if (plan.result == plan.original) continue;
    if (StartsWith(plan.original, plan.result)) {
      plan.edit = fso->PrepareCutBack(at(plan.relativePart), plan.result.size());  // a change at the end
    } else {
      plan.edit = fso->PrepareReplace(at(plan.relativePart), plan.result);
    }
  }

  for (std::size_t i : kAppendOrder) {
    const TargetFile& target = kTargetFiles[i];
    Plan& plan = plans[static_cast<size_t>(planOf[i])];
    if (plan.edit && !plan.committed) {
      plan.edit->Commit();
      plan.committed = true;
    }
    out.Append(found[i] ? target.removedMessage : target.nothingToRemoveMessage);
  }
  out.Append(kCompletedUninstallMessage);
}

}  // namespace kolvex
