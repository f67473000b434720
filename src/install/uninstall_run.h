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
// and the same lock as an install, with the same start. Every file is read
// and its change prepared before the first change (docs/design.md,
// "Uninstall, step by step" and "What an uninstall takes out").
RunOutcome UninstallRun(OutputLog& out, const std::string& gameFolder, const FileSystemFactory& createFileSystem);

}  // namespace kolvex
