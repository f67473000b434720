// Game folders with large target files, and a copy of the originals beside
// them to compare with in bounded memory (Linux tests).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/game_folder.h"

namespace kolvex::testing {

// Compares files chunk by chunk: `file` must hold `original`'s bytes, then
// exactly `tail`.
inline bool HoldsOriginalThen(const stdfs::path& file, const stdfs::path& original, const std::string& tail) {
  std::error_code ec;
  if (stdfs::file_size(file, ec) != stdfs::file_size(original) + tail.size() || ec) return false;
  int a = open(file.c_str(), O_RDONLY), b = open(original.c_str(), O_RDONLY);
  std::vector<char> x(1 << 20), y(1 << 20);
  bool same = a >= 0 && b >= 0;
  for (ssize_t n; same && (n = read(b, y.data(), y.size())) > 0;)
    same = read(a, x.data(), static_cast<size_t>(n)) == n && std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) == 0;
  if (same && !tail.empty()) same = read(a, x.data(), tail.size()) == static_cast<ssize_t>(tail.size()) &&
                                    std::memcmp(x.data(), tail.data(), tail.size()) == 0;
  if (a >= 0) close(a);
  if (b >= 0) close(b);
  return same;
}

// Valid tech-tree or sprite text of `bytes` bytes (whole CR LF lines).
inline std::string Text(bool techTree, size_t bytes) {
  std::string out;
  char line[96];
  for (int i = 0; out.size() < bytes; ++i) {
    int n = techTree ? std::snprintf(line, sizeof line, "Unit%06d.odf %d           //Unit %d\r\n", i, i % 4, i)
                     : std::snprintf(line, sizeof line, "#Unit %d\r\nb_U%06d   gbU%06d    0   0   64  64\r\n", i, i, i);
    out.append(line, static_cast<size_t>(n));
  }
  out.resize(bytes - 2);
  return out + "\r\n";
}

// A game folder with targets of `bytes` bytes each, and a copy of its
// originals beside it to compare with.
struct BigGame {
  stdfs::path game, originals;
  BigGame(stdfs::path gameAt, stdfs::path originalsAt, size_t bytes)
      : game(std::move(gameAt)), originals(std::move(originalsAt)) {
    for (const stdfs::path& root : {game, originals}) {
      stdfs::create_directories(root / "sprites");
      stdfs::create_directories(root / "techtree");
      for (const ModdedFile& target : kTargets) WriteBytes(root / target.path, Text(!target.sprite, bytes));
    }
    WriteBytes(game / "armada2.exe", "MZ stand-in\r\n");
  }
  // Puts the targets back as they were (valid once the invariant held) and
  // drops the backup folder.
  void Reset() const {
    for (const ModdedFile& target : kTargets) stdfs::resize_file(game / target.path, stdfs::file_size(originals / target.path));
    stdfs::remove_all(game / kBackupFolderName);
  }
  // Every target as it was or with its block once; every copy whole.
  void ExpectSafe() const {
    for (const ModdedFile& target : kTargets) {
      bool as = HoldsOriginalThen(game / target.path, originals / target.path, "");
      bool plus = HoldsOriginalThen(game / target.path, originals / target.path, target.block);
      EXPECT_TRUE(as || plus) << target.path << " is torn";
      stdfs::path copy = game / kBackupFolderName / stdfs::path(target.path).filename();
      if (stdfs::exists(copy)) {
        EXPECT_TRUE(HoldsOriginalThen(copy, originals / target.path, "")) << "backup of " << target.path;
      }
    }
  }
  void ExpectInstalled() const {
    for (const ModdedFile& target : kTargets) {
      EXPECT_TRUE(HoldsOriginalThen(game / target.path, originals / target.path, target.block)) << target.path;
      EXPECT_TRUE(HoldsOriginalThen(game / kBackupFolderName / stdfs::path(target.path).filename(),
                                    originals / target.path, ""))
          << "backup of " << target.path;
    }
    EXPECT_FALSE(HoldsPartialCopy(game / kBackupFolderName));
  }
};


}  // namespace kolvex::testing
