// The install run: checks that the installer stands in the game folder,
// backs up the target files and appends the mod's lines to them, reporting
// each step in the output log. One call is one press of "Begin Install".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fs/file_system.h"

namespace kolvex {

// The text shown in the installer's output box.
// As the file-system object's watcher it is told of other programs' holds
// and of the work chunk by chunk (Held, HeldOver, Working).
class OutputLog : public FileSystemObject::Watcher {
 public:
  virtual ~OutputLog() = default;
  // Puts `message` in place of the whole text.
  virtual void Replace(std::string_view message) = 0;
  // Puts the current text, CR LF and `message` in place of the text.
  virtual void Append(std::string_view message) = 0;
  // Called now and then while the run waits for another run on the same
  // game to end. A window says so and keeps answering; others need nothing.
  virtual void Waiting() {}
  // Called once the run that waited has the game to itself and goes on.
  virtual void WaitOver() {}
  // Held, before each pause while another program (an antivirus, an
  // indexer, a sync client, the game) holds a file, which the run waits out
  // for a while: a window says so and keeps answering. Working, after each
  // chunk of a file the run reads or copies: a window answers the system
  // there and, in a long run, shows how far it is; a terminal shows it too.
};

// The file name at the end of a relative part or a path, whatever its
// separator ("\sprites\weapon.spr", "/games/a2/sprites/weapon.spr":
// "weapon.spr").
inline std::string_view FileNameOf(std::string_view path) { return path.substr(path.find_last_of("\\/") + 1); }

inline constexpr std::string_view kExecutableMissingMessage = "Armada2.exe is not present in progrm folder. Aborting";
inline constexpr std::string_view kExecutablePresentMessage = "Armada2.exe is present in program folder";
inline constexpr std::string_view kCreatedBackupFolderMessage = "Created backup folder";
inline constexpr std::string_view kStartingBackupMessage = "Starting backup";
inline constexpr std::string_view kCompletedBackupMessage = "Completed backup";
// Shown by the window when a run fails, above the error's number and text.
inline constexpr std::string_view kFailureMessage =
    "An error occured during installation. If your game does not work, restore the backup files under the BACKUP "
    "directory.";

using FileSystemFactory = std::function<std::unique_ptr<FileSystemObject>()>;

// How a run that did not fail ended: its work done, or no game there (the
// abort logged, nothing looked at further).
enum class RunOutcome { kDone, kNoGame };

// Runs one install on `gameFolder` (no trailing separator). The file-system
// object is made by `createFileSystem` at the start and dropped at the end.
// A failing file operation ends the run with the FileSystemError it threw;
// whatever was done and logged before it stays.
RunOutcome InstallRun(OutputLog& out, const std::string& gameFolder, const FileSystemFactory& createFileSystem);

}  // namespace kolvex
