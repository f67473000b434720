// The few operations each platform gives the file-system layer: system calls
// and the mapping of their errors, nothing more. Every safety protocol (the
// whole-or-nothing copy, the append that is cut back on failure, the scan,
// the letter-case lookup, the error texts) is written once, in a file of its
// own (file_system_impl.h lists them), on top of these.
//
// Paths are UTF-8 and use the platform's own separator (Separator()); a
// back end turns them into whatever its system calls take. No call here
// throws: each reports a failure as an OsError.
//
// Back ends: posix_primitives.cpp (Linux), win32_primitives.cpp (Windows).
// Tests wrap them (tests/support/faulty_primitives.h) to fail any call, cut
// a write short, or simulate a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/file_id.h"

namespace kolvex {

// Why a call failed, as far as the file-system layer needs to tell.
enum class Cause {
  kNone,
  kNotFound,      // nothing of that name, or a folder of the path missing
  kAccessDenied,  // no permission
  kReadOnly,      // the file or the medium is read-only
  kInUse,         // the file is busy for good: a running program's (ETXTBSY), or another run's lock
  kHeld,          // another program holds the file for now: open without sharing, a range locked, a lease
  kDiskFull,      // no room, a quota, or a file size limit
  kExists,        // something of that name is there already
  kIsFolder,      // a folder where a file was asked for
  kNotRegular,    // a pipe, a device or a socket where a file was asked for
  kIoError,       // the device failed
  kNotSupported,  // the call does not apply here; the caller has a fallback
  kOwnerNotKept,  // a new file cannot be given the owner (group) of the file it replaces
  kModeNotKept,   // a new file cannot be given the mode of the file it copies
  kOther,
};

// How this process stands with the system's administrators (Windows).
struct TokenState {
  bool elevated = false;    // it runs with an administrator's full rights
  // Not elevated, and could be: an administrator running filtered (by
  // consent), or a standard user who knows an administrator's password.
  bool canElevate = false;
  std::string user;  // the run's own user, as a SID ("S-1-5-21-..."); empty on Linux
};

struct OsError {
  Cause cause = Cause::kNone;
  std::string reason;  // the system's own words, for the error's description
  explicit operator bool() const { return cause != Cause::kNone; }
};

enum class NodeKind { kMissing, kFile, kFolder, kPipe, kDevice, kSocket };

struct NodeStatus {
  NodeKind kind = NodeKind::kMissing;
  std::uint64_t size = 0;
  FileId id;
  std::uint32_t modeOrAttributes = 0;  // POSIX permission bits; on Windows the file attributes
  std::uint32_t owner = 0, group = 0;  // POSIX user and group ids; 0 on Windows
  std::uint32_t links = 1;             // how many names the file has (hard links)
  std::int64_t modified = 0;           // when its bytes last changed: seconds since 1970 (UTC)
  // When the file itself last changed, its bytes or its entry (its change
  // time): nanoseconds since 1970; 0 where the system keeps none.
  std::int64_t changed = 0;
  // Windows: the reparse tag of a name that is a reparse point (NameStatus),
  // else 0. Only a name surrogate (a junction, a folder a volume is mounted
  // on, a symbolic link) stands for another name; a compressed or
  // deduplicated file, or a cloud placeholder, is the file itself.
  std::uint32_t reparseTag = 0;
  bool NameSurrogate() const { return (reparseTag & 0x20000000u) != 0; }
};

// An open file; only the back end that opened it knows what it holds.
struct Handle {
  std::intptr_t value = -1;
  bool valid() const { return value != -1; }
};

enum class OpenFor {
  kReading,
  kAppending,  // to write at an offset; the file must exist (no open makes a file)
  kReplacing,  // to write, and with every access a rename over it needs
};

class Primitives {
 public:
  virtual ~Primitives() = default;

  virtual char Separator() const = 0;
  // True when the file system matches names in any letter case by itself.
  virtual bool IgnoresCase() const = 0;

  // What the path names, following links. Nothing there is no error: the
  // kind is kMissing.
  virtual OsError Status(const std::string& path, NodeStatus& status) = 0;
  // True when the name is a link that points nowhere (Status says kMissing).
  virtual bool IsDanglingLink(const std::string& path) = 0;
  // The path of the file itself, every link on the way followed;
  // kNotSupported where the system cannot tell (Wine, past MAX_PATH).
  virtual OsError FinalPath(const std::string& path, std::string& final) = 0;
  // The names in a folder, without "." and "..".
  virtual OsError List(const std::string& folder, std::vector<std::string>& names) = 0;
  // Where the file lies in a lower layer of an overlay (overlayfs, as in a
  // container image), has the system copy it up now, as its first open for
  // writing would, which gives it another identity (and splits a hard link
  // of the lower layer): then the file a run reads is the one it changes.
  // Nothing where there is no such layer; nothing fails (a file this user
  // cannot write stays where it is).
  virtual void CopyUp(const std::string& path) = 0;
  // Opens a file without blocking on a pipe or device; `status` receives
  // what was opened (which may be no regular file: the caller checks).
  virtual OsError Open(const std::string& path, OpenFor how, Handle& handle, NodeStatus& status) = 0;
  // Makes a new file to write a copy into, never one that is there: a file
  // or a link at the name (even one that points nowhere) is left as it is,
  // followed nowhere, and the call fails with kExists. With the permissions
  // (on Windows the attributes, read-only aside) of `like`.
  virtual OsError CreateTemporary(const std::string& path, const NodeStatus& like, Handle& handle) = 0;
  // The same for the new file of `replacing`, the file `like` describes,
  // which it will replace under its name: it also takes that file's owner
  // and group (on Windows its security: owner, group and access list), or
  // fails with kOwnerNotKept where this user cannot give it those.
  virtual OsError CreateReplacement(const std::string& path, const NodeStatus& like, const std::string& replacing,
                                    Handle& handle) = 0;
  // Reads up to `size` bytes from `offset` on, moving nothing that another
  // read relies on; `got` is 0 at the end of the file.
  virtual OsError Read(Handle handle, std::uint64_t offset, char* data, std::size_t size, std::size_t& got) = 0;
  // Writes all of `size` bytes from `offset` on, or fails: an append at the
  // end the run checked (so that two runs appending the same bytes to one
  // file leave them there once, not twice), or a copy's next bytes.
  virtual OsError WriteAt(Handle handle, std::uint64_t offset, const char* data, std::size_t size) = 0;
  // Makes the empty `out` share all of `in`'s blocks at once (a reflink),
  // where the file system can. Any failure: copy the bytes instead.
  virtual OsError Clone(Handle in, Handle out) = 0;
  // Copies up to `size` bytes of `in`, from `offset` on, to `out` from
  // `outOffset` on, inside the system (a shared block, or the kernel
  // copying); `copied` is 0 at the end of `in`. kNotSupported: copy with
  // Read and WriteAt instead.
  virtual OsError CopyRange(Handle in, std::uint64_t offset, Handle out, std::uint64_t outOffset, std::uint64_t size,
                            std::uint64_t& copied) = 0;
  // Asks the system to start writing a range of `handle` to the disk now,
  // so that a later Flush waits less. A hint; nothing fails.
  virtual void StartWriteBack(Handle handle, std::uint64_t offset, std::uint64_t size) = 0;
  virtual OsError Truncate(Handle handle, std::uint64_t size) = 0;
  // Writes the file's data and size through to the disk.
  virtual OsError Flush(Handle handle) = 0;
  virtual OsError Close(Handle handle) = 0;
  // Writes the folder's entries (creations, renames) through to the disk,
  // where the file system can do that.
  virtual OsError FlushFolder(const std::string& folder) = 0;
  // Renames `from` to `to`, replacing a file there, in one step.
  virtual OsError Rename(const std::string& from, const std::string& to) = 0;
  virtual OsError Remove(const std::string& path) = 0;
  // Makes a folder with at most the permissions `like` (POSIX mode bits;
  // the process's umask takes more away); Windows gives it its parent's.
  virtual OsError MakeFolder(const std::string& path, std::uint32_t like) = 0;
  // Where Windows keeps a virtualised copy of `path` for this user (an old
  // program that writes under Program Files without the rights gets one, and
  // reads it from then on instead of the file itself); empty where there is
  // no such place.
  virtual std::string VirtualStorePath(const std::string& path) = 0;
  // True when this program runs as the system's root, whom no permission
  // stops: not root of a user namespace other than the system's first (a
  // rootless container), who is the user it maps to; never on Windows (an
  // elevated run is Token()'s).
  virtual bool RunsAsSuperuser() = 0;
  // Windows: whether this process is elevated, may be, and as whom. Under
  // Wine, whose every token claims to be elevated, it is not (unless a test
  // says what Windows would, in KOLVEX_WINE_TOKEN). On Linux: none of it.
  virtual TokenState Token() = 0;
  // Windows: the owner, group and access list of what the name leads to, as
  // the system's self-relative security descriptor; empty where the file
  // system keeps none (FAT). kNotSupported on Linux.
  virtual OsError Security(const std::string& path, std::string& descriptor) = 0;
  // Windows: opens the folder `path` itself (a link not followed), so that
  // no other program may rename or delete it while `handle` is open, and
  // reads its descriptor, as Security does, through that handle. kHeld
  // where another program has it open with the right to delete it.
  // kNotSupported on Linux.
  virtual OsError HoldFolder(const std::string& path, Handle& handle, std::string& descriptor) = 0;
  // The program takes the rights of user `user` for good, with that user's
  // groups (its supplementary groups first, then `group` as the primary one,
  // then the user): from then on the system checks every open as it would
  // for that user. `group` stands for the primary group of a user the system
  // does not know by name. kNotSupported on Windows.
  virtual OsError BecomeUser(std::uint32_t user, std::uint32_t group) = 0;
  // What the name itself is, a last link not followed: `link` receives a
  // symbolic link's target as written in it (and `status` the link's own
  // owner), and is left empty for anything else. Nothing there is no error.
  // On Windows a reparse point gives its tag, and the full path it leads to
  // where the system tells one (none for a folder a volume is mounted on
  // without a drive letter).
  virtual OsError NameStatus(const std::string& path, NodeStatus& status, std::string& link) = 0;
  // A user's or group's name for messages, or its number where the system
  // knows no name.
  virtual std::string UserName(std::uint32_t user) = 0;
  virtual std::string GroupName(std::uint32_t group) = 0;
  // Takes an exclusive lock that only other runs ask for, without waiting:
  // kInUse while another run holds it (kHeld while another program holds
  // the file itself); kNotSupported where the file system has
  // no such lock (network file systems). Closing the handle lets go of it.
  // `bothBuilds`: the other build (the Linux program, or the exe under
  // Wine) sees it too; false where the file cannot be opened for writing
  // here (a read-only or immutable armada2.exe; a read-only medium, where
  // no run writes, aside), which the lock the other build sees needs (on
  // Windows asked only under Wine).
  virtual OsError TryLock(const std::string& path, Handle& handle, bool& bothBuilds) = 0;
  // What the system tells of the file system under `path`, for the lock:
  // `remote`, a network file system, or a FUSE mount whose source is no
  // local path (another machine's folder, maybe); `viewOf`, for a FUSE view
  // that names a local folder as its source, the path of the same file in
  // that folder. Nothing on Windows.
  struct LockSite {
    bool remote = false;
    std::string viewOf;
  };
  virtual OsError LockSiteOf(const std::string& path, LockSite& site) = 0;
};

// The byte of the game's executable that a run locks: far beyond its end, so
// that the lock stops no one who reads it. Windows locks it with LockFileEx,
// which Wine mirrors as a POSIX record lock on the Unix file at the same
// offset (a read lock through a handle that only reads); the Linux program
// takes a POSIX write lock on it (open-file-description), which meets that
// one either way round, so the two programs keep each other out.
inline constexpr std::uint64_t kLockOffset = 0x7FFFFFFFFFFFFFF0ull;

// The primitives of the platform this program is built for.
std::shared_ptr<Primitives> NativePrimitives();

}  // namespace kolvex
