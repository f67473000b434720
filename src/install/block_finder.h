// The mod's block in a file, found as the file's bytes go past: the ranges
// an uninstall takes out, in memory that does not grow with the file (a
// line is told by its first bytes and whether the rest of it is blanks).
#pragma once

#include <memory>
#include <string>

#include "fs/file_system.h"
#include "install/edit_table.h"

namespace kolvex {

// The lines are compared as the marker rule compares (trailing blanks, tabs
// and CR aside, ASCII letters in either case). A block that opens with an
// empty line (the tech tree's) is its last line, with the line before it
// where that holds nothing but its line break (a line of blanks is the
// player's, and stays). Any other block is its lines as one run of
// consecutive lines, found from the file's start on; a line that equals its
// last line outside such a run throws, naming `shownPath`. Lines end at LF;
// in a file with no LF at all, at CR.
std::unique_ptr<DropFinder> FindBlock(const TargetFile& target, std::string shownPath);

}  // namespace kolvex
