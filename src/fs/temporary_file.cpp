// The whole-or-nothing copy: a backup is the file as it was opened, whole,
// or no backup at all (docs/design.md, "The temporary file").
#include "fs/temporary_file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace kolvex::fs_detail {

// How long a rename over a file that another program holds for a moment
// (an antivirus or indexer looking at a file just written) is retried.
constexpr auto kInUseRetry = std::chrono::milliseconds(2000);
constexpr auto kInUseStep = std::chrono::milliseconds(50);

namespace {
// `number` in lower-case hexadecimal digits, as few as it needs.
std::string Hex(unsigned long long number) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[number & 15]);
    number >>= 4;
  } while (number != 0);
  return digits;
}
}  // namespace

std::string TemporaryPrefixOfRun(const void* object) {
  const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  const auto where = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(object));
  return " " + Hex(now) + Hex(where & 0xFFFFFFFFull);
}

FileSystem::TemporaryFile::TemporaryFile(FileSystem& fs, std::string folder, const NodeStatus& like,
                                         std::string shownAs, bool sameOwner)
    : fs_(fs), file_(*fs.os_), folder_(std::move(folder)), shownAs_(std::move(shownAs)) {
  // A name of its own: several may wait for their commits in one folder.
  // A run without the game's lock says so in the name: a run that holds
  // the lock (on the folder's own path, say, while this run came through a
  // view of it) then knows that this one may be writing it.
  path_ = folder_ + fs.separator_ + std::string(kPartialCopyPrefix) +
          std::string(fs.locked_ ? "" : kUnlockedRunsMark) + fs.partialMark_ + "-" +
          std::to_string(++fs.temporaries_) + std::string(kPartialCopySuffix);
  if (OsError error = fs.os_->CreateTemporary(path_, like, sameOwner ? &shownAs_ : nullptr, file_.handle)) {
    fs.os_->Remove(path_);  // in case it was made before the failure
    // The folder's rights, not the file's, are what stop it here.
    if (error.cause == Cause::kAccessDenied)
      throw fs.Denied(folder_, "no permission to create files in this folder, for " + shownAs_);
    fs.Fail(error, shownAs_);
  }
}

FileSystem::TemporaryFile::~TemporaryFile() {
  if (committed_) return;
  if (file_.handle.valid()) file_.Close();
  fs_.os_->Remove(path_);
}

void FileSystem::TemporaryFile::Write(const char* data, size_t size) {
  if (OsError error = fs_.os_->Write(file_.handle, data, size)) fs_.Fail(error, shownAs_);
  written_ += size;
}

void FileSystem::TemporaryFile::CommitAs(const std::string& to) {
  Primitives& os = *fs_.os_;
  if (OsError error = os.Flush(file_.handle)) fs_.Fail(error, shownAs_);
  if (OsError error = file_.Close()) fs_.Fail(error, shownAs_);
  const auto until = std::chrono::steady_clock::now() + kInUseRetry;
  for (;;) {
    OsError error = os.Rename(path_, to);
    if (!error) break;
    if (error.cause == Cause::kInUse && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kInUseStep);
      continue;
    }
    NodeStatus folder;
    if (error.cause == Cause::kNotFound && !os.Status(folder_, folder) && folder.kind == NodeKind::kFolder)
      throw MakeError(kFileNotFound, path_, "the temporary copy vanished before it could be renamed");
    fs_.Fail(error, shownAs_);
  }
  committed_ = true;
  if (OsError error = os.FlushFolder(folder_)) fs_.Fail(error, shownAs_);
}

void FileSystem::CopyFile(const GamePath& source, const GamePath& destination) {
  const std::string from = Resolve(source);
  const std::string folder = WithoutTrailingSeparator(Resolve(destination));
  OpenFile in(*os_);
  NodeStatus status;
  if (OsError error = os_->Open(from, OpenFor::kReading, in.handle, status)) Fail(error, from);
  RequireRegular(status, from);
  const std::string to = folder + separator_ + NameOnDisk(from);
  NodeStatus older;
  if (OsError error = os_->Status(to, older)) Fail(error, to);
  if (older.kind == NodeKind::kFile && OneFile(to, older, from, status))
    throw MakeError(kPathFileAccessError, from,
                    "it is the same file as its backup " + to + " (a link); put the game's own file back in its place");
  // The target has only grown since this copy was made: the copy is the
  // older, unaltered one. Keep it.
  if (older.kind == NodeKind::kFile && older.size < status.size && IsPrefixOf(to, older.size, in.handle, from)) {
    FlushFile(to);  // maybe a dead run's, never flushed
    FlushFolderOnce(folder);
    return;
  }

  TemporaryFile copy(*this, folder, status, to, /*sameOwner=*/false);
  // A file system that shares blocks between files (btrfs, XFS) makes the
  // copy at once; elsewhere the bytes are copied. A file system that
  // cannot is not asked again in this run.
  if (!cloneFailed_ && os_->Clone(in.handle, copy.handle())) cloneFailed_ = true;
  std::uint64_t copied = 0;
  if (cloneFailed_) {
    copied = CopyContents(in.handle, 0, status.size, copy, from);
  } else {
    NodeStatus cloned;
    if (OsError error = os_->Status(copy.path(), cloned)) Fail(error, to);
    copied = cloned.size;
  }
  // A copy is the file as it was opened, whole: one that shrank or grew
  // meanwhile makes no backup, and an older backup stays.
  if (copied != status.size) throw MakeError(kPathFileAccessError, from, kChangedMeanwhile);
  if (OsError error = in.Close()) Fail(error, from);
  copy.CommitAs(to);
}

// Copies the bytes of `in` from `begin` up to `end` to the end of `out`,
// inside the system where it can, and has the system write each chunk to
// the disk as soon as it is copied, so that the final flush finds little
// left to do. Returns how many bytes it copied: fewer when the file
// shrank meanwhile.
std::uint64_t FileSystem::CopyContents(Handle in, std::uint64_t begin, std::uint64_t end, TemporaryFile& out,
                                       const std::string& from) {
  constexpr std::uint64_t kChunk = std::uint64_t{8} << 20;
  std::uint64_t done = 0;
  const std::uint64_t size = end - begin;
  while (done < size) {
    const std::uint64_t want = std::min(kChunk, size - done);
    const std::uint64_t at = out.written();
    std::uint64_t n = 0;
    if (!copyRangeFailed_) {
      OsError error = os_->CopyRange(in, begin + done, out.handle(), want, n);
      if (error.cause == Cause::kNotSupported) {
        copyRangeFailed_ = true;  // go on with plain reads from where it stopped
        continue;
      }
      if (error) Fail(error, out.shownAs());  // cannot tell the side; a write is by far the likelier
      out.Wrote(n);
    } else {
      if (!copyBuffer_) copyBuffer_.reset(new char[kChunk]);
      size_t got = 0;
      if (OsError error = os_->Read(in, begin + done, copyBuffer_.get(), static_cast<size_t>(want), got))
        Fail(error, from);
      if (got > 0) out.Write(copyBuffer_.get(), got);
      n = got;
    }
    if (n == 0) break;  // the file shrank meanwhile
    done += n;
    // The flush after the copy writes the last chunk anyway.
    if (done < size) os_->StartWriteBack(out.handle(), at, n);
  }
  return done;
}

// True when the first `size` bytes of `in` are the whole of the file at
// `path`. Compares a chunk at a time, reading both from their starts.
bool FileSystem::IsPrefixOf(const std::string& path, std::uint64_t size, Handle in, const std::string& from) {
  OpenFile older(*os_);
  NodeStatus status;
  if (OsError error = os_->Open(path, OpenFor::kReading, older.handle, status)) Fail(error, path);
  constexpr size_t kChunk = size_t{1} << 16;
  std::unique_ptr<char[]> a(new char[kChunk]), b(new char[kChunk]);
  std::uint64_t done = 0;
  while (done < size) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(kChunk, size - done));
    size_t gotA = 0, gotB = 0;
    if (OsError error = ReadFully(older.handle, done, a.get(), want, gotA)) Fail(error, path);
    if (OsError error = ReadFully(in, done, b.get(), want, gotB)) Fail(error, from);
    if (gotA != want || gotB != want || std::memcmp(a.get(), b.get(), want) != 0) return false;
    done += want;
  }
  size_t extra = 0;
  if (OsError error = os_->Read(older.handle, size, a.get(), 1, extra)) Fail(error, path);
  return extra == 0;
}

OsError FileSystem::ReadFully(Handle handle, std::uint64_t offset, char* data, size_t size, size_t& got) {
  got = 0;
  while (got < size) {
    size_t n = 0;
    if (OsError error = os_->Read(handle, offset + got, data + got, size - got, n)) return error;
    if (n == 0) break;
    got += n;
  }
  return {};
}

}  // namespace kolvex::fs_detail
