// The file-system object's own class, shared by the files of the layer that
// each hold one of its protocols (docs/design.md names the sections):
//   file_system.cpp     the object: what stands where, folders, the factory
//   path_lookup.cpp     paths as the system resolves them, letter case
//   line_scanner.cpp    the scan and the reader
//   temporary_file.*    the whole-or-nothing copy behind backups and rewrites
//   prepared_edits.cpp  append, cut-back and rewrite, checked at commit
//   leftovers.cpp       the temporary files an interrupted run left
//   run_lock.cpp        one run at a time
//   held_files.*        another program's brief hold on a file, waited out
//   file_identity.cpp   which file a name stands for, and where it lies
//   errors.cpp          error numbers and their texts
//   durability.cpp      what a run found done, flushed before it is reported
//   run_rights.*        whose rights a run as root has
// Below them the primitives (primitives.h: posix_primitives.cpp,
// win32_primitives.cpp with win32_support.*), and the process's start
// (posix_process.cpp, win32_process.cpp). Internal to the layer; the runs
// see only file_system.h.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fs/file_system.h"
#include "fs/held_files.h"
#include "fs/primitives.h"
#include "fs/run_rights.h"

namespace kolvex::fs_detail {

// An open file, closed when it goes unless it was closed before, with the
// name its failures are told under.
class OpenFile {
 public:
  OpenFile(Primitives& os, std::string name) : os_(os), name_(std::move(name)) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (handle.valid()) os_.Close(handle);
  }
  const std::string& name() const { return name_; }
  // Closes and reports the close's own failure.
  OsError Close() {
    OsError error = os_.Close(handle);
    handle = {};
    return error;
  }
  Handle handle;

 private:
  Primitives& os_;
  std::string name_;
};

inline constexpr std::string_view kFolderInTheWay = "a folder stands where a file should be";
inline constexpr std::string_view kInUse = "the file is in use by another program; close the game and retry";
inline constexpr std::string_view kHeldText =
    "the file is in use by another program, which held it for more than 10 seconds: an antivirus, an indexer, a "
    "sync client, or the game; close the game and press again";
inline constexpr std::string_view kChangedMeanwhile =
    "another program changed it while the installer was at work, and it was left as that program left it; press again";

class FileSystem final : public FileSystemObject {
 public:
  // `lockWait`: how long LockGame waits for another run (kLockWait; a test's
  // own, shorter).
  FileSystem(std::shared_ptr<Primitives> os, std::chrono::milliseconds lockWait);

  void TakeRightsFor(const GamePath& gameFolder) override;
  void RequireOnlyRootChanges(const GamePath& path) override;
  void RequireOnlyOwnLinks(const std::vector<GamePath>& targets) override;
  std::string ElevatedRunRefusal(const GamePath& gameFolder) override;
  bool FileExists(const GamePath& path) override;
  bool FolderExists(const GamePath& path) override;
  void CreateFolder(const GamePath& path) override;
  void CopyFile(const GamePath& source, const GamePath& destination) override;
  std::unique_ptr<TextStream> OpenTextFile(const GamePath& path, const FileStamp& scanned) override;
  std::string Shown(const GamePath& path) override;
  bool SameFile(const GamePath& a, const FileStamp& readA, const GamePath& b, const FileStamp& readB) override;
  void RequireNoVirtualCopy(const GamePath& path) override;
  TextFileFacts ScanTextFile(const GamePath& path, std::string_view line) override;
  void DiscardTemporaries(const GamePath& folder) override;
  void DiscardTemporariesBeside(const GamePath& file) override;
  std::unique_ptr<TextFileReader> ReadTextFile(const GamePath& path) override;
  std::unique_ptr<PreparedEdit> PrepareCutBack(const GamePath& path, std::uint64_t length,
                                               const FileStamp& read, std::uint64_t taken) override;
  std::unique_ptr<PreparedEdit> PrepareRewrite(const GamePath& path, std::unique_ptr<DropFinder> drops,
                                               const FileStamp& read, std::uint64_t taken,
                                               const std::string& sameFileAs) override;
  std::unique_ptr<RunLock> LockGame(const GamePath& executable, const std::function<void()>& whileWaiting) override;
  void Watch(Watcher& watcher) override { holds_->watcher = &watcher; }
  void MakeDurable(const GamePath& path) override;

  // Errors (errors.cpp). Throws the error for a failed primitive on `path`,
  // with its classic number and a description that names the path.
  [[noreturn]] void Fail(const OsError& error, const std::string& path);
  // Permission denied on `path`, with `why`, by the system's access check
  // (the error says so of itself: refusedAccess); where the run took the
  // game folder's owner's rights, also whose the path is and whose rights
  // the run had.
  FileSystemError Denied(const std::string& path, const std::string& why);
  // A new file for `path` cannot have its owner, `why`; where the run took
  // the game folder's owner's rights, also whose rights the run had.
  FileSystemError OwnerNotKept(const std::string& path, const std::string& why);
  // Fails, naming what stands there, unless `status` is a regular file's.
  static void RequireRegular(const NodeStatus& status, const std::string& path);

 private:
  class TemporaryFile;  // temporary_file.h
  class Edit;           // prepared_edits.cpp, with Stream, CutBack and Rewrite
  class Stream;
  class CutBack;
  class Rewrite;
  class Reader;  // line_scanner.cpp
  class Lock;    // run_lock.cpp

  // An open file's bytes, each read in full (fewer only at its end); a
  // failure is thrown, naming the file (temporary_file.cpp).
  class Bytes final : public ByteSource {
   public:
    Bytes(FileSystem& fs, const OpenFile& file) : fs_(fs), file_(file) {}
    size_t Read(std::uint64_t offset, char* data, size_t size) override;

   private:
    FileSystem& fs_;
    const OpenFile& file_;
  };

  FileSystemError DeniedWithRights(const std::string& path, const std::string& why, const std::string& whose);

  // Opens an edit's file, which must be the one the run read.
  void PrepareOpen(Edit& edit, OpenFor how, const FileStamp& read);

  // The whole-or-nothing copy (temporary_file.cpp).
  bool IsPrefixOf(const std::string& path, std::uint64_t size, const OpenFile& in);
  OsError ReadFully(Handle handle, std::uint64_t offset, char* data, size_t size, size_t& got);

  // Identity (file_identity.cpp).
  std::string FinalPathOf(const std::string& path, const FileId& id);
  bool OneFile(const std::string& a, const NodeStatus& x, const std::string& b, const NodeStatus& y);

  // Durability (durability.cpp).
  void FlushFile(const std::string& path);
  // Flushes a folder's entries, unless this run did so before.
  void FlushFolderOnce(const std::string& folder);

  // Leftovers (leftovers.cpp).
  void RemovePartialCopies(const std::string& folder);

  // Paths (path_lookup.cpp).
  std::string ParentOf(const std::string& path) const;
  std::string WithoutTrailingSeparator(std::string path) const;
  std::string NameOnDisk(const std::string& path);
  std::string MatchEntry(const std::string& folder, std::string_view name);
  // The path's name on disk (its letter case found, on a system that
  // matches names exactly), as this run found it before where it could.
  std::string Resolve(const GamePath& path);
  // The same, found now, with what stands there now.
  std::string Look(const GamePath& path, NodeStatus& status);

  // The platform's primitives, each call of which waits out another
  // program's hold (held_files.h); os_ is that.
  std::shared_ptr<WaitingOutHolds> holds_;
  std::shared_ptr<Primitives> os_;
  char separator_;
  RunRights rights_;
  std::map<std::string, std::string> resolved_;
  std::vector<std::string> durableFolders_;  // flushed by FlushFolderOnce
  bool cloneFailed_ = false;
  // No other run of either build can be at work on the game: this run holds
  // a lock both builds see (LockGame). Its temporary names, the leftovers it
  // may remove and an append's cut-back decide on it.
  bool noOtherRunAtWork_ = false;
  // A system that cannot copy a range itself is not asked again in this run.
  bool copyRangeFailed_ = false;
  std::unique_ptr<char[]> copyBuffer_;
  std::chrono::milliseconds lockWait_;
  std::string partialMark_;
  unsigned temporaries_ = 0;
};

}  // namespace kolvex::fs_detail
