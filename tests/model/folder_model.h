// A model of the player's game folder: what each run must leave in it, told
// from the rules of docs/design.md and the README (the marker rule, the
// backups that are kept, the joints an install writes, what an uninstall
// takes out), not from the installer's code. The generated tests in
// model_test.cpp run the same actions on real folders through the real
// program and compare.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kolvex::model {

// The four files, in the order the runs edit them.
enum Target : int { kTech1, kFulltech, kGui, kWeapon };
inline constexpr int kTargetCount = 4;
inline constexpr const char* kPath[kTargetCount] = {"techtree/tech1.tt", "techtree/fulltech.tt",
                                                    "sprites/gui_global.spr", "sprites/weapon.spr"};
inline constexpr const char* kName[kTargetCount] = {"tech1.tt", "fulltech.tt", "gui_global.spr", "weapon.spr"};
inline constexpr bool kSprite[kTargetCount] = {false, false, true, true};
// The backups are made sprites first.
inline constexpr Target kBackupOrder[kTargetCount] = {kGui, kWeapon, kTech1, kFulltech};

// The lines an install appends, each followed by CR LF.
std::vector<std::string> BlockLines(int target);
std::string BlockBytes(int target);

// tech1.tt and fulltech.tt are one file: a hard link, or a symbolic link
// from either to the other.
enum class Link { kNone, kHard, kSymbolic };

struct Folder {
  std::array<std::string, kTargetCount> files;
  bool backupFolder = false;
  std::array<std::optional<std::string>, kTargetCount> backups;
  Link link = Link::kNone;
  // A sprite file that is a symbolic link to a file in another folder: its
  // rewrites are made there.
  std::array<bool, kTargetCount> elsewhere{};
  bool operator==(const Folder&) const = default;
};

// What a run must leave and say.
struct Outcome {
  Folder after;
  std::vector<std::string> log;  // one message a line
  int error = 0;                 // the error number; 0 when the run finished
  std::string errorNames;        // a file name the error's description holds
};

// The marker rule: some line (up to an LF) equals `line` in ASCII letters of
// either case once trailing blanks, tabs and CR are set aside.
bool HoldsLine(const std::string& bytes, const std::string& line);

// UTF-16 text, which every run refuses as it reads the file: a byte-order
// mark, or a first line with a NUL in every other byte.
bool Utf16(const std::string& bytes);

// The names that cannot be opened for writing when the file named `readOnly`
// is read-only: the file's, under each of its names.
std::vector<int> ReadOnlyNames(const Folder& folder, std::optional<int> readOnly);

// The folders a run writes in, one of which it may not be allowed to;
// kElsewhere: where sprite files link to.
enum class Place { kGame, kTechtree, kSprites, kBackups, kElsewhere };

// What surrounds a run beyond the folder's bytes.
struct Surroundings {
  // No file may grow past this many bytes (RLIMIT_FSIZE): a write past it
  // fails as a full disk, error 61.
  std::optional<std::uint64_t> fileSizeLimit;
  // A folder the run's user may not write in (error 70, naming the folder).
  std::optional<Place> unwritable;
  // Root's run on root's game, where another user can change this folder
  // (it is theirs, or their group may write in it): refused before any
  // change, error 70 naming the folder.
  std::optional<Place> othersCanChange;
};

// A folder's name as an error names it ("techtree"; "game" for the game's).
const char* NameOf(Place place);

// An install; `readOnly`: a file that cannot be opened for writing.
Outcome Install(const Folder& folder, std::optional<int> readOnly = std::nullopt, const Surroundings& around = {});
// An uninstall, likewise.
Outcome Uninstall(const Folder& folder, std::optional<int> readOnly = std::nullopt, const Surroundings& around = {});

}  // namespace kolvex::model
