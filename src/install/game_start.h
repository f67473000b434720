// What every run does first, install or uninstall alike, and the joint an
// install writes before a block.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/file_system.h"
#include "install/edit_table.h"
#include "install/install_run.h"

namespace kolvex {

// Logged where the game folder's file system has no lock to take (a network
// share, a file system whose locks fail).
inline constexpr std::string_view kNoLockMessage =
    "No lock on this game folder (its file system has none): run one installer at a time";
// Logged where the lock taken keeps out this build's runs only: the other
// build (the Linux program, or the Windows one under Wine) cannot see it.
inline constexpr std::string_view kNoSharedLockMessage =
    "No lock on this game folder that the Linux and the Windows installer both see (armada2.exe cannot be opened "
    "for writing): run one installer at a time";

// Checks that the game's executable is there (else logs the abort and
// returns null) and logs that it is, takes the game's lock for the rest of
// the run (saying so where there is none), fails where Windows keeps
// virtualised copies of the targets that the game would read instead, and
// removes the temporary files that interrupted runs left wherever runs
// write them.
std::unique_ptr<FileSystemObject::RunLock> EnterGame(OutputLog& out, FileSystemObject& fso,
                                                     const std::string& gameFolder);

// The game files a run has changed for good so far, by name, and those it
// still meant to change: a failure after the first change says both, so
// that a player knows what the run did.
class Changes {
 public:
  void Planned(std::string_view name) { planned_.emplace_back(name); }
  void Done(std::string_view name);
  // `error` as it is while nothing has changed; after that, with what was
  // changed and what was not.
  FileSystemError Told(const FileSystemError& error) const;

 private:
  std::vector<std::string> planned_, done_;
};

// Where targets are one file under two names (a link): the first target
// before the `k`-th of the append order that is the same file as it, among
// those `counted` admits, each as `stamps` says it was read; none if no
// earlier one is.
std::optional<std::size_t> EarlierNameOfTheSameFile(FileSystemObject& fso, const std::string& gameFolder, std::size_t k,
                                                    const std::array<FileStamp, kTargetFiles.size()>& stamps,
                                                    const std::function<bool(std::size_t)>& counted);

// `error`, saying that no game file was changed, where it does not say so
// already: a failure before the edits (the backups), which the failure
// box's advice to restore the backups does not fit.
FileSystemError NoGameFileChanged(const FileSystemError& error);

// The failure, naming the file, for a target that is UTF-16 text (an editor
// saved it so): the game reads single-byte text, and the mod's lines added
// to it, or taken out, would leave it readable neither way.
FileSystemError Utf16TextError(const std::string& shownPath);

// Writes to `stream` what an install appends to a file whose last byte is
// `lastByte` (-1: an empty file): the joint, then the block's lines, a
// writeline each. The joint keeps the block from running on from an unended
// last line: nothing in an empty file or after an LF; an LF after a bare CR;
// otherwise a CR LF, unless the block opens with an empty line of its own
// (the tech-tree block), which ends the old last line itself. An
// uninstall's cut-back to the backup rests on these very bytes.
void WriteBlock(TextStream& stream, const TargetFile& target, int lastByte);
// The same bytes, as a string.
std::string BlockAppendedAfter(const TargetFile& target, int lastByte);

}  // namespace kolvex
