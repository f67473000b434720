// The whole-or-nothing copy: a backup is the file as it was opened, whole,
// or no backup at all (docs/design.md, "The temporary file").
#include "fs/temporary_file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace kolvex::fs_detail {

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

// How many names a temporary file tries, where each is taken already (a
// file or a link that another program put at the name it was to have).
constexpr unsigned kNameTries = 64;

FileSystem::TemporaryFile::TemporaryFile(FileSystem& fs, std::string folder, const NodeStatus& like,
                                         std::string shownAs, bool replacing)
    : fs_(fs), file_(*fs.os_, std::move(shownAs)), folder_(std::move(folder)) {
  for (unsigned tries = 1;; ++tries) {
    // A name of its own: several may wait for their commits in one folder.
    // A run without the game's lock says so in the name: a run that holds
    // the lock (on the folder's own path, say, while this run came through
    // a view of it) then knows that this one may be writing it.
    path_ = folder_ + fs.separator_ + std::string(kPartialCopyPrefix) +
            std::string(fs.noOtherRunAtWork_ ? "" : kUnlockedRunsMark) + fs.partialMark_ + "-" +
            std::to_string(++fs.temporaries_) + std::string(kPartialCopySuffix);
    const OsError error = replacing ? fs.os_->CreateReplacement(path_, like, file_.name(), file_.handle)
                                    : fs.os_->CreateTemporary(path_, like, file_.handle);
    if (!error) return;
    // Not this run's: left as it is, and another name tried.
    if (error.cause == Cause::kExists && tries < kNameTries) continue;
    if (error.cause != Cause::kExists) fs.os_->Remove(path_);  // made before the failure
    // The folder's rights, not the file's, are what stop it here.
    if (error.cause == Cause::kAccessDenied)
      throw fs.Denied(folder_, "no permission to create files in this folder, for " + file_.name());
    fs.Fail(error, file_.name());
  }
}

FileSystem::TemporaryFile::~TemporaryFile() {
  if (committed_) return;
  if (file_.handle.valid()) file_.Close();
  fs_.os_->Remove(path_);
}

void FileSystem::TemporaryFile::CommitAs(const std::string& to) {
  Primitives& os = *fs_.os_;
  if (OsError error = os.Flush(file_.handle)) fs_.Fail(error, file_.name());
  if (OsError error = file_.Close()) fs_.Fail(error, file_.name());
  // (A scanner that holds the new copy for a moment is waited out below
  // the layer, held_files.h.)
  if (OsError error = os.Rename(path_, to)) {
    NodeStatus folder;
    if (error.cause == Cause::kNotFound && !os.Status(folder_, folder) && folder.kind == NodeKind::kFolder)
      throw MakeError(kFileNotFound, path_, "the temporary copy vanished before it could be renamed");
    fs_.Fail(error, file_.name());
  }
  committed_ = true;
  if (OsError error = os.FlushFolder(folder_)) fs_.Fail(error, file_.name());
}

void FileSystem::CopyFile(const GamePath& source, const GamePath& destination) {
  const std::string from = Resolve(source);
  const std::string folder = WithoutTrailingSeparator(Resolve(destination));
  OpenFile in(*os_, from);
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
  if (older.kind == NodeKind::kFile && older.size < status.size && IsPrefixOf(to, older.size, in)) {
    FlushFile(to);  // maybe a dead run's, never flushed
    FlushFolderOnce(folder);
    return;
  }

  TemporaryFile copy = TemporaryFile::ForCopy(*this, folder, status, to);
  // A file system that shares blocks between files (btrfs, XFS) makes the
  // copy at once; elsewhere the bytes are copied. A file system that
  // cannot is not asked again in this run.
  if (!cloneFailed_ && os_->Clone(in.handle, copy.handle())) cloneFailed_ = true;
  std::uint64_t copied = 0;
  if (cloneFailed_) {
    copied = copy.Append(in, 0, status.size);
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

std::uint64_t FileSystem::TemporaryFile::Append(const OpenFile& in, std::uint64_t begin, std::uint64_t end) {
  Primitives& os = *fs_.os_;
  constexpr std::uint64_t kChunk = std::uint64_t{8} << 20;
  std::uint64_t done = 0;
  const std::uint64_t size = end - begin;
  while (done < size) {
    const std::uint64_t want = std::min(kChunk, size - done);
    std::uint64_t n = 0;
    if (!fs_.copyRangeFailed_) {
      OsError error = os.CopyRange(in.handle, begin + done, file_.handle, written_, want, n);
      if (error.cause == Cause::kNotSupported) {
        fs_.copyRangeFailed_ = true;  // go on with plain reads from where it stopped
        continue;
      }
      if (error) fs_.Fail(error, file_.name());  // cannot tell the side; a write is by far the likelier
    } else {
      if (!fs_.copyBuffer_) fs_.copyBuffer_.reset(new char[kChunk]);
      size_t got = 0;
      if (OsError error = os.Read(in.handle, begin + done, fs_.copyBuffer_.get(), static_cast<size_t>(want), got))
        fs_.Fail(error, in.name());
      if (got > 0) {
        if (OsError error = os.WriteAt(file_.handle, written_, fs_.copyBuffer_.get(), got)) fs_.Fail(error, file_.name());
      }
      n = got;
    }
    if (n == 0) break;  // the file shrank meanwhile
    done += n;
    written_ += n;
    // The flush after the copy writes the last chunk anyway.
    if (done < size) os.StartWriteBack(file_.handle, written_ - n, n);
  }
  return done;
}

// True when the first `size` bytes of `in` are the whole of the file at
// `path`.
bool FileSystem::IsPrefixOf(const std::string& path, std::uint64_t size, const OpenFile& in) {
  OpenFile older(*os_, path);
  NodeStatus status;
  if (OsError error = os_->Open(path, OpenFor::kReading, older.handle, status)) Fail(error, path);
  Bytes a(*this, older), b(*this, in);
  char extra = 0;
  return SameBytes(a, 0, b, 0, size) && a.Read(size, &extra, 1) == 0;
}

size_t FileSystem::Bytes::Read(std::uint64_t offset, char* data, size_t size) {
  size_t got = 0;
  if (OsError error = fs_.ReadFully(file_.handle, offset, data, size, got)) fs_.Fail(error, file_.name());
  return got;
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
