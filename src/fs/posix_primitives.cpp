// POSIX primitives of the file-system layer (Linux).
//
// Supports:
//   - any bytes in a path (it is used as given);
//   - status that follows links, with device and inode as the identity;
//   - opening without blocking on a pipe or device (O_NONBLOCK, then
//     fstat tells what was opened); large files are read with sequential
//     read-ahead;
//   - copies inside the kernel: a reflink (FICLONE) where the file system
//     shares blocks, else copy_file_range, with write-back started per
//     chunk (sync_file_range);
//   - fsync of files and of folders, tolerating file systems that cannot
//     sync a folder;
//   - positional reads and appends (pread, pwrite, copy_file_range from an offset): no call
//     moves a position that another relies on;
//   - the run's lock: flock on the game's executable, let go of when the
//     program ends, however it ends; none on NFS and SMB/CIFS, where flock
//     on a file opened for reading fails (NFS) or becomes a lock that stops
//     everyone from reading the exe (CIFS), nor on FUSE whose source is no
//     local device or file (sshfs), whose locks other machines cannot see;
//   - the final path of a link (realpath), and the link count;
//   - error mapping from errno, with strerror's words; a file that cannot be
//     opened to write names its append-only or immutable mark.
// Letter case: names are matched exactly; the shared layer looks for other
// spellings.
#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fs/file_system.h"
#include "fs/posix_mounts.h"
#include "fs/posix_users.h"
#include "fs/primitives.h"

namespace kolvex {
namespace {

OsError FromErrno(int err) {
  Cause cause;
  switch (err) {
    case 0: return {};
    case ENOENT:
    case ENOTDIR: cause = Cause::kNotFound; break;
    case EACCES:
    case EPERM: cause = Cause::kAccessDenied; break;
    case EROFS: cause = Cause::kReadOnly; break;
    case ETXTBSY: cause = Cause::kInUse; break;
    // A lease another program holds (a file server's oplock): a
    // non-blocking open is refused until that program gives it up.
    case EAGAIN: cause = Cause::kHeld; break;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: cause = Cause::kDiskFull; break;
    case EEXIST: cause = Cause::kExists; break;
    case EISDIR: cause = Cause::kIsFolder; break;
    case ENXIO: cause = Cause::kNotRegular; break;
    case EIO: cause = Cause::kIoError; break;
    case EXDEV:
    case ENOSYS:
    case EINVAL:
    case EOPNOTSUPP: cause = Cause::kNotSupported; break;
    default: cause = Cause::kOther; break;
  }
  return {cause, std::strerror(err)};
}

OsError LastError() { return FromErrno(errno); }

int Fd(Handle handle) { return static_cast<int>(handle.value); }

// overlayfs (statfs's magic number).
constexpr decltype(statfs::f_type) kOverlayMagic = 0x794C7630;

// FUSE (statfs's magic number). One that stands on no local device or file
// (sshfs, rclone and the like; not ntfs-3g, on a partition or an image) may
// be another machine's folder too: a lock taken here is seen on this machine
// only. One that is a view of a local folder (bindfs) shows files that the
// folder's own path reaches too: the lock is taken there.
constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;

// NFS, SMB and CIFS (statfs's magic numbers).
bool IsNetworkFileSystem(decltype(statfs::f_type) type) {
  switch (static_cast<unsigned long>(type) & 0xFFFFFFFFul) {
    case 0x6969ul:      // NFS
    case 0x517Bul:      // SMB
    case 0xFF534D42ul:  // CIFS
    case 0xFE534D42ul:  // SMB2
      return true;
    default: return false;
  }
}

void Describe(const struct stat& st, NodeStatus& status) {
  status.kind = S_ISREG(st.st_mode)    ? NodeKind::kFile
                : S_ISDIR(st.st_mode)  ? NodeKind::kFolder
                : S_ISFIFO(st.st_mode) ? NodeKind::kPipe
                : S_ISSOCK(st.st_mode) ? NodeKind::kSocket
                                       : NodeKind::kDevice;
  status.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  status.id = {static_cast<std::uint64_t>(st.st_dev), 0, static_cast<std::uint64_t>(st.st_ino), true};
  status.modeOrAttributes = static_cast<std::uint32_t>(st.st_mode & 07777);
  status.links = static_cast<std::uint32_t>(st.st_nlink);
  status.owner = static_cast<std::uint32_t>(st.st_uid);
  status.group = static_cast<std::uint32_t>(st.st_gid);
  status.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  status.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

// Why a file cannot be opened to write: a mark that even root must clear
// first (chattr +a, +i), or else no permission.
std::string WhyNotWritable(const std::string& path) {
  int flags = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  const bool known = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (fd >= 0) ::close(fd);
  if (known && (flags & FS_APPEND_FL))
    return "it is marked append-only (chattr +a); clear the mark with chattr -a to let the installer change it";
  if (known && (flags & FS_IMMUTABLE_FL))
    return "it is marked immutable (chattr +i); clear the mark with chattr -i to let the installer change it";
  return "no permission to write";
}

class PosixPrimitives final : public Primitives {
 public:
  char Separator() const override { return '/'; }
  bool IgnoresCase() const override { return false; }

  OsError Status(const std::string& path, NodeStatus& status) override {
    struct stat st;
    status = {};
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? OsError{} : LastError();
    Describe(st, status);
    return {};
  }

  bool IsDanglingLink(const std::string& path) override {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0;
  }

  OsError List(const std::string& folder, std::vector<std::string>& names) override {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return LastError();
    names.clear();
    while (const dirent* entry = readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    return {};
  }

  void CopyUp(const std::string& path) override {
    struct statfs fs;
    if (statfs(path.c_str(), &fs) != 0 || fs.f_type != kOverlayMagic) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) ::close(fd);
  }

  OsError Open(const std::string& path, OpenFor how, Handle& handle, NodeStatus& status) override {
    int flags = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    switch (how) {
      case OpenFor::kReading: flags |= O_RDONLY; break;
      // No O_APPEND for appends: they are written at a given offset (WriteAt),
      // and Linux puts every pwrite of an O_APPEND file at its end.
      case OpenFor::kAppending: flags |= O_RDWR; break;  // read back where no lock keeps others out
      case OpenFor::kReplacing: flags |= O_RDWR | O_APPEND; break;  // a rewrite reads it again at its commit
    }
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
      OsError error = LastError();
      if (error.cause == Cause::kAccessDenied && how != OpenFor::kReading) error.reason = WhyNotWritable(path);
      return error;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      OsError error = LastError();
      ::close(fd);
      return error;
    }
    Describe(st, status);
    if (how == OpenFor::kReading && st.st_size >= (off_t{1} << 20)) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    handle.value = fd;
    return {};
  }

  OsError CreateTemporary(const std::string& path, const NodeStatus& like, Handle& handle) override {
    return MakeNew(path, like, false, handle);
  }
  OsError CreateReplacement(const std::string& path, const NodeStatus& like, const std::string&,
                            Handle& handle) override {
    return MakeNew(path, like, true, handle);  // `like` has the owner and group already
  }

  // The new file, with the mode of `like`, and where `keepOwner`, its owner
  // and group.
  OsError MakeNew(const std::string& path, const NodeStatus& like, bool keepOwner, Handle& handle) {
    // O_EXCL: a name that is taken, by a file or a link, fails with EEXIST.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return LastError();
    OsError error;
    struct stat made;
    if (fstat(fd, &made) != 0) {
      error = LastError();
    } else if (keepOwner && (made.st_uid != like.owner || made.st_gid != like.group) &&
               fchown(fd, like.owner, like.group) != 0) {
      // Before the mode: a change of owner clears the set-id bits.
      // (EINVAL: an owner that this user namespace has no id for.)
      error = errno == EPERM || errno == EINVAL ? OsError{Cause::kOwnerNotKept,
                                       "it belongs to another user or group (" + std::to_string(like.owner) + ":" +
                                           std::to_string(like.group) +
                                           "), which a file rewritten by this user would not keep; run the "
                                           "installer as its owner"}
                             : LastError();
    } else if (fchmod(fd, static_cast<mode_t>(like.modeOrAttributes)) != 0) {
      // A file system that keeps no modes of its own (FAT, exFAT: the
      // mount gives every file one) refuses the change, or cannot make it;
      // where the new file has the file's mode already, there is none to make.
      const int err = errno;
      if ((err != EPERM && err != ENOSYS && err != EOPNOTSUPP) || (made.st_mode & 07777) != like.modeOrAttributes) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(like.modeOrAttributes & 07777));
        error = {Cause::kModeNotKept, std::string("the system refused to give its new copy the file's mode ") + mode +
                                          " (" + std::strerror(err) + "), which a copy must keep"};
      }
    }
    if (error) {
      ::close(fd);
      return error;
    }
    handle.value = fd;
    return {};
  }

  OsError FinalPath(const std::string& path, std::string& final) override {
    std::unique_ptr<char, void (*)(void*)> resolved(realpath(path.c_str(), nullptr), std::free);
    if (!resolved) return LastError();
    final = resolved.get();
    return {};
  }

  OsError Read(Handle handle, std::uint64_t offset, char* data, std::size_t size, std::size_t& got) override {
    for (;;) {
      ssize_t n = ::pread(Fd(handle), data, size, static_cast<off_t>(offset));
      if (n >= 0) {
        got = static_cast<std::size_t>(n);
        return {};
      }
      if (errno != EINTR) return LastError();
    }
  }

  OsError WriteAt(Handle handle, std::uint64_t offset, const char* data, std::size_t size) override {
    while (size > 0) {
      ssize_t n = ::pwrite(Fd(handle), data, size, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return LastError();
      }
      data += n;
      size -= static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  OsError Clone(Handle in, Handle out) override {
    return ioctl(Fd(out), FICLONE, Fd(in)) == 0 ? OsError{} : LastError();
  }

  OsError CopyRange(Handle in, std::uint64_t offset, Handle out, std::uint64_t outOffset, std::uint64_t size,
                    std::uint64_t& copied) override {
    for (;;) {
      loff_t from = static_cast<loff_t>(offset), to = static_cast<loff_t>(outOffset);
      ssize_t n = copy_file_range(Fd(in), &from, Fd(out), &to, static_cast<std::size_t>(size), 0);
      if (n >= 0) {
        copied = static_cast<std::uint64_t>(n);
        return {};
      }
      if (errno != EINTR) return LastError();
    }
  }

  void StartWriteBack(Handle handle, std::uint64_t offset, std::uint64_t size) override {
    sync_file_range(Fd(handle), static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
  }

  OsError Truncate(Handle handle, std::uint64_t size) override {
    return ftruncate(Fd(handle), static_cast<off_t>(size)) == 0 ? OsError{} : LastError();
  }

  OsError Flush(Handle handle) override { return fsync(Fd(handle)) == 0 ? OsError{} : LastError(); }

  OsError Close(Handle handle) override { return ::close(Fd(handle)) == 0 ? OsError{} : LastError(); }

  OsError FlushFolder(const std::string& folder) override {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return LastError();
    OsError error;
    if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) error = LastError();
    ::close(fd);
    return error;
  }

  OsError Rename(const std::string& from, const std::string& to) override {
    return rename(from.c_str(), to.c_str()) == 0 ? OsError{} : LastError();
  }

  OsError Remove(const std::string& path) override { return unlink(path.c_str()) == 0 ? OsError{} : LastError(); }

  OsError MakeFolder(const std::string& path, std::uint32_t like) override {
    return mkdir(path.c_str(), static_cast<mode_t>(like & 01777)) == 0 ? OsError{} : LastError();
  }

  std::string VirtualStorePath(const std::string&) override { return {}; }  // Windows only

  bool RunsAsSuperuser() override { return posix::RunsAsTheSystemsRoot(); }
  TokenState Token() override { return {}; }  // Windows only, as are access lists
  OsError Security(const std::string&, std::string&) override { return {Cause::kNotSupported, "not on Linux"}; }
  OsError HoldFolder(const std::string&, Handle&, std::string&) override { return {Cause::kNotSupported, "not on Linux"}; }

  OsError BecomeUser(std::uint32_t user, std::uint32_t group) override {
    gid_t primary = static_cast<gid_t>(group);
    const std::vector<gid_t> groups = posix::GroupsOf(static_cast<uid_t>(user), primary);
    if (setgroups(groups.size(), groups.data()) != 0) return LastError();
    if (setresgid(primary, primary, primary) != 0) return LastError();
    if (setresuid(static_cast<uid_t>(user), static_cast<uid_t>(user), static_cast<uid_t>(user)) != 0)
      return LastError();
    uid_t real = 0, effective = 0, saved = 0;
    if (getresuid(&real, &effective, &saved) != 0) return LastError();
    if (real != user || effective != user || saved != user) return {Cause::kOther, "the system kept other rights"};
    return {};
  }

  std::string UserName(std::uint32_t user) override { return posix::UserName(static_cast<uid_t>(user)); }
  std::string GroupName(std::uint32_t group) override { return posix::GroupName(static_cast<gid_t>(group)); }

  OsError NameStatus(const std::string& path, NodeStatus& status, std::string& link) override {
    struct stat st;
    status = {};
    link.clear();
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? OsError{} : LastError();
    Describe(st, status);
    if (!S_ISLNK(st.st_mode)) return {};
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      const ssize_t n = readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return LastError();
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    link = target.empty() ? std::string(".") : target;
    return {};
  }

  OsError LockSiteOf(const std::string& path, LockSite& site) override {
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return LastError();
    struct statfs fs;
    struct stat st;
    const bool known = fstatfs(fd, &fs) == 0;
    const bool fuse = known && fs.f_type == kFuseMagic && fstat(fd, &st) == 0 && major(st.st_dev) == 0;
    ::close(fd);
    const posix::Mount mount = fuse ? posix::MountOf(st.st_dev) : posix::Mount{};
    site.remote = (known && IsNetworkFileSystem(fs.f_type)) || posix::FromElsewhere(mount);
    std::unique_ptr<char, decltype(&std::free)> canonical(fuse ? realpath(path.c_str(), nullptr) : nullptr, &std::free);
    site.viewOf = canonical && !site.remote ? posix::PathInSource(mount, canonical.get()) : "";
    return {};
  }

  OsError TryLock(const std::string& path, Handle& handle, bool& bothBuilds) override {
    // Open to write where this user may (nothing is written): a POSIX write
    // lock needs it. Elsewhere to read, with flock alone.
    bool writable = true, readOnlyMedium = false;
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
      writable = false;
      readOnlyMedium = errno == EROFS;
      fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0) return LastError();
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return {Cause::kInUse, "locked"};
      if (err == EBADF || err == ENOLCK || err == EOPNOTSUPP || err == EINVAL) return {Cause::kNotSupported, std::strerror(err)};
      return FromErrno(err);
    }
    // The byte the Windows program locks, as Wine shows its lock: so that
    // the exe under Wine and this program keep each other out.
    struct flock byte {};
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = static_cast<off_t>(kLockOffset);
    byte.l_len = 1;
    // On a read-only medium no run of either build writes anything: there
    // is nothing to keep apart.
    bothBuilds = writable || readOnlyMedium;
    if (writable && fcntl(fd, F_OFD_SETLK, &byte) != 0) {
      const int err = errno;
      if (err == EAGAIN || err == EACCES) {
        ::close(fd);
        return {Cause::kInUse, "locked"};
      }
      bothBuilds = false;  // a kernel without such locks: flock alone
    }
    handle.value = fd;
    return {};
  }
};

}  // namespace

std::shared_ptr<Primitives> NativePrimitives() { return std::make_shared<PosixPrimitives>(); }

}  // namespace kolvex
