// POSIX back end of the file-system object (Linux).
//
// Supports:
//   - relative parts written with backslashes, mapped to '/', each part
//     matched to an existing entry that differs only in ASCII letter case when
//     there is no exact match (game files copied from Windows keep odd case);
//   - any bytes in the game folder's own path (it is used as reported);
//   - whole-or-nothing copies: a temporary file, fsync, rename, fsync of the
//     folder; a reflink where the file system shares blocks, else
//     copy_file_range where the kernel has it, else read/write;
//   - appends written in one go at Close, fsync'ed, cut back on failure;
//   - folders, pipes and devices where a file should be are refused without
//     blocking (everything is opened O_NONBLOCK and checked with fstat).
// Not supported: modes other than appending in OpenTextFile.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "fs/file_system.h"

namespace kolvex {
namespace {

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The entry of `dir` named `name`, or else the first (in byte order) whose
// name differs from it only in ASCII case, or else `name` itself.
std::string MatchEntry(const std::string& dir, std::string_view name) {
  std::string exact = dir + "/" + std::string(name);
  struct stat st;
  if (lstat(exact.c_str(), &st) == 0) return std::string(name);
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.empty() ? "/" : dir.c_str()), closedir);
  if (!d) return std::string(name);
  std::string best;
  while (const dirent* e = readdir(d.get())) {
    std::string_view entry = e->d_name;
    if (EqualsIgnoringAsciiCase(entry, name) && (best.empty() || entry < best)) best = entry;
  }
  return best.empty() ? std::string(name) : best;
}

// `path` with each part matched to the entry on disk that differs from it
// only in letter case, where there is no exact one.
std::string MatchedPath(const GamePath& path) {
  std::string out = path.folder;
  std::string_view rest = path.relative;
  while (!rest.empty()) {
    if (rest.front() == '\\') {
      rest.remove_prefix(1);
      continue;
    }
    size_t end = rest.find('\\');
    std::string_view part = rest.substr(0, end);
    out += "/";
    out += MatchEntry(out.substr(0, out.size() - 1), part);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  if (!path.relative.empty() && path.relative.back() == '\\') out += "/";
  return out;
}

// Full native path of `path`; a trailing backslash stays a trailing '/'.
// `found`, if given, receives the status of what the path names (following
// links), or a mode of 0 when nothing is there.
std::string NativePath(const GamePath& path, struct stat* found = nullptr) {
  // Most often every part is spelt as on disk: one look settles it.
  std::string exact = path.folder + std::string(path.relative);
  std::replace(exact.begin() + static_cast<std::ptrdiff_t>(path.folder.size()), exact.end(), '\\', '/');
  struct stat st;
  if (stat(exact.c_str(), &st) == 0) {
    if (found) *found = st;
    return exact;
  }
  std::string matched = MatchedPath(path);
  if (found && stat(matched.c_str(), found) != 0) found->st_mode = 0;
  return matched;
}

// The parent folder matched as above, the last part kept as it is spelt.
std::string NativePathToCreate(const GamePath& path) {
  std::string_view relative = path.relative;
  while (!relative.empty() && relative.back() == '\\') relative.remove_suffix(1);
  size_t cut = relative.find_last_of('\\');
  std::string_view name = cut == std::string_view::npos ? relative : relative.substr(cut + 1);
  std::string_view parent = cut == std::string_view::npos ? std::string_view{} : relative.substr(0, cut);
  return NativePath({path.folder, parent}) + "/" + std::string(name);
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

[[noreturn]] void ThrowErrno(int err, const std::string& path) {
  int number;
  switch (err) {
    case ENOENT: number = IsFolder(ParentOf(path)) ? kFileNotFound : kPathNotFound; break;
    case ENOTDIR: number = kPathNotFound; break;
    case EACCES:
    case EPERM:
    case EROFS: number = kPermissionDenied; break;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: number = kDiskFull; break;
    case EEXIST: number = kFileAlreadyExists; break;
    case EIO: number = kDeviceIoError; break;
    default: number = kPathFileAccessError; break;
  }
  throw MakeError(number, path, std::strerror(err));
}

[[noreturn]] void ThrowNotRegular(const struct stat& st, const std::string& path) {
  const char* what = S_ISDIR(st.st_mode)    ? "a folder stands where a file should be"
                     : S_ISFIFO(st.st_mode) ? "a pipe stands where a file should be"
                     : S_ISSOCK(st.st_mode) ? "a socket stands where a file should be"
                                            : "a device stands where a file should be";
  throw MakeError(kPathFileAccessError, path, what);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes and reports the close's own error (0 when fine).
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Opens `path` without blocking on a pipe or device, and insists on a
// regular file; `st` receives its status.
Fd OpenRegular(const std::string& path, int flags, struct stat& st) {
  Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
  if (fd.get() < 0) {
    int err = errno;
    if (err == ENXIO) throw MakeError(kPathFileAccessError, path, "a pipe or device stands where a file should be");
    if (err == EISDIR) throw MakeError(kPathFileAccessError, path, "a folder stands where a file should be");
    ThrowErrno(err, path);
  }
  if (fstat(fd.get(), &st) != 0) ThrowErrno(errno, path);
  if (!S_ISREG(st.st_mode)) ThrowNotRegular(st, path);
  return fd;
}

void AdviseSequential(int fd, const struct stat& st) {
  if (st.st_size >= (off_t{1} << 20)) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

// 0 when all of `size` bytes went out, else the errno of the failing write.
int WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// fsync that tolerates file systems which cannot sync a folder.
int SyncFolder(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) return errno;
  return 0;
}

// Copies `in` to `out`: the `size` bytes it had when opened, and whatever
// it has grown by since. Returns 0 or the errno, and which side failed.
int CopyContents(int in, int out, off_t size, bool& readFailed) {
  readFailed = false;
  bool inKernel = true;
  off_t copied = 0;
  while (inKernel) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n == 0) return 0;
    if (n > 0) {
      copied += n;
      if (copied == size) return 0;  // spares asking once more for nothing
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
      inKernel = false;  // go on with plain reads from where it stopped
    } else {
      return errno;  // cannot tell the side; a write is by far the likelier
    }
  }
  constexpr size_t kChunk = size_t{1} << 20;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (;;) {
    ssize_t n = ::read(in, buffer.get(), kChunk);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      readFailed = true;
      return errno;
    }
    if (int err = WriteAll(out, buffer.get(), static_cast<size_t>(n))) return err;
  }
}

class PosixTextStream final : public TextStream {
 public:
  PosixTextStream(Fd fd, off_t length, std::string path)
      : fd_(std::move(fd)), length_(length), path_(std::move(path)) {}

  void writeline(std::string_view text) override {
    queued_ += text;
    queued_ += "\r\n";
  }

  void Close() override {
    if (fd_.get() < 0) return;
    int err = WriteAll(fd_.get(), queued_.data(), queued_.size());
    if (err == 0 && fsync(fd_.get()) != 0) err = errno;
    if (err != 0) {
      // Leave the file exactly as it was found.
      if (ftruncate(fd_.get(), length_) == 0) fsync(fd_.get());
      fd_.reset();
      ThrowErrno(err, path_);
    }
    if (int closeErr = fd_.Close()) ThrowErrno(closeErr, path_);
  }

 private:
  Fd fd_;
  off_t length_;
  std::string path_;
  std::string queued_;
};

class PosixFileSystem final : public FileSystemObject {
 public:
  bool FileExists(const GamePath& path) override {
    struct stat st;
    NativePath(path, &st);
    return st.st_mode != 0 && !S_ISDIR(st.st_mode);
  }

  bool FolderExists(const GamePath& path) override {
    struct stat st;
    NativePath(path, &st);
    return S_ISDIR(st.st_mode);
  }

  void CreateFolder(const GamePath& path) override {
    std::string native = NativePathToCreate(path);
    if (mkdir(native.c_str(), 0777) != 0) {
      int err = errno;
      if (err == EEXIST) throw MakeError(kFileAlreadyExists, native, "a file of that name is in the way");
      ThrowErrno(err, native);
    }
    if (int err = SyncFolder(ParentOf(native))) ThrowErrno(err, native);
  }

  void CopyFile(const GamePath& source, const GamePath& destination) override {
    std::string from = NativePath(source);
    std::string folder = NativePath(destination);
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    std::string to = folder + from.substr(from.find_last_of('/'));
    std::string partial = folder + "/" + std::string(kPartialCopyName);

    struct stat st;
    Fd in = OpenRegular(from, O_RDONLY, st);
    AdviseSequential(in.get(), st);
    Fd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600));
    if (out.get() < 0) ThrowErrno(errno, to);
    auto fail = [&](int err, const std::string& where) {
      out.reset();
      unlink(partial.c_str());
      ThrowErrno(err, where);
    };
    bool readFailed = false;
    // A file system that shares blocks between files (btrfs, XFS) makes the
    // copy at once; elsewhere the kernel copies the bytes.
    if (ioctl(out.get(), FICLONE, in.get()) != 0) {
      if (int err = CopyContents(in.get(), out.get(), st.st_size, readFailed)) fail(err, readFailed ? from : to);
    }
    if (fchmod(out.get(), st.st_mode & 07777) != 0) fail(errno, to);
    if (fsync(out.get()) != 0) fail(errno, to);
    if (int err = out.Close()) fail(err, to);
    if (rename(partial.c_str(), to.c_str()) != 0) fail(errno, to);
    if (int err = SyncFolder(folder)) ThrowErrno(err, to);
  }

  std::unique_ptr<TextStream> OpenTextFile(const GamePath& path, IoMode mode, bool create) override {
    if (mode != IoMode::kForAppending) throw std::logic_error("OpenTextFile: only appending is supported");
    std::string native = NativePath(path);
    struct stat st;
    Fd fd = OpenRegular(native, O_WRONLY | O_APPEND | (create ? O_CREAT : 0), st);
    return std::make_unique<PosixTextStream>(std::move(fd), st.st_size, native);
  }

  TextFileFacts ScanTextFile(const GamePath& path, std::string_view line) override {
    std::string native = NativePath(path);
    struct stat st;
    Fd fd = OpenRegular(native, O_RDONLY, st);
    AdviseSequential(fd.get(), st);
    LineScanner scanner(line, static_cast<size_t>(st.st_size));
    for (;;) {
      ssize_t n = ::read(fd.get(), scanner.space(), scanner.room());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        ThrowErrno(errno, native);
      }
      scanner.Commit(static_cast<size_t>(n));
    }
    return scanner.Finish();
  }

  void DiscardPartialCopy(const GamePath& folder) override {
    std::string native = NativePath(folder);
    if (!native.empty() && native.back() == '/') native.pop_back();
    std::string partial = native + "/" + std::string(kPartialCopyName);
    if (unlink(partial.c_str()) != 0 && errno != ENOENT) ThrowErrno(errno, partial);
  }
};

}  // namespace

std::unique_ptr<FileSystemObject> CreateNativeFileSystem() { return std::make_unique<PosixFileSystem>(); }

std::string ProgramFolder() {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) throw MakeError(kPathNotFound, "/proc/self/exe", std::strerror(errno));
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return buffer.substr(0, buffer.find_last_of('/'));
}

}  // namespace kolvex
