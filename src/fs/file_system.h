// The file-system object the install run works through.
//
// The operations carry the names of the script run time's file-system object
// that the game's own tools use (FileExists, FolderExists, CreateFolder,
// CopyFile, OpenTextFile, and writeline / Close on the stream it opens), and
// behave as the install run relies on them to. What this layer adds, and only
// for the player's files' sake:
//   - ScanTextFile: a bounded-memory read that tells whether a file already
//     holds a line and whether it ends with a line break;
//   - DiscardTemporaries: removes the temporary files that a killed run left;
//   - CopyFile is whole-or-nothing (temporary name, flush, rename) and
//     durable, and copies exactly the size the file had when it was opened;
//   - every change is prepared first (opened for writing) and committed
//     later, after a check that the file is still the one the run read: a
//     text stream writes its lines at Close in one go, flushed, or not at all
//     (the file is cut back to its old length on failure); a cut-back; a
//     replacement through a temporary file.
//
// All of it is written once, a file per protocol (file_system_impl.h lists
// them), over the small per-platform primitives of primitives.h
// (posix_primitives.cpp, win32_primitives.cpp).
// Every failure is thrown as FileSystemError; nothing here logs or shows UI.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fs/file_id.h"

namespace kolvex {

// Error numbers as the game platform's scripts report them for file work.
enum ErrorNumber : int {
  kOutOfMemory = 7,
  kDeviceIoError = 57,
  kFileNotFound = 53,
  kFileAlreadyExists = 58,
  kDiskFull = 61,
  kPermissionDenied = 70,
  kPathFileAccessError = 75,
  kPathNotFound = 76,
};

// `c` in lower case where it is an ASCII letter; any other byte as it is.
constexpr unsigned char AsciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }
// True when the two texts differ at most in the letter case of ASCII letters.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The marker rule, by which the scan tells that a file holds the mod's line
// and the uninstall finds the mod's lines: a line equals the one asked for
// when the two are equal in ASCII letters of either case, once the line's
// trailing blanks, tabs and CR are set aside (its leading ones count).
inline bool IsTrailingBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
inline std::string_view WithoutTrailingBlanks(std::string_view line) {
  while (!line.empty() && IsTrailingBlank(line.back())) line.remove_suffix(1);
  return line;
}
inline bool MarkerRuleEquals(std::string_view line, std::string_view wanted) {
  return EqualsIgnoringAsciiCase(WithoutTrailingBlanks(line), wanted);
}

// The classic description of an error number ("File not found", ...).
std::string_view ErrorText(int number);

class FileSystemError : public std::runtime_error {
 public:
  // description: the classic text followed by the path concerned, and for
  // some errors a short word on the cause.
  FileSystemError(int number, std::string description)
      : std::runtime_error(description), number_(number), description_(std::move(description)) {}
  int number() const { return number_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }
  // The system's access check refused this user (not a read-only file, a
  // file in use or a rule of the installer's own): more rights may help.
  bool refusedAccess() const { return refusedAccess_; }
  FileSystemError& RefusedAccess() {
    refusedAccess_ = true;
    return *this;
  }
  // A game file had been changed for good before the failure.
  bool changedGameFiles() const { return changedGameFiles_; }
  FileSystemError& ChangedGameFiles() {
    changedGameFiles_ = true;
    return *this;
  }
  // Its words say that nothing was changed (MakeUnchangedError).
  bool saysNothingChanged() const { return nothingChangedAt_ != std::string::npos; }
  // A change may have begun before the failure (a commit had begun, or the
  // run had changed a file): the words no longer say that nothing was.
  FileSystemError& ChangesMayHaveBegun();
  // More words after the description's own.
  FileSystemError& Add(std::string_view words) {
    description_ += words;
    return *this;
  }

 private:
  friend FileSystemError MakeUnchangedError(int, std::string_view, std::string_view);
  int number_;
  std::string description_;
  bool refusedAccess_ = false;
  bool changedGameFiles_ = false;
  std::size_t nothingChangedAt_ = std::string::npos;  // where the words say that nothing was changed
};

// Builds the error for `number` about `path`, optionally with a detail.
FileSystemError MakeError(int number, std::string_view path, std::string_view detail = {});
// The same for a failure before any change, whose detail ends saying so
// ("; nothing was changed").
FileSystemError MakeUnchangedError(int number, std::string_view path, std::string_view detail);

// A full path: the game folder exactly as the platform reported it, followed
// directly by a relative part written with backslashes ("\sprites\weapon.spr").
// Keeping the two apart lets a back end map only the relative part to its own
// separator and letter case, whatever characters the game folder holds.
struct GamePath {
  std::string folder;
  std::string_view relative;

  // The plain concatenation, as the game's platform writes it.
  std::string Joined() const { return folder + std::string(relative); }
};

// A file as a run read it: at the commit of a change prepared from that
// reading, the name must still stand for the same file with the same size
// and, where the system keeps one, the same change time.
struct FileStamp {
  FileId id;
  std::uint64_t size = 0;
  std::uint32_t links = 1;  // how many names the file had (hard links)
  std::int64_t changed = 0;  // its change time, in nanoseconds; 0 where the system keeps none
  int lastByte = -1;         // its last byte (0 to 255), as a scan read it; -1: empty, or not read
};

// A digest of bytes (64-bit FNV-1a), for what a change takes out of a file:
// worked out when the change is planned, and again from the file at its
// commit, where another program may have written over those bytes in place.
class ByteDigest {
 public:
  void Add(std::string_view bytes) {
    for (char c : bytes) value_ = (value_ ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  // A number, as its eight bytes: where the bytes lie.
  void Add(std::uint64_t number) {
    for (int k = 0; k < 8; ++k) value_ = (value_ ^ ((number >> (8 * k)) & 0xFF)) * 1099511628211ull;
  }
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = 14695981039346656037ull;
};

// What ScanTextFile reports about a file.
struct TextFileFacts {
  bool holdsLine = false;  // some line equals the line asked for, by the marker rule
  bool utf16 = false;      // its first bytes are UTF-16 text (StartsAsUtf16)
  FileStamp stamp;         // the file that was read, its size and last byte
};

// A change to a file made ready before any file changes: the file is open
// for writing already, so that one that cannot be written fails then.
class PreparedEdit {
 public:
  virtual ~PreparedEdit() = default;
  // Makes the change, durable once it returns, after checking that the name
  // still stands for the file that was opened, at the size and change time
  // it had then, and that the bytes the change rests on or takes out are
  // still those it was planned from (else it fails before any change,
  // naming the file). A dropped edit changes nothing.
  virtual void Commit() = 0;
};

// An append, prepared: lines are queued, and Close commits them.
class TextStream : public PreparedEdit {
 public:
  // Queues `text` followed by CR LF.
  virtual void writeline(std::string_view text) = 0;
  // Queues `text` as it is.
  virtual void Write(std::string_view text) = 0;
  // Writes every queued line at the end of the file, flushes it to disk and
  // closes it. If any of that fails, the file is cut back to the length it had
  // when it was opened and the error is thrown. A stream dropped without
  // Close leaves the file as it was.
  virtual void Close() = 0;
  void Commit() override { Close(); }
};

// Bytes of a file from `begin` up to (without) `end`.
struct ByteRange {
  std::uint64_t begin = 0, end = 0;
};

// Finds the ranges a rewrite leaves out of a file as the file's bytes go
// past, in order, a chunk at a time, in memory that does not grow with the
// file. It may throw (a FileSystemError) where the bytes forbid the change.
class DropFinder {
 public:
  virtual ~DropFinder() = default;
  // Ready for a file read from its first byte.
  virtual void Start() = 0;
  // `chunk`: the file's next bytes. Adds to `dropped` the ranges found to
  // go so far, in the file's order, each after every one added before.
  virtual void Feed(std::string_view chunk, std::vector<ByteRange>& dropped) = 0;
  // The file has ended: adds the last ranges.
  virtual void Finish(std::vector<ByteRange>& dropped) = 0;
};

// Bytes read from a file by offset: fewer than asked only at its end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t Read(std::uint64_t offset, char* data, std::size_t size) = 0;
};

// How many bytes a walk or a comparison of a file reads at a time.
inline constexpr std::size_t kReadChunk = std::size_t{1} << 16;

// True when `size` bytes of `a` from `atA` on are those of `b` from `atB`
// on (both have them all), compared a chunk at a time.
bool SameBytes(ByteSource& a, std::uint64_t atA, ByteSource& b, std::uint64_t atB, std::uint64_t size);

// Adds to `digest` one range a rewrite leaves out, read from `file`: its
// offsets, then its bytes.
void AddTaken(ByteDigest& digest, const ByteRange& range, ByteSource& file);
// The digest of what a cut-back to `length` takes out of `file`, of `size`
// bytes.
std::uint64_t TakenByCutBack(std::uint64_t length, std::uint64_t size, ByteSource& file);

// Reads `file` from its first byte through `drops`, a chunk at a time, and
// hands each range the finder leaves to `keep`, in order; `dropped` is told
// of each range that goes. Returns how many bytes were read.
std::uint64_t WalkKeptRanges(ByteSource& file, DropFinder& drops, const std::function<void(std::uint64_t begin, std::uint64_t end)>& keep,
                             const std::function<void(const ByteRange&)>& dropped = {});

class FileSystemObject {
 public:
  virtual ~FileSystemObject() = default;

  // First of all in a run, before any file of the game is looked at: as
  // root on another user's game folder, takes that user's rights for good
  // (docs/design.md, "Rights and owners"). Nothing for any other user.
  virtual void TakeRightsFor(const GamePath& gameFolder) = 0;
  // As root on root's own game folder: fails, before any change, where
  // another user can change what `path` leads to. Nothing elsewhere.
  // Elevated on Windows, the same: where anyone but SYSTEM, Administrators,
  // TrustedInstaller or the run's own user could change it.
  virtual void RequireOnlyRootChanges(const GamePath& path) = 0;
  // Elevated on Windows: fails, naming it, where a target has more names
  // (hard links) than the targets here that are that file. Nothing elsewhere.
  virtual void RequireOnlyOwnLinks(const std::vector<GamePath>& targets) = 0;
  // Windows, before the window offers to go on as administrator: why an
  // elevated run would refuse the program's own file or the game folder,
  // walked as it walks them (empty where it would not).
  virtual std::string ElevatedRunRefusal(const GamePath& gameFolder) = 0;

  // True when a file (not a folder) stands at the path.
  virtual bool FileExists(const GamePath& path) = 0;
  // True when a folder stands at the path.
  virtual bool FolderExists(const GamePath& path) = 0;
  // Creates the folder and flushes its entry in the parent folder to disk.
  virtual void CreateFolder(const GamePath& path) = 0;
  // Copies a file into the folder `destination` (its relative part ends with
  // a backslash), under the source's own name, replacing an older copy.
  virtual void CopyFile(const GamePath& source, const GamePath& destination) = 0;
  // Opens for appending (the only mode there is) the file as the run
  // scanned it, `scanned`: opened, never made (a file missing now was taken
  // away meanwhile), and opening another, or one of another size or change
  // time, fails. The joint rests on the last byte the scan read: at Close
  // it must still be that byte.
  virtual std::unique_ptr<TextStream> OpenTextFile(const GamePath& path, const FileStamp& scanned) = 0;

  // True when the two names, as a run read them, are one file: their ids
  // are equal, and the file has another name (a hard link) or both names
  // lead to one place. (Wine gives every file system under drive Z: one
  // volume, so that two files with the same inode number on two of them
  // have one id; each has one name, in a place of its own.)
  virtual bool SameFile(const GamePath& a, const FileStamp& readA, const GamePath& b, const FileStamp& readB) = 0;

  // Fails, naming the copy and what to do, when Windows keeps a virtualised
  // copy of the file (VirtualStore) that an old game reads instead of it.
  virtual void RequireNoVirtualCopy(const GamePath& path) = 0;

  // The path as the platform writes it (its own separator, the letter case
  // on disk), for messages.
  virtual std::string Shown(const GamePath& path) = 0;

  // Reads the file once, in bounded memory. Fails like CopyFile on a missing
  // file and on anything that is not a regular file (a folder, a pipe).
  virtual TextFileFacts ScanTextFile(const GamePath& path, std::string_view line) = 0;
  // Removes the temporary files that interrupted runs left in `folder` (it
  // writes nothing when there are none, nor when the folder is missing).
  virtual void DiscardTemporaries(const GamePath& folder) = 0;
  // The same in the folder that holds the file itself, every link on the
  // way followed, where that is another folder (a rewrite writes its
  // temporary file there); nothing when the file is missing.
  virtual void DiscardTemporariesBeside(const GamePath& file) = 0;

  // A file open for reading, read a chunk at a time from wherever the
  // caller asks (a file of any size, in bounded memory).
  class TextFileReader : public ByteSource {
   public:
    // Which file it is, and its size when it was opened.
    virtual const FileStamp& stamp() const = 0;
    // Reads up to `size` bytes from `offset` on; fewer only at the end of
    // the file. Throws on failure, naming the file.
    std::size_t Read(std::uint64_t offset, char* data, std::size_t size) override = 0;
  };
  // Fails like CopyFile on a missing file and on anything that is not a
  // regular file.
  virtual std::unique_ptr<TextFileReader> ReadTextFile(const GamePath& path) = 0;

  // Cuts the file back to `length` bytes (a change at its end), in place.
  // `taken`: the digest of what it takes out, as planned: the length, then
  // the file's bytes from there to its end (TakenByCutBack).
  virtual std::unique_ptr<PreparedEdit> PrepareCutBack(const GamePath& path, std::uint64_t length,
                                                       const FileStamp& read, std::uint64_t taken) = 0;
  // Puts the file's bytes without the ranges `drops` finds in place of the
  // file's: written to a temporary file beside it with its permissions,
  // flushed and renamed over it, so that the file is whole, old or new, at
  // every moment. The file is read once more at the commit, a chunk at a
  // time: a file of any size is rewritten in bounded memory. A symbolic
  // link stays a link: the file it points to is replaced. A file with more
  // than one name (a hard link) is refused, as a rename would split it;
  // `sameFileAs` names, as shown, the caller's other names for it, which the
  // refusal gives (none: "another name").
  // `taken`: the digest of the ranges the finder left out when the change
  // was planned, each as its first and end offsets and its bytes
  // (AddTaken); at the commit they must be the same.
  virtual std::unique_ptr<PreparedEdit> PrepareRewrite(const GamePath& path, std::unique_ptr<DropFinder> drops,
                                                       const FileStamp& read, std::uint64_t taken,
                                                       const std::string& sameFileAs) = 0;

  // What the run found done, on the disk before the run reports it: the
  // file's bytes (links followed), and each folder from the name's own up
  // to the game folder, where a run that died before its flush may have
  // left an entry unflushed (a folder it made, a file it renamed into
  // place). For a folder, its entry and those above it. Nothing where the
  // path names nothing, nor for a file that no one may open to write here
  // (a read-only medium): no run can have left it unflushed.
  virtual void MakeDurable(const GamePath& path) = 0;

  // Held for a whole run: a second run on the same game waits for the first
  // to end, for a while, and then fails; a dying program lets go of it.
  class RunLock {
   public:
    virtual ~RunLock() = default;
    // False where the game folder's file system has no lock to take (a
    // network share): the run goes on without one.
    virtual bool held() const = 0;
    // Held, but not where the other build looks (a read-only armada2.exe):
    // runs of this build keep each other out, the other build's do not.
    virtual bool onlyThisBuild() const = 0;
  };
  // Locks the game through its executable (which only the game's own
  // loader reads; the lock lies beyond its end and stops no one else).
  // While another run holds it, `whileWaiting` is called every few tens of
  // milliseconds (a window keeps answering there).
  virtual std::unique_ptr<RunLock> LockGame(const GamePath& executable,
                                            const std::function<void()>& whileWaiting = {}) = 0;

  // What the run is told while it works. Another program's hold on a file
  // (open without sharing, a locked range, a lease) is waited out, up to
  // kHoldWait a file, with growing pauses: Held before each (a window keeps
  // answering), HeldOver once the run goes on; past the bound the call
  // fails, saying that another program holds the file. Working after each
  // chunk read or copied: the file, how far into it, and its size.
  class Watcher {
   public:
    virtual ~Watcher() = default;
    virtual void Held(std::string_view path) { (void)path; }
    virtual void HeldOver() {}
    virtual void Working(std::string_view path, std::uint64_t done, std::uint64_t size) {
      (void)path, (void)done, (void)size;
    }
  };
  // From now on the run's calls tell `watcher` (which outlives them).
  virtual void Watch(Watcher& watcher) { (void)watcher; }
};

class Primitives;

// The file-system object over the given primitives (tests wrap the native
// ones to inject faults), and the platform's own. kLockWait: how long
// LockGame waits for another run to end; kHoldWait: for another program's
// hold on a file.
inline constexpr std::chrono::milliseconds kLockWait{30000}, kHoldWait{10000};
std::unique_ptr<FileSystemObject> CreateFileSystem(std::shared_ptr<Primitives> primitives);
std::unique_ptr<FileSystemObject> CreateNativeFileSystem();
// `path` made absolute from the current folder, as the system means it: on
// Linux ".." is left for the system to resolve (after a symlinked folder it
// is the link target's parent); on Windows, where ".." is taken out as
// written, the name is otherwise kept whole (trailing dots and spaces, and
// names such as CON, which are folders there, not devices).
std::string AbsolutePath(const std::string& path);
// `path` with "." and ".." parts taken out as written.
std::string LexicallyNormal(const std::string& path, char separator);
// The folder that holds what `path` names: "." for a bare name, the root
// for a name in it.
std::string ParentOf(const std::string& path, char separator);
// The folder that holds this program's own executable (without a trailing
// separator), and that executable, as the system started it.
std::string ProgramFolder();
std::string ProgramFile();
// What a careful program sets before it opens any file, called first by
// both programs' starts: closed standard handles, SIGPIPE and SIGXFSZ; on
// Windows, Ctrl+C and the like, and for an elevated process, no junction
// that a standard user made is followed (docs/design.md, "The process's
// start").
void StartProcess();
// Windows: this process is not elevated and could be, as an administrator
// running filtered or a standard user who knows an administrator's password
// (docs/design.md, "Rights and owners"). Never on Linux, nor under Wine
// unless a test says what Windows would.
bool CanElevate();
// Windows: this process runs elevated (under Wine, where a test says so in
// its token). Never on Linux.
bool RunsElevated();
// The exit status of a run stopped by Ctrl+C, Ctrl+Break or a closed console
// (on Linux the shell gives a run SIGINT ended the same).
inline constexpr int kStoppedExitStatus = 130;

// A copy or a rewritten file is written to a temporary file beside its
// final name, named with this prefix, a mark of its own run and ".tmp",
// before it is renamed.
inline constexpr std::string_view kPartialCopyPrefix = "~Kolvex partial copy";
inline constexpr std::string_view kPartialCopySuffix = ".tmp";
// How many of a file's first bytes tell UTF-16 text apart.
inline constexpr std::size_t kUtf16Probe = 512;
// True when `start`, a file's first bytes (up to kUtf16Probe), is UTF-16
// text: a byte-order mark (either byte order), or, without one, a first
// line (the bytes before the first LF) of at least two characters whose
// every other byte is NUL and none of the others, in either byte order, as
// UTF-16 gives ASCII text. A NUL here and there in single-byte text is no
// such line.
inline bool StartsAsUtf16(std::string_view start) {
  if (start.size() >= 2 && ((start[0] == '\xFF' && start[1] == '\xFE') || (start[0] == '\xFE' && start[1] == '\xFF')))
    return true;
  start = start.substr(0, kUtf16Probe);
  const std::string_view line = start.substr(0, std::min(start.find('\n'), start.size()));
  const std::size_t pairs = line.size() / 2;
  if (pairs < 2) return false;
  bool little = true, big = true;
  for (std::size_t k = 0; k < pairs; ++k) {
    const bool even = line[2 * k] == '\0', odd = line[2 * k + 1] == '\0';
    little = little && !even && odd;
    big = big && even && !odd;
  }
  return little || big;
}

// True for the names of such temporary files.
bool IsPartialCopyName(std::string_view name);

}  // namespace kolvex
