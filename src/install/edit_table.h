// The mod's fixed content: which files the installer touches, in which order,
// and the exact lines it appends to each. Everything here is plain ASCII and
// constant; the install run only walks through it.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace kolvex {

// Relative parts: joined directly to the game folder.
inline constexpr std::string_view kGameExecutable = "\\armada2.exe";
inline constexpr std::string_view kBackupFolder = "\\Kolvex Mod Backup";
// The same folder with a trailing backslash, so a copy keeps its own name.
inline constexpr std::string_view kBackupDestination = "\\Kolvex Mod Backup\\";
// The folders the runs write temporary files in: the backups' and the
// targets' own.
inline constexpr std::string_view kTemporaryFolders[] = {kBackupFolder, "\\techtree", "\\sprites"};

struct TargetFile {
  std::string_view relativePart;
  int backupOrder;  // 1-based place among the copies
  int appendOrder;  // 1-based place among the edits
  std::string_view message;         // logged after the lines are written
  std::string_view alreadyMessage;  // logged when the file holds the mod already
  std::span<const std::string_view> lines;  // appended in order, each followed by CR LF
  std::string_view removedMessage;          // logged by an uninstall that took the lines out
  std::string_view nothingToRemoveMessage;  // logged by an uninstall that found none
  std::string_view backupPart;              // its copy in the backup folder

  // The line whose presence shows that this file holds the mod.
  constexpr std::string_view MarkerLine() const { return lines.back(); }
};

namespace detail {
inline constexpr std::string_view kGuiGlobalLines[] = {
    "#Kolvex",
    "@reference=64",
    "@material=interface",
    "b_Kolvex   gbKolvex    0   0   64  64",
};
inline constexpr std::string_view kWeaponLines[] = {
    "#Lightning Beam",
    "Lightning   weldbeam    0   0   128 32  @anim=tex1x4",
};
inline constexpr std::string_view kTechTreeLines[] = {
    "",
    "Kolvex.odf 0           //Kolvex",
};
}  // namespace detail

inline constexpr std::array<TargetFile, 4> kTargetFiles = {{
    {"\\sprites\\gui_global.spr", 1, 3, "Written to gui_global.spr", "Already written to gui_global.spr",
     detail::kGuiGlobalLines, "Removed from gui_global.spr", "Nothing to remove from gui_global.spr",
     "\\Kolvex Mod Backup\\gui_global.spr"},
    {"\\sprites\\weapon.spr", 2, 4, "Written to weapon.spr", "Already written to weapon.spr", detail::kWeaponLines,
     "Removed from weapon.spr", "Nothing to remove from weapon.spr", "\\Kolvex Mod Backup\\weapon.spr"},
    {"\\techtree\\tech1.tt", 3, 1, "Written to tech1.tt", "Already written to tech1.tt", detail::kTechTreeLines,
     "Removed from tech1.tt", "Nothing to remove from tech1.tt", "\\Kolvex Mod Backup\\tech1.tt"},
    {"\\techtree\\fulltech.tt", 4, 2, "Written to fulltech.tt", "Already written to fulltech.tt",
     detail::kTechTreeLines, "Removed from fulltech.tt", "Nothing to remove from fulltech.tt",
     "\\Kolvex Mod Backup\\fulltech.tt"},
}};

// Indexes into kTargetFiles, sorted by one of the two orders.
template <int TargetFile::*Order>
constexpr std::array<std::size_t, kTargetFiles.size()> SortedBy() {
  std::array<std::size_t, kTargetFiles.size()> out{};
  for (std::size_t i = 0; i < kTargetFiles.size(); ++i) {
    out[static_cast<std::size_t>(kTargetFiles[i].*Order - 1)] = i;
  }
  return out;
}
inline constexpr auto kBackupOrder = SortedBy<&TargetFile::backupOrder>();
inline constexpr auto kAppendOrder = SortedBy<&TargetFile::appendOrder>();

namespace detail {
template <int TargetFile::*Order>
constexpr bool IsPermutation() {
  std::array<bool, kTargetFiles.size()> seen{};
  for (const TargetFile& t : kTargetFiles) {
    int place = t.*Order;
    if (place < 1 || place > static_cast<int>(kTargetFiles.size()) || seen[static_cast<std::size_t>(place - 1)])
      return false;
    seen[static_cast<std::size_t>(place - 1)] = true;
  }
  return true;
}
static_assert(IsPermutation<&TargetFile::backupOrder>(), "backup order must name each file once");
// A backup is the backup folder, then the file's own name.
constexpr bool BackupsAreInTheBackupFolder() {
  for (const TargetFile& t : kTargetFiles) {
    const std::string_view name = t.relativePart.substr(t.relativePart.find_last_of('\\') + 1);
    if (t.backupPart.size() != kBackupDestination.size() + name.size() ||
        t.backupPart.substr(0, kBackupDestination.size()) != kBackupDestination ||
        t.backupPart.substr(kBackupDestination.size()) != name)
      return false;
  }
  return true;
}
static_assert(BackupsAreInTheBackupFolder(), "each backup is its file's name in the backup folder");
static_assert(IsPermutation<&TargetFile::appendOrder>(), "append order must name each file once");
}  // namespace detail

}  // namespace kolvex
