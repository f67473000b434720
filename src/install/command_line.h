// The command line, for scripted installs (mod packs, Wine and Proton launch
// scripts):
//   kolvex-installer --install [GAME_FOLDER]
//   kolvex-installer --uninstall [GAME_FOLDER]
//   kolvex-installer --help | -h | --version     (on Windows also /?)
// Options stand anywhere, as GNU tools take them, and `--` ends them: what
// follows is GAME_FOLDER, even where it starts with '-'. An unknown option is
// a usage error (status 2). Arguments with no option among them (none, a
// file dropped on the program, ...) are not a command: the window opens and
// the arguments are ignored.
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

// True when an argument (after the program's name) is an option, or `--`:
// it starts with '-' (and on Windows '/' too). An unknown one is a usage
// error, never the window. Anything else (a file dropped on the program)
// opens the window.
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
// The line a start that needs the window says where there is no display.
inline constexpr const char kNoDisplayMessage[] =
    "kolvex-installer: no display to open the window on; use --install [GAME_FOLDER] without one, or see --help\n";
// `progress`: where standard error is a terminal, the same stream, for the
// line a long read or copy rewrites in place; empty elsewhere.
int RunCommand(const std::vector<std::string>& args, const std::function<std::string()>& programFolder,
               const FileSystemFactory& createFileSystem, const TextOutput& out, const TextOutput& err,
               const TextOutput& progress = {});

}  // namespace kolvex
