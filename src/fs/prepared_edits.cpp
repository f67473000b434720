// The three edits a run makes to a game file (append, cut-back, rewrite),
// each opened before the first change and checked at its commit
// (docs/design.md, "The check at commit").
#include <algorithm>
#include <cstring>
#include <vector>

#include "fs/temporary_file.h"

namespace kolvex {

namespace {
// Adds the bytes of `file` from `begin` up to `end`, as far as it has them.
void AddBytes(ByteDigest& digest, std::uint64_t begin, std::uint64_t end, ByteSource& file) {
  std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  while (begin < end) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(kReadChunk, end - begin));
    const size_t got = file.Read(begin, buffer.get(), want);
    digest.Add(std::string_view(buffer.get(), got));
    if (got < want) return;
    begin += got;
  }
}
}  // namespace

bool SameBytes(ByteSource& a, std::uint64_t atA, ByteSource& b, std::uint64_t atB, std::uint64_t size) {
  std::unique_ptr<char[]> x(new char[kReadChunk]), y(new char[kReadChunk]);
  for (std::uint64_t done = 0; done < size;) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(kReadChunk, size - done));
    if (a.Read(atA + done, x.get(), want) != want || b.Read(atB + done, y.get(), want) != want ||
        std::memcmp(x.get(), y.get(), want) != 0)
      return false;
    done += want;
  }
  return true;
}

void AddTaken(ByteDigest& digest, const ByteRange& range, ByteSource& file) {
  digest.Add(range.begin);
  digest.Add(range.end);
  AddBytes(digest, range.begin, range.end, file);
}

std::uint64_t TakenByCutBack(std::uint64_t length, std::uint64_t size, ByteSource& file) {
  ByteDigest digest;
  digest.Add(length);
  AddBytes(digest, length, size, file);
  return digest.value();
}

std::uint64_t WalkKeptRanges(ByteSource& file, DropFinder& drops,
                             const std::function<void(std::uint64_t, std::uint64_t)>& keep,
                             const std::function<void(const ByteRange&)>& dropped) {
  std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  std::vector<ByteRange> found;
  std::uint64_t offset = 0, keptFrom = 0;
  auto walk = [&] {
    for (const ByteRange& range : found) {
      if (range.begin > keptFrom) keep(keptFrom, range.begin);
      if (dropped) dropped(range);
      keptFrom = std::max(keptFrom, range.end);
    }
    found.clear();
  };
  drops.Start();
  for (;;) {
    const size_t got = file.Read(offset, buffer.get(), kReadChunk);
    if (got == 0) break;
    drops.Feed(std::string_view(buffer.get(), got), found);
    offset += got;
    walk();
  }
  drops.Finish(found);
  walk();
  if (offset > keptFrom) keep(keptFrom, offset);
  return offset;
}

}  // namespace kolvex

namespace kolvex::fs_detail {

// Change times that a system keeps differ; one that it does not keep (0)
// tells nothing.
bool SameChangeTime(std::int64_t a, std::int64_t b) { return a == 0 || b == 0 || a == b; }

// What every prepared edit holds: the file, open for writing, and what it
// was when it was opened.
class FileSystem::Edit : public ByteSource {
 public:
  Edit(FileSystem& fs, std::string path) : fs_(fs), file(*fs.os_, std::move(path)) {}
  virtual ~Edit() = default;
  OpenFile& File() { return file; }
  NodeStatus status;

 protected:
  // Before the change: the name still stands for the file that was
  // opened, at the size and the change time it had.
  void CheckUnchanged() {
    NodeStatus now;
    if (OsError error = fs_.os_->Status(file.name(), now)) fs_.Fail(error, file.name());
    if (!(now.id == status.id) || now.size != status.size || !SameChangeTime(now.changed, status.changed))
      ChangedMeanwhile();
  }
  // Runs a commit's steps. An error from them no longer says that nothing
  // was changed: the change may have begun.
  template <typename Steps>
  static void Committing(Steps&& steps) {
    try {
      steps();
    } catch (FileSystemError& error) {
      error.ChangesMayHaveBegun();
      throw;
    }
  }
  [[noreturn]] void ChangedMeanwhile() const { throw MakeError(kPathFileAccessError, file.name(), kChangedMeanwhile); }
  // Reads the open file, fewer bytes than asked only at its end.
  size_t Read(std::uint64_t offset, char* data, size_t size) override {
    return Bytes(fs_, file).Read(offset, data, size);
  }
  FileSystem& fs_;
  OpenFile file;
  friend class FileSystem;
};

// Opens an edit's file, which must be the one the run read.
void FileSystem::PrepareOpen(Edit& edit, OpenFor how, const FileStamp& read) {
  if (OsError error = os_->Open(edit.file.name(), how, edit.file.handle, edit.status)) {
    // Gone since the run read it: taken away by another program.
    if (error.cause == Cause::kNotFound) throw MakeError(kPathFileAccessError, edit.file.name(), kChangedMeanwhile);
    Fail(error, edit.file.name());
  }
  RequireRegular(edit.status, edit.file.name());
  if (!(read.id == edit.status.id) || read.size != edit.status.size || !SameChangeTime(read.changed, edit.status.changed))
    throw MakeError(kPathFileAccessError, edit.file.name(), kChangedMeanwhile);
}

class FileSystem::Stream final : public TextStream, public Edit {
 public:
  // `lastByte`: the file's last byte as the run read it, which the joint
  // before the block rests on; -1: an empty file.
  Stream(FileSystem& fs, std::string path, int lastByte) : Edit(fs, std::move(path)), lastByte_(lastByte) {}
  void writeline(std::string_view text) override {
    queued_ += text;
    queued_ += "\r\n";
  }
  void Write(std::string_view text) override { queued_ += text; }
  void Close() override {
    if (file.handle.valid()) Committing([this] { Append(); });
  }

 private:
  void Append() {
    Primitives& os = *fs_.os_;
    CheckUnchanged();
    if (status.size > 0) {  // (a stamp that read no last byte meets none)
      char last = 0;
      if (Read(status.size - 1, &last, 1) != 1 || static_cast<unsigned char>(last) != lastByte_) ChangedMeanwhile();
    }
    // At the end checked, not wherever the end is now: another run that
    // checked the same end writes the same bytes over these, not after.
    OsError error = os.WriteAt(file.handle, status.size, queued_.data(), queued_.size());
    if (!error) error = os.Flush(file.handle);
    if (error) {
      // Leave the file exactly as it was found: cut back what this run
      // wrote, where it can only be this run's.
      if (MayCutBack() && !os.Truncate(file.handle, status.size)) os.Flush(file.handle);
      file.Close();
      fs_.Fail(error, file.name());
    }
    if (OsError closed = file.Close()) fs_.Fail(closed, file.name());
  }
  // Without the game's lock another run may have written after this run's
  // bytes, or the very same bytes at the same end, and told its player so:
  // cut back only while the file ends where these bytes end and they are
  // not whole (docs/design.md, "The lock, and runs without one").
  bool MayCutBack() {
    if (fs_.noOtherRunAtWork_) return true;
    Primitives& os = *fs_.os_;
    const std::uint64_t end = status.size + queued_.size();
    char beyond = 0;
    size_t got = 0;
    if (os.Read(file.handle, end, &beyond, 1, got) || got != 0) return false;
    std::string there(queued_.size(), '\0');
    if (fs_.ReadFully(file.handle, status.size, there.data(), there.size(), got)) return false;
    return !(got == there.size() && there == queued_);
  }
  std::string queued_;
  int lastByte_;
};

class FileSystem::CutBack final : public PreparedEdit, public Edit {
 public:
  CutBack(FileSystem& fs, std::string path, std::uint64_t length, std::uint64_t taken)
      : Edit(fs, std::move(path)), length_(length), taken_(taken) {}
  void Commit() override {
    Committing([this] {
      Primitives& os = *fs_.os_;
      CheckUnchanged();
      // What it takes out is still what it planned to take.
      if (TakenByCutBack(length_, status.size, *this) != taken_) ChangedMeanwhile();
      if (OsError error = os.Truncate(file.handle, length_)) fs_.Fail(error, file.name());
      if (OsError error = os.Flush(file.handle)) fs_.Fail(error, file.name());
      if (OsError error = file.Close()) fs_.Fail(error, file.name());
    });
  }

 private:
  std::uint64_t length_, taken_;
};

class FileSystem::Rewrite final : public PreparedEdit, public Edit {
 public:
  Rewrite(FileSystem& fs, std::string path, std::unique_ptr<DropFinder> drops, std::uint64_t taken)
      : Edit(fs, std::move(path)), drops_(std::move(drops)), taken_(taken) {}
  // Made with the edit, before any change: a folder that cannot take it,
  // or an owner it cannot keep, stops the run while nothing has changed.
  void MakeTemporary() {
    next_ = TemporaryFile::Replacing(fs_, file.name(), status);
  }
  // Reads the open file once more, from its start, and copies every byte
  // that the finder leaves into the new file: the kept ranges are copied
  // from the file itself (inside the system where it can), so that only a
  // chunk and the finder's few lines are ever held.
  void Commit() override {
    Committing([this] {
      CheckUnchanged();
      // What it leaves out is what it planned to take: the same ranges, the
      // same bytes.
      ByteDigest taken;
      const std::uint64_t size = WalkKeptRanges(
          *this, *drops_, [this](std::uint64_t begin, std::uint64_t end) { CopyKept(begin, end); },
          [&](const ByteRange& range) { AddTaken(taken, range, *this); });
      // The file was checked at its size before the reading began.
      if (size != status.size || taken.value() != taken_) ChangedMeanwhile();
      if (OsError error = file.Close()) fs_.Fail(error, file.name());  // Windows renames over no open file
      next_->CommitAs(file.name());
    });
  }

 private:
  void CopyKept(std::uint64_t begin, std::uint64_t end) {
    if (next_->Append(file, begin, end) != end - begin)
      throw MakeError(kPathFileAccessError, file.name(), kChangedMeanwhile);
  }
  std::unique_ptr<DropFinder> drops_;
  std::uint64_t taken_;
  std::unique_ptr<TemporaryFile> next_;
};

std::unique_ptr<TextStream> FileSystem::OpenTextFile(const GamePath& path, const FileStamp& scanned) {
  auto stream = std::make_unique<Stream>(*this, Resolve(path), scanned.lastByte);
  PrepareOpen(*stream, OpenFor::kAppending, scanned);
  return stream;
}

std::unique_ptr<PreparedEdit> FileSystem::PrepareCutBack(const GamePath& path, std::uint64_t length,
                                                         const FileStamp& read, std::uint64_t taken) {
  auto edit = std::make_unique<CutBack>(*this, Resolve(path), length, taken);
  PrepareOpen(*edit, OpenFor::kAppending, read);
  return edit;
}

std::unique_ptr<PreparedEdit> FileSystem::PrepareRewrite(const GamePath& path, std::unique_ptr<DropFinder> drops,
                                                         const FileStamp& read, std::uint64_t taken,
                                                         const std::string& sameFileAs) {
  const std::string native = Resolve(path);
  // A rewrite renames a new file over the old one, which would split a hard
  // link: refused as the file was read, and as it is once open.
  auto refuseASplit = [&](std::uint32_t links) {
    if (links <= 1) return;
    throw MakeUnchangedError(kPathFileAccessError, native,
                             "it is one file with " + (sameFileAs.empty() ? std::string("another name") : sameFileAs) +
                                 " (a hard link), which taking the mod's lines out of it would split");
  };
  refuseASplit(read.links);
  // A symbolic link stays a link: the file it points to is replaced, in
  // its own folder under its own name.
  NodeStatus status;
  if (OsError error = os_->Status(native, status)) Fail(error, native);
  auto edit = std::make_unique<Rewrite>(*this, FinalPathOf(native, status.id), std::move(drops), taken);
  PrepareOpen(*edit, OpenFor::kReplacing, read);
  refuseASplit(edit->status.links);
  edit->MakeTemporary();
  return edit;
}

}  // namespace kolvex::fs_detail
