// The command line, for scripted installs (mod packs, Wine and Proton launch
// scripts):
//   kolvex-installer --install [GAME_FOLDER]
//   kolvex-installer --uninstall [GAME_FOLDER]
//   kolvex-installer --help | --version
// Anything else (no arguments, a file dropped on the program, ...) is not a
// command: the window opens and the arguments are ignored.
#pragma once

#include <cstdio>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "install/install_run.h"

namespace kolvex {

// Exit statuses of a command.
enum CommandStatus : int { kCommandDone = 0, kCommandFailed = 1, kCommandUsage = 2, kCommandNoGame = 3 };

// True when the first argument (after the program's name) is one of the
// four options.
bool IsCommand(const std::vector<std::string>& args);

// Where a command's text goes: standard output or standard error, flushed
// at each call (so that a line shows as it happens). A write that fails (a
// reader that went away) is let go: it never stops a run.
using TextOutput = std::function<void(std::string_view text)>;
// Writes to a C stream (stdout, stderr), flushed at each call.
TextOutput PrintTo(std::FILE* stream);

// Runs the command: each log line goes to `out` as it happens, an error as
// "Error N: description" to `err`. Returns the exit status. GAME_FOLDER
// defaults to `programFolder()`.
int RunCommand(const std::vector<std::string>& args, const std::function<std::string()>& programFolder,
               const FileSystemFactory& createFileSystem, const TextOutput& out, const TextOutput& err);

}  // namespace kolvex
