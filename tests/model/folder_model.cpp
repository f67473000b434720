#include "model/folder_model.h"

#include <algorithm>

namespace kolvex::model {
namespace {

const std::string kPresent = "Armada2.exe is present in program folder";

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A line as the marker rule sees it.
std::string Trimmed(std::string line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
  return line;
}

bool SameLine(const std::string& line, const std::string& want) { return Lower(Trimmed(line)) == Lower(want); }

// What ends a line: LF, or, in a file with no LF at all, CR.
char LineEnd(const std::string& bytes) { return bytes.find('\n') == std::string::npos ? '\r' : '\n'; }

// The file's lines, each with the line end that ends it (the last may have
// none).
std::vector<std::string> Lines(const std::string& bytes) {
  std::vector<std::string> lines;
  const char end_ = LineEnd(bytes);
  size_t at = 0;
  while (at < bytes.size()) {
    size_t lf = bytes.find(end_, at);
    size_t end = lf == std::string::npos ? bytes.size() : lf + 1;
    lines.push_back(bytes.substr(at, end - at));
    at = end;
  }
  return lines;
}

// A line without its LF (a CR goes as a trailing blank, whichever ends it).
std::string WithoutLf(const std::string& line) {
  return !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
}

// What an install writes between the old bytes and the block: nothing after
// a line break or in an empty file, an LF after a bare CR, and otherwise a
// CR LF before a sprite block (a tech-tree block opens with its own empty
// line).
std::string Joint(const std::string& old, bool sprite) {
  if (old.empty() || old.back() == '\n') return "";
  if (old.back() == '\r') return "\n";
  return sprite ? "\r\n" : "";
}

bool IsPrefix(const std::string& shorter, const std::string& longer) {
  return shorter.size() <= longer.size() && longer.compare(0, shorter.size(), shorter) == 0;
}

bool IsProperPrefix(const std::string& shorter, const std::string& longer) {
  return shorter.size() < longer.size() && longer.compare(0, shorter.size(), shorter) == 0;
}

// The file without the mod's lines, by lines. Sets `found` when some were
// there; `edited` when the file holds the block's last line outside a whole
// block (sprite files: the block's lines must stand together). A tech-tree
// entry goes with the empty line before it, when there is one that holds
// nothing but its line break: without one, the install's empty line ended
// the file's old last line (blanks alone, too), which stays ended.
std::string RemoveLines(const std::string& bytes, int target, bool& found, bool& edited) {
  const std::vector<std::string> lines = Lines(bytes);
  const std::vector<std::string> block = BlockLines(target);
  std::vector<bool> out(lines.size(), false);
  found = edited = false;
  if (kSprite[target]) {
    for (size_t i = 0; i + block.size() <= lines.size();) {
      bool whole = true;
      for (size_t k = 0; k < block.size() && whole; ++k) whole = SameLine(WithoutLf(lines[i + k]), block[k]);
      if (whole) {
        for (size_t k = 0; k < block.size(); ++k) out[i + k] = true;
        found = true;
        i += block.size();
      } else {
        ++i;
      }
    }
    for (size_t i = 0; i < lines.size(); ++i)
      if (!out[i] && SameLine(WithoutLf(lines[i]), block.back())) edited = true;
  } else {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!SameLine(WithoutLf(lines[i]), block.back())) continue;
      out[i] = found = true;
      if (i > 0 && (lines[i - 1] == "\n" || lines[i - 1] == "\r\n" || lines[i - 1] == "\r")) out[i - 1] = true;
    }
  }
  std::string kept;
  for (size_t i = 0; i < lines.size(); ++i)
    if (!out[i]) kept += lines[i];
  return kept;
}

}  // namespace

// UTF-16 text, as the README tells players the installer refuses it: a
// byte-order mark, or a first line (before its LF, within the first 512
// bytes) of two characters or more with a NUL in every other byte, and in
// none of the others, either way round.
bool Utf16(const std::string& bytes) {
  if (bytes.rfind("\xFF\xFE", 0) == 0 || bytes.rfind("\xFE\xFF", 0) == 0) return true;
  const std::string first = bytes.substr(0, std::min(bytes.find('\n'), std::min<size_t>(bytes.size(), 512)));
  const size_t pairs = first.size() / 2;
  if (pairs < 2) return false;
  for (size_t nul : {0, 1}) {  // where the NUL of each pair stands
    bool all = true;
    for (size_t k = 0; k < 2 * pairs; ++k) all = all && ((first[k] == '\0') == (k % 2 == nul));
    if (all) return true;
  }
  return false;
}


std::vector<std::string> BlockLines(int target) {
  switch (target) {
    case kGui:
      return {"#Kolvex", "@reference=64", "@material=interface", "b_Kolvex   gbKolvex    0   0   64  64"};
    case kWeapon: return {"#Lightning Beam", "Lightning   weldbeam    0   0   128 32  @anim=tex1x4"};
    default: return {"", "Kolvex.odf 0           //Kolvex"};
  }
}

std::string BlockBytes(int target) {
  std::string bytes;
  for (const std::string& line : BlockLines(target)) bytes += line + "\r\n";
  return bytes;
}

bool HoldsLine(const std::string& bytes, const std::string& line) {
  for (const std::string& each : Lines(bytes))
    if (SameLine(WithoutLf(each), line)) return true;
  return false;
}

std::vector<int> ReadOnlyNames(const Folder& folder, std::optional<int> readOnly) {
  if (!readOnly) return {};
  if (folder.link != Link::kNone && (*readOnly == kTech1 || *readOnly == kFulltech)) return {kTech1, kFulltech};
  return {*readOnly};
}

bool Refused(const Folder& folder, std::optional<int> readOnly, int name) {
  const std::vector<int> names = ReadOnlyNames(folder, readOnly);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A file of `size` bytes cannot be written whole under the limit.
bool PastTheLimit(const Surroundings& around, std::uint64_t size) {
  return around.fileSizeLimit && size > *around.fileSizeLimit;
}

// The folder a target's own file lies in; none of the game's own where it
// is linked elsewhere.
std::optional<Place> FolderOf(const Folder& folder, int target) {
  if (folder.elsewhere[target]) return std::nullopt;
  return kSprite[target] ? Place::kSprites : Place::kTechtree;
}

const char* NameOf(Place place) {
  switch (place) {
    case Place::kGame: return "game";
    case Place::kTechtree: return "techtree";
    case Place::kSprites: return "sprites";
    case Place::kBackups: return "Kolvex Mod Backup";
    case Place::kElsewhere: return "mods";
  }
  return "";
}

// Root's run refuses, before it changes anything, a folder another user
// can change.
static bool Refused(const Surroundings& around, Outcome& o) {
  if (!around.othersCanChange) return false;
  o.error = 70;
  o.errorNames = std::string("/") + NameOf(*around.othersCanChange) + " (";
  return true;
}

Outcome Install(const Folder& folder, std::optional<int> readOnly, const Surroundings& around) {
  Outcome o;
  o.after = folder;
  o.log = {kPresent};
  if (Refused(around, o)) return o;
  if (!folder.backupFolder) {
    if (around.unwritable == Place::kGame) {  // the backup folder cannot be made
      o.error = 70;
      o.errorNames = "Kolvex Mod Backup";
      return o;
    }
    o.after.backupFolder = true;
    o.log.push_back("Created backup folder");
  }
  o.log.push_back("Starting backup");
  std::array<bool, kTargetCount> holds{};
  for (int i = 0; i < kTargetCount; ++i) holds[i] = HoldsLine(folder.files[i], BlockLines(i).back());
  // A file that holds the mod is not the original: its backup stays as it
  // is (or stays missing). A backup that the file only grew from is the
  // unaltered one and is kept; any other is replaced.
  for (Target i : kBackupOrder) {
    if (Utf16(folder.files[i])) {  // refused as it is read, before its copy
      o.error = 75;
      o.errorNames = kName[i];
      return o;
    }
    if (holds[i]) continue;
    const std::optional<std::string>& old = o.after.backups[i];
    if (old && IsProperPrefix(*old, folder.files[i])) continue;
    // A copy is written whole, or not at all: the older backup stays.
    // (A backup folder the run made itself is its own to write in.)
    const bool refused = around.unwritable == Place::kBackups && folder.backupFolder;
    if (refused || PastTheLimit(around, folder.files[i].size())) {
      o.error = refused ? 70 : 61;
      o.errorNames = refused ? "Kolvex Mod Backup" : kName[i];
      return o;
    }
    o.after.backups[i] = folder.files[i];
  }
  o.log.push_back("Completed backup");
  std::array<bool, kTargetCount> write{};
  for (int i = 0; i < kTargetCount; ++i) write[i] = !holds[i];
  if (folder.link != Link::kNone) write[kFulltech] = false;  // one file: one block
  // Every file to write is opened before the first is written.
  for (int i = 0; i < kTargetCount; ++i) {
    if (write[i] && Refused(folder, readOnly, i)) {
      o.after.files = folder.files;
      o.error = 70;
      o.errorNames = kName[i];
      return o;
    }
  }
  for (int i = 0; i < kTargetCount; ++i) {
    if (write[i]) {
      const std::string grown = folder.files[i] + Joint(folder.files[i], kSprite[i]) + BlockBytes(i);
      if (PastTheLimit(around, grown.size())) {  // cut back to what it was; the files before it stay written
        o.error = 61;
        o.errorNames = kName[i];
        if (folder.link != Link::kNone) o.after.files[kFulltech] = o.after.files[kTech1];
        return o;
      }
      o.after.files[i] = grown;
      o.log.push_back(std::string("Written to ") + kName[i]);
    } else {
      o.log.push_back(std::string("Already written to ") + kName[i]);
    }
  }
  if (folder.link != Link::kNone) o.after.files[kFulltech] = o.after.files[kTech1];
  return o;
}

Outcome Uninstall(const Folder& folder, std::optional<int> readOnly, const Surroundings& around) {
  Outcome o;
  o.after = folder;
  o.log = {kPresent};
  if (Refused(around, o)) return o;
  std::array<std::string, kTargetCount> result;
  std::array<bool, kTargetCount> found{};
  for (int i = 0; i < kTargetCount; ++i) {
    if (i == kFulltech && folder.link != Link::kNone) {
      result[i] = result[kTech1];
      found[i] = found[kTech1];
      continue;
    }
    const std::string& bytes = folder.files[i];
    if (Utf16(bytes)) {  // refused before any file changes
      o.error = 75;
      o.errorNames = kName[i];
      return o;
    }
    // Exactly the backup and what an install appends to it: the backup.
    if (const auto& backup = folder.backups[i];
        backup && bytes == *backup + Joint(*backup, kSprite[i]) + BlockBytes(i)) {
      result[i] = *backup;
      found[i] = true;
      continue;
    }
    bool edited = false;
    result[i] = RemoveLines(bytes, i, found[i], edited);
    if (edited) {
      o.error = 75;
      o.errorNames = kName[i];
      return o;
    }
  }
  // Nothing changes unless every change can be made.
  if (folder.link == Link::kHard && result[kTech1] != folder.files[kTech1] &&
      folder.files[kTech1].compare(0, result[kTech1].size(), result[kTech1]) != 0) {
    // A rewrite would split the hard link: refused, naming the other name.
    o.error = 75;
    o.errorNames = kName[kFulltech];
    return o;
  }
  for (int i = 0; i < kTargetCount; ++i) {
    if (result[i] == folder.files[i] || !Refused(folder, readOnly, i)) continue;
    o.error = 70;
    // A linked file is opened by whichever name is the file itself.
    o.errorNames = folder.link != Link::kNone && i <= kFulltech ? ".tt" : kName[i];
    return o;
  }
  // A change in the middle is a rewrite: a new file in the file's folder,
  // made before any change.
  auto rewrite = [&](int i) { return result[i] != folder.files[i] && !IsPrefix(result[i], folder.files[i]); };
  for (int i = 0; i < kTargetCount; ++i) {
    if (rewrite(i) && around.unwritable && around.unwritable == FolderOf(folder, i)) {
      o.error = 70;
      o.errorNames = kSprite[i] ? "sprites" : "techtree";
      return o;
    }
  }
  for (int i = 0; i < kTargetCount; ++i) {
    if (i == kFulltech && folder.link != Link::kNone) {
      o.after.files[i] = o.after.files[kTech1];
    } else if (rewrite(i) && PastTheLimit(around, result[i].size())) {
      o.error = 61;  // the new file is never renamed over the old; the files before it are done
      // (A linked file is written as whichever name is the file itself.)
      o.errorNames = folder.link != Link::kNone && i <= kFulltech ? ".tt" : kName[i];
      return o;
    } else {
      o.after.files[i] = result[i];
    }
    o.log.push_back(std::string(found[i] ? "Removed from " : "Nothing to remove from ") + kName[i]);
  }
  o.log.push_back("Completed uninstall");
  return o;
}

}  // namespace kolvex::model
