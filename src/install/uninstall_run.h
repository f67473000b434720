// The uninstall run: takes the mod's lines out of the four game files again
// and keeps every other byte in them, whatever the player or another mod
// changed since. The backups stay where they are.
#pragma once

#include <string>
#include <string_view>

#include "install/install_run.h"

namespace kolvex {

inline constexpr std::string_view kCompletedUninstallMessage = "Completed uninstall";
// Shown by the window when an uninstall fails, above the error's number and text.
inline constexpr std::string_view kUninstallFailureMessage = "The mod could not be removed.";

// Runs one uninstall on `gameFolder`, through the same file-system object
// and the same lock as an install. It checks the game's executable as the
// install does (the same messages, the same abort). Then, for each target in
// append order, it finds the mod's block: its lines as one run of
// consecutive lines, each compared as the install's marker rule compares
// (trailing blanks, tabs and CR aside, ASCII letters in either case), the
// tech-tree block's empty line included. A file that is its backup followed
// by exactly what an install appends is cut back to the backup; otherwise
// the block's lines are taken out where they stand. A file that holds the
// mod's last line but not its whole block fails the run before any file
// changes. Every file to be changed is opened before the first change.
void UninstallRun(OutputLog& out, const std::string& gameFolder, const FileSystemFactory& createFileSystem);

}  // namespace kolvex
