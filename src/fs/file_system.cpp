// The file-system object, written once over the platform's primitives: the
// letter-case lookup, the temporary file (the whole-or-nothing copy and
// rewrite), the prepared edits (the append that is cut back on failure, the
// cut-back, the replacement) with their check at commit, the scan, the lock,
// and the error texts. Plus the line scanner.
#include "fs/file_system.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <thread>
#include <vector>

#include "fs/line_scanner.h"
#include "fs/primitives.h"
#include "fs/run_rights.h"

namespace kolvex {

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

bool IsPartialCopyName(std::string_view name) {
  return name.size() >= kPartialCopyPrefix.size() + kPartialCopySuffix.size() &&
         name.substr(0, kPartialCopyPrefix.size()) == kPartialCopyPrefix &&
         name.substr(name.size() - kPartialCopySuffix.size()) == kPartialCopySuffix;
}

std::string LexicallyNormal(const std::string& path, char separator) {
  const size_t root = path.find_first_not_of(separator);  // a leading \\ (a share) or / stays
  std::vector<std::string> parts;
  size_t at = root == std::string::npos ? path.size() : root;
  while (at < path.size()) {
    size_t end = path.find(separator, at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (root == 0) {
        parts.push_back(part);  // a relative path may climb
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out = path.substr(0, root == std::string::npos ? path.size() : root);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string_view ErrorText(int number) {
  switch (number) {
    case kOutOfMemory: return "Out of memory";
    case kFileNotFound: return "File not found";
    case kDeviceIoError: return "Device I/O error";
    case kFileAlreadyExists: return "File already exists";
    case kDiskFull: return "Disk full";
    case kPermissionDenied: return "Permission denied";
    case kPathFileAccessError: return "Path/File access error";
    case kPathNotFound: return "Path not found";
    default: return "File system error";
  }
}

FileSystemError MakeError(int number, std::string_view path, std::string_view detail) {
  // The system's words add nothing when they only say the classic text again.
  std::string_view classic = ErrorText(number);
  std::string_view words = detail;
  while (!words.empty() && (words.back() == '.' || words.back() == ' ')) words.remove_suffix(1);
  if (EqualsIgnoringAsciiCase(words, classic)) detail = {};
  std::string text(ErrorText(number));
  text += ": ";
  text += path;
  if (!detail.empty()) {
    text += " (";
    text += detail;
    text += ")";
  }
  return FileSystemError(number, std::move(text));
}

LineScanner::LineScanner(std::string_view line, std::uint64_t sizeHint)
    : line_(line),
      searcher_(line_),
      // A hit whose line end is not read yet starts at most line+1 bytes
      // before the end of the buffer; keep one byte more to see what ends
      // the line before it.
      carryLimit_(line.size() + 3),
      // One read more than the size finds the end of the file.
      chunk_(sizeHint < kChunk ? static_cast<size_t>(sizeHint) + 1 : kChunk),
      buffer_(new char[carryLimit_ + chunk_]) {
  if (line.empty()) throw std::logic_error("LineScanner: the line to look for is empty");
}

namespace {
bool IsTrailingBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
// Each byte in lower case (ASCII letters only), as a table: no branch.
constexpr std::array<unsigned char, 256> kFolded = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return table;
}();
unsigned char Fold(char c) { return kFolded[static_cast<unsigned char>(c)]; }
}  // namespace

FoldedSearcher::FoldedSearcher(std::string_view pattern) {
  for (char c : pattern) pattern_ += static_cast<char>(Fold(c));
  for (size_t& skip : skip_) skip = pattern_.size();
  // The skip of a letter stands under both its cases, so that the text is
  // folded only where a hit is checked.
  for (size_t k = 0; k + 1 < pattern_.size(); ++k) {
    for (int c = 0; c < 256; ++c)
      if (kFolded[c] == static_cast<unsigned char>(pattern_[k])) skip_[c] = pattern_.size() - 1 - k;
  }
}

const char* FoldedSearcher::Find(const char* begin, const char* end) const {
  const size_t m = pattern_.size();
  if (m == 0 || static_cast<size_t>(end - begin) < m) return end;
  const auto* pattern = reinterpret_cast<const unsigned char*>(pattern_.data());
  for (const auto* at = reinterpret_cast<const unsigned char*>(begin), *stop = reinterpret_cast<const unsigned char*>(end) - m;
       at <= stop;) {
    const unsigned char last = at[m - 1];
    if (kFolded[last] == pattern[m - 1]) {
      size_t k = m - 1;
      while (k > 0 && kFolded[at[k - 1]] == pattern[k - 1]) --k;
      if (k == 0) return reinterpret_cast<const char*>(at);
    }
    at += skip_[last];
  }
  return end;
}

void LineScanner::Search(size_t end, bool atEof) {
  const std::string_view text(buffer_.get(), end);
  auto from = text.begin();
  for (;;) {
    const char* found = searcher_.Find(text.data() + (from - text.begin()), text.data() + text.size());
    if (found == text.data() + text.size()) return;
    const auto hit = text.begin() + (found - text.data());
    const auto hitEnd = hit + static_cast<std::ptrdiff_t>(searcher_.size());
    const bool startsLine = hit == text.begin() ? atStart_ : hit[-1] == '\n';
    if (startsLine) {
      auto rest = hitEnd;
      while (rest != text.end() && IsTrailingBlank(*rest)) ++rest;
      if (rest == text.end()) {
        // Decided by the bytes to come, or by the end of the file.
        if (atEof) found_ = true;
        else pending_ = true;
        return;
      }
      if (*rest == '\n') {
        found_ = true;
        return;
      }
    }
    from = hit + 1;
  }
}

void LineScanner::Commit(size_t got) {
  if (got == 0) return;
  const size_t end = carried_ + got;
  any_ = true;
  last_ = buffer_[end - 1];
  if (pending_ && !found_) {
    size_t at = carried_;
    while (at < end && IsTrailingBlank(buffer_[at])) ++at;
    if (at < end) {
      pending_ = false;
      if (buffer_[at] == '\n') found_ = true;
    }
  }
  if (!found_) Search(end, false);
  const size_t carry = end < carryLimit_ ? end : carryLimit_;
  std::memmove(buffer_.get(), buffer_.get() + end - carry, carry);
  if (carry < end) atStart_ = false;
  carried_ = carry;
}

void LineScanner::Feed(const char* data, size_t size) {
  while (size > 0) {
    size_t n = size < room() ? size : room();
    std::memcpy(space(), data, n);
    Commit(n);
    data += n;
    size -= n;
  }
}

TextFileFacts LineScanner::Finish() {
  if (pending_) found_ = true;  // nothing but blanks followed it
  if (!found_) Search(carried_, true);
  TextFileFacts facts;
  facts.holdsLine = found_;
  facts.empty = !any_;
  facts.endsWithLineBreak = any_ && last_ == '\n';
  facts.endsWithCarriageReturn = any_ && last_ == '\r';
  return facts;
}

std::uint64_t WalkKeptRanges(const std::function<size_t(std::uint64_t, char*, size_t)>& read, DropFinder& drops,
                             const std::function<void(std::uint64_t, std::uint64_t)>& keep,
                             const std::function<void(const ByteRange&)>& dropped) {
  constexpr size_t kChunk = size_t{1} << 16;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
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
    const size_t got = read(offset, buffer.get(), kChunk);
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

namespace {

// A handle that is closed when it goes, unless it was closed before.
class OpenFile {
 public:
  explicit OpenFile(Primitives& os) : os_(os) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (handle.valid()) os_.Close(handle);
  }
  // Closes and reports the close's own failure.
  OsError Close() {
    OsError error = os_.Close(handle);
    handle = {};
    return error;
  }
  Handle handle;

 private:
  Primitives& os_;
};

constexpr std::string_view kFolderInTheWay = "a folder stands where a file should be";
constexpr std::string_view kInUse = "the file is in use by another program; close the game and retry";
constexpr std::string_view kChangedMeanwhile =
    "another program changed it while the installer was at work, and it was left as that program left it; press again";
// Without the game's lock, how long a temporary file must have gone
// unwritten before a run takes it for a leftover (another run's copy is
// written without a pause, and the clocks of a share and its players may
// differ by some minutes).
constexpr std::chrono::seconds kLeftoverAge{3600};
// How long a rename over a file that another program holds for a moment
// (an antivirus or indexer looking at a file just written) is retried.
constexpr auto kInUseRetry = std::chrono::milliseconds(2000);
constexpr auto kInUseStep = std::chrono::milliseconds(50);

class FileSystem final : public FileSystemObject {
 public:
  FileSystem(std::shared_ptr<Primitives> os, std::chrono::milliseconds lockWait)
      : os_(std::move(os)),
        separator_(os_->Separator()),
        rights_(*os_, [this](const OsError& error, const std::string& path) { Fail(error, path); }),
        lockWait_(lockWait) {
    // A name of this run's own for its temporary files: no other run can
    // ever rename or remove one of them while it is being written.
    // The clock's nanoseconds and where this object lies in memory (which
    // address space randomisation moves on each start).
    const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto where = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(this));
    char mark[48];
    std::snprintf(mark, sizeof mark, " %llx%llx", now, where & 0xFFFFFFFFull);
    partialMark_ = std::string(kPartialCopyPrefix) + mark;
  }

  void TakeRightsFor(const GamePath& gameFolder) override { rights_.Take(gameFolder.Joined()); }

  void RequireOnlyRootChanges(const GamePath& path) override {
    if (!rights_.Checking()) return;
    const std::string native = WithoutTrailingSeparator(Resolve(path));
    rights_.RequireOnlyRootChanges(native);
  }

  bool FileExists(const GamePath& path) override {
    NodeStatus status;
    Resolve(path, &status);
    return status.kind != NodeKind::kMissing && status.kind != NodeKind::kFolder;
  }

  bool FolderExists(const GamePath& path) override {
    NodeStatus status;
    Resolve(path, &status);
    return status.kind == NodeKind::kFolder;
  }

  void CreateFolder(const GamePath& path) override {
    std::string_view relative = path.relative;
    while (!relative.empty() && relative.back() == '\\') relative.remove_suffix(1);
    const size_t cut = relative.find_last_of('\\');
    const std::string_view name = cut == std::string_view::npos ? relative : relative.substr(cut + 1);
    const std::string parent = Resolve({path.folder, cut == std::string_view::npos ? std::string_view{} : relative.substr(0, cut)});
    const std::string native = parent + separator_ + std::string(name);
    if (OsError error = os_->MakeFolder(native)) {
      NodeStatus there;
      if (error.cause == Cause::kExists && !os_->Status(native, there) && there.kind == NodeKind::kFolder) {
        // Made meanwhile by another run (where no lock keeps runs apart).
      } else if (error.cause == Cause::kExists) {
        if (os_->IsDanglingLink(native))
          throw MakeError(kFileAlreadyExists, native, "a link that points nowhere has that name; remove it");
        throw MakeError(kFileAlreadyExists, native, "a file of that name is in the way");
      } else {
        Fail(error, native);
      }
    }
    if (OsError error = os_->FlushFolder(parent)) Fail(error, native);
  }

  void CopyFile(const GamePath& source, const GamePath& destination) override {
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
    if (older.kind == NodeKind::kFile && older.size < status.size && IsPrefixOf(to, older.size, in.handle, from))
      return;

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

  std::unique_ptr<TextStream> OpenTextFile(const GamePath& path, IoMode mode, bool create,
                                           const FileStamp* read) override {
    if (mode != IoMode::kForAppending) throw std::logic_error("OpenTextFile: only appending is supported");
    const std::string native = Resolve(path);
    auto stream = std::make_unique<Stream>(*this, native);
    PrepareOpen(*stream, create ? OpenFor::kAppendingOrCreating : OpenFor::kAppending, read);
    return stream;
  }

  std::string Shown(const GamePath& path) override { return Resolve(path); }

  bool SameFile(const GamePath& a, const FileStamp& readA, const GamePath& b, const FileStamp& readB) override {
    NodeStatus x, y;
    x.id = readA.id;
    x.links = readA.links;
    y.id = readB.id;
    y.links = readB.links;
    return OneFile(Resolve(a), x, Resolve(b), y);
  }

  void RequireNoVirtualCopy(const GamePath& path) override {
    const std::string native = Resolve(path);
    const std::string copy = os_->VirtualStorePath(native);
    if (copy.empty()) return;
    NodeStatus status;
    if (OsError error = os_->Status(copy, status)) Fail(error, copy);
    if (status.kind != NodeKind::kFile) return;
    throw MakeError(kPathFileAccessError, copy,
                    "Windows keeps this copy of " + native +
                        " for the game, which reads it instead of its own file; move it over that file (or delete it), "
                        "then press again");
  }

  TextFileFacts ScanTextFile(const GamePath& path, std::string_view line) override {
    const std::string native = Resolve(path);
    OpenFile file(*os_);
    NodeStatus status;
    os_->CopyUp(native);  // the identity read here is then the one the run's change meets
    if (OsError error = os_->Open(native, OpenFor::kReading, file.handle, status)) Fail(error, native);
    RequireRegular(status, native);
    LineScanner scanner(line, status.size);
    std::uint64_t offset = 0;
    bool utf16 = false;
    for (;;) {
      size_t got = 0;
      if (OsError error = os_->Read(file.handle, offset, scanner.space(), scanner.room(), got)) Fail(error, native);
      if (got == 0) break;
      if (offset == 0) utf16 = StartsAsUtf16(std::string_view(scanner.space(), got));
      scanner.Commit(got);
      offset += got;
    }
    if (OsError error = file.Close()) Fail(error, native);
    TextFileFacts facts = scanner.Finish();
    facts.stamp = {status.id, offset, status.links};
    facts.utf16 = utf16;
    return facts;
  }

  void DiscardTemporaries(const GamePath& folder) override {
    NodeStatus status;
    const std::string native = WithoutTrailingSeparator(Resolve(folder, &status));
    if (status.kind != NodeKind::kFolder) return;  // none there, or something else that later steps report
    RemovePartialCopies(native);
  }

  void DiscardTemporariesBeside(const GamePath& file) override {
    NodeStatus status;
    const std::string native = Resolve(file, &status);
    if (status.kind != NodeKind::kFile) return;  // missing, or something that later steps report
    const std::string final = FinalPathOf(native, status.id);
    if (final == native) return;  // no link on the way: its folder is one of the game's own
    const std::string folder = ParentOf(final);
    if (folder != ParentOf(native)) RemovePartialCopies(folder);
  }

  std::unique_ptr<TextFileReader> ReadTextFile(const GamePath& path) override {
    auto reader = std::make_unique<Reader>(*this, Resolve(path));
    os_->CopyUp(reader->path_);  // as for a scan
    if (OsError error = os_->Open(reader->path_, OpenFor::kReading, reader->file_.handle, reader->status_))
      Fail(error, reader->path_);
    RequireRegular(reader->status_, reader->path_);
    reader->stamp_ = {reader->status_.id, reader->status_.size, reader->status_.links};
    return reader;
  }

  std::unique_ptr<PreparedEdit> PrepareCutBack(const GamePath& path, std::uint64_t length,
                                               const FileStamp& read) override {
    auto edit = std::make_unique<CutBack>(*this, Resolve(path), length);
    PrepareOpen(*edit, OpenFor::kAppending, &read);
    return edit;
  }

  std::unique_ptr<PreparedEdit> PrepareRewrite(const GamePath& path, std::unique_ptr<DropFinder> drops,
                                               const FileStamp& read) override {
    const std::string native = Resolve(path);
    // A symbolic link stays a link: the file it points to is replaced, in
    // its own folder under its own name.
    NodeStatus status;
    if (OsError error = os_->Status(native, status)) Fail(error, native);
    auto edit = std::make_unique<Rewrite>(*this, FinalPathOf(native, status.id), std::move(drops));
    PrepareOpen(*edit, OpenFor::kReplacing, &read);
    if (edit->status.links > 1)
      throw MakeError(kPathFileAccessError, native,
                      "it has more than one name (a hard link), and a rewrite would split them; nothing was changed");
    edit->MakeTemporary();
    return edit;
  }

  std::unique_ptr<RunLock> LockGame(const GamePath& executable, const std::function<void()>& whileWaiting) override {
    const std::string native = Resolve(executable);
    const auto until = std::chrono::steady_clock::now() + lockWait_;
    for (;;) {
      Handle handle;
      OsError error = os_->TryLock(native, handle);
      if (!error) {
        locked_ = true;
        return std::make_unique<Lock>(os_, handle);
      }
      if (error.cause == Cause::kNotSupported) return std::make_unique<Lock>(os_, Handle{});
      if (error.cause != Cause::kInUse) Fail(error, native);
      if (std::chrono::steady_clock::now() >= until)
        throw MakeError(kPermissionDenied, native,
                        "another Kolvex Mod Installer is at work on this game folder; let it finish, then press again");
      if (whileWaiting) whileWaiting();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Throws the error for a failed primitive on `path`, with its classic
  // number and a description that names the path.
  [[noreturn]] void Fail(const OsError& error, const std::string& path) {
    NodeStatus status;
    switch (error.cause) {
      case Cause::kNotFound: {
        // A missing file in a folder that is there, or a missing folder.
        const std::string parent = ParentOf(path);
        const bool folderThere = !os_->Status(parent, status) && status.kind == NodeKind::kFolder;
        if (folderThere && os_->IsDanglingLink(path))
          throw MakeError(kFileNotFound, path, "a link that points nowhere; put the file it points to back, or the game's own file in its place");
        throw MakeError(folderThere ? kFileNotFound : kPathNotFound, path);
      }
      case Cause::kAccessDenied:
        // Windows says no to opening a folder as a file.
        if (!os_->Status(path, status) && status.kind == NodeKind::kFolder)
          throw MakeError(kPathFileAccessError, path, kFolderInTheWay);
        throw Denied(path, error.reason);
      case Cause::kReadOnly: throw MakeError(kPermissionDenied, path, error.reason);
      case Cause::kInUse: throw MakeError(kPermissionDenied, path, kInUse);
      case Cause::kDiskFull: throw MakeError(kDiskFull, path, error.reason);
      case Cause::kExists: throw MakeError(kFileAlreadyExists, path, error.reason);
      case Cause::kIsFolder: throw MakeError(kPathFileAccessError, path, kFolderInTheWay);
      case Cause::kNotRegular: throw MakeError(kPathFileAccessError, path, "a pipe or device stands where a file should be");
      case Cause::kIoError: throw MakeError(kDeviceIoError, path, error.reason);
      case Cause::kOwnerNotKept: throw Denied(path, error.reason, true);
      case Cause::kNone:
      case Cause::kNotSupported:
      case Cause::kOther: break;
    }
    throw MakeError(kPathFileAccessError, path, error.reason);
  }

  // Permission denied on `path`, with `why`; where the run took the game
  // folder's owner's rights, also whose the path is and whose rights the run
  // had.
  FileSystemError Denied(const std::string& path, const std::string& why, bool ownerNotKept = false) {
    const std::string whose = rights_.WhoseRights(path, !ownerNotKept);
    if (whose.empty()) return MakeError(kPermissionDenied, path, why);
    // (The system's words are often the error's own: they go then.)
    const bool told = MakeError(kPermissionDenied, "", why).description().find(" (") != std::string::npos;
    return MakeError(kPermissionDenied, path, (told ? why + "; " : "") + whose + (changing_ ? "" : "; nothing was changed"));
  }

 private:
  // A file written beside its final name under this run's temporary name:
  // written, flushed, closed, renamed into place and its folder flushed, or
  // removed when it goes uncommitted.
  class TemporaryFile {
   public:
    // `like`: whose permissions (attributes) it takes; `shownAs`: the name
    // its failures are told under.
    // `sameOwner`: it will replace `like` (the file `shownAs`), and keeps its
    // owner too.
    TemporaryFile(FileSystem& fs, std::string folder, const NodeStatus& like, std::string shownAs, bool sameOwner)
        : fs_(fs), file_(*fs.os_), folder_(std::move(folder)), shownAs_(std::move(shownAs)) {
      // A name of its own: several may wait for their commits in one folder.
      path_ = folder_ + fs.separator_ + fs.partialMark_ + "-" + std::to_string(++fs.temporaries_) +
              std::string(kPartialCopySuffix);
      if (OsError error = fs.os_->CreateTemporary(path_, like, sameOwner ? &shownAs_ : nullptr, file_.handle)) {
        fs.os_->Remove(path_);  // in case it was made before the failure
        // The folder's rights, not the file's, are what stop it here.
        if (error.cause == Cause::kAccessDenied)
          throw fs.Denied(folder_, "no permission to create files in this folder, for " + shownAs_);
        fs.Fail(error, shownAs_);
      }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
      if (committed_) return;
      if (file_.handle.valid()) file_.Close();
      fs_.os_->Remove(path_);
    }
    Handle handle() const { return file_.handle; }
    const std::string& path() const { return path_; }
    const std::string& shownAs() const { return shownAs_; }

    void Write(const char* data, size_t size) {
      if (OsError error = fs_.os_->Write(file_.handle, data, size)) fs_.Fail(error, shownAs_);
      written_ += size;
    }
    // How many bytes it holds so far.
    std::uint64_t written() const { return written_; }
    void Wrote(std::uint64_t size) { written_ += size; }

    // Puts it in place of `to`, durably.
    void CommitAs(const std::string& to) {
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

   private:
    FileSystem& fs_;
    OpenFile file_;
    std::string folder_, path_, shownAs_;
    std::uint64_t written_ = 0;
    bool committed_ = false;
  };

  // What every prepared edit holds: the file, open for writing, and what it
  // was when it was opened.
  class Edit {
   public:
    Edit(FileSystem& fs, std::string path) : fs_(fs), file(*fs.os_), path_(std::move(path)) {}
    virtual ~Edit() = default;
    OpenFile& File() { return file; }
    NodeStatus status;

   protected:
    // Before the change: the name still stands for the file that was
    // opened, at the size it had.
    void CheckUnchanged() {
      fs_.changing_ = true;
      NodeStatus now;
      if (OsError error = fs_.os_->Status(path_, now)) fs_.Fail(error, path_);
      if (!(now.id == status.id) || now.size != status.size)
        throw MakeError(kPathFileAccessError, path_, kChangedMeanwhile);
    }
    FileSystem& fs_;
    OpenFile file;
    std::string path_;
    friend class FileSystem;
  };

  // Opens an edit's file, which must be the one the run read.
  template <typename AnEdit>
  void PrepareOpen(AnEdit& edit, OpenFor how, const FileStamp* read) {
    if (OsError error = os_->Open(edit.path_, how, edit.file.handle, edit.status)) Fail(error, edit.path_);
    RequireRegular(edit.status, edit.path_);
    if (read && (!(read->id == edit.status.id) || read->size != edit.status.size))
      throw MakeError(kPathFileAccessError, edit.path_, kChangedMeanwhile);
  }

  class Stream final : public TextStream, public Edit {
   public:
    Stream(FileSystem& fs, std::string path) : Edit(fs, std::move(path)) {}
    void writeline(std::string_view text) override {
      queued_ += text;
      queued_ += "\r\n";
    }
    void Write(std::string_view text) override { queued_ += text; }
    void Close() override {
      if (!file.handle.valid()) return;
      Primitives& os = *fs_.os_;
      CheckUnchanged();
      // At the end checked, not wherever the end is now: another run that
      // checked the same end writes the same bytes over these, not after.
      OsError error = os.WriteAt(file.handle, status.size, queued_.data(), queued_.size());
      if (!error) error = os.Flush(file.handle);
      if (error) {
        // Leave the file exactly as it was found: cut back what this run
        // wrote, where it can only be this run's.
        if (MayCutBack() && !os.Truncate(file.handle, status.size)) os.Flush(file.handle);
        file.Close();
        fs_.Fail(error, path_);
      }
      if (OsError closed = file.Close()) fs_.Fail(closed, path_);
    }

   private:
    // Without the game's lock another run may have written after this run's
    // bytes (having checked the file while they were half there), or the
    // very same bytes at the same end, and told its player so: a cut-back
    // would take that run's work away. Then the file is cut back only while
    // it ends where this run's bytes end and they are not whole; whole, they
    // are the finished change, whoever wrote them.
    bool MayCutBack() {
      if (fs_.locked_) return true;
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
  };

  class CutBack final : public PreparedEdit, public Edit {
   public:
    CutBack(FileSystem& fs, std::string path, std::uint64_t length) : Edit(fs, std::move(path)), length_(length) {}
    void Commit() override {
      Primitives& os = *fs_.os_;
      CheckUnchanged();
      if (OsError error = os.Truncate(file.handle, length_)) fs_.Fail(error, path_);
      if (OsError error = os.Flush(file.handle)) fs_.Fail(error, path_);
      if (OsError error = file.Close()) fs_.Fail(error, path_);
    }

   private:
    std::uint64_t length_;
  };

  class Rewrite final : public PreparedEdit, public Edit {
   public:
    Rewrite(FileSystem& fs, std::string path, std::unique_ptr<DropFinder> drops)
        : Edit(fs, std::move(path)), drops_(std::move(drops)) {}
    // Made with the edit, before any change: a folder that cannot take it,
    // or an owner it cannot keep, stops the run while nothing has changed.
    void MakeTemporary() {
      next_ = std::make_unique<TemporaryFile>(fs_, fs_.ParentOf(path_), status, path_, /*sameOwner=*/true);
    }
    // Reads the open file once more, from its start, and copies every byte
    // that the finder leaves into the new file: the kept ranges are copied
    // from the file itself (inside the system where it can), so that only a
    // chunk and the finder's few lines are ever held.
    void Commit() override {
      CheckUnchanged();
      auto read = [this](std::uint64_t offset, char* data, size_t size) {
        size_t got = 0;
        if (OsError error = fs_.ReadFully(file.handle, offset, data, size, got)) fs_.Fail(error, path_);
        return got;
      };
      // The file was checked at its size before the reading began.
      if (WalkKeptRanges(read, *drops_, [this](std::uint64_t begin, std::uint64_t end) { CopyKept(begin, end); }) !=
          status.size)
        throw MakeError(kPathFileAccessError, path_, kChangedMeanwhile);
      if (OsError error = file.Close()) fs_.Fail(error, path_);  // Windows renames over no open file
      next_->CommitAs(path_);
    }

   private:
    void CopyKept(std::uint64_t begin, std::uint64_t end) {
      if (fs_.CopyContents(file.handle, begin, end, *next_, path_) != end - begin)
        throw MakeError(kPathFileAccessError, path_, kChangedMeanwhile);
    }
    std::unique_ptr<DropFinder> drops_;
    std::unique_ptr<TemporaryFile> next_;
  };

  // A file open for reading.
  class Reader final : public TextFileReader {
   public:
    Reader(FileSystem& fs, std::string path) : fs_(fs), file_(*fs.os_), path_(std::move(path)) {}
    const FileStamp& stamp() const override { return stamp_; }
    std::uint32_t links() const override { return status_.links; }
    size_t Read(std::uint64_t offset, char* data, size_t size) override {
      size_t got = 0;
      if (OsError error = fs_.ReadFully(file_.handle, offset, data, size, got)) fs_.Fail(error, path_);
      return got;
    }

   private:
    FileSystem& fs_;
    OpenFile file_;
    std::string path_;
    NodeStatus status_;
    FileStamp stamp_;
    friend class FileSystem;
  };

  // Keeps its primitives alive: a lock may outlive the object that took it.
  class Lock final : public RunLock {
   public:
    Lock(std::shared_ptr<Primitives> os, Handle handle) : os_(std::move(os)), handle_(handle) {}
    ~Lock() override {
      if (handle_.valid()) os_->Close(handle_);
    }
    bool held() const override { return handle_.valid(); }

   private:
    std::shared_ptr<Primitives> os_;
    Handle handle_;
  };

  // Copies the bytes of `in` from `begin` up to `end` to the end of `out`,
  // inside the system where it can, and has the system write each chunk to
  // the disk as soon as it is copied, so that the final flush finds little
  // left to do. Returns how many bytes it copied: fewer when the file
  // shrank meanwhile.
  std::uint64_t CopyContents(Handle in, std::uint64_t begin, std::uint64_t end, TemporaryFile& out,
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
  bool IsPrefixOf(const std::string& path, std::uint64_t size, Handle in, const std::string& from) {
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

  OsError ReadFully(Handle handle, std::uint64_t offset, char* data, size_t size, size_t& got) {
    got = 0;
    while (got < size) {
      size_t n = 0;
      if (OsError error = os_->Read(handle, offset + got, data + got, size - got, n)) return error;
      if (n == 0) break;
      got += n;
    }
    return {};
  }

  // The path of the file itself, every link on the way followed, when the
  // system's answer names that very file (`id`); else `path` as it is.
  // (Wine's answer drops a name's trailing dots, "Armada 2." becoming a
  // sibling "Armada 2" that may not be there or may be another game, and
  // Wine gives none past MAX_PATH.)
  std::string FinalPathOf(const std::string& path, const FileId& id) {
    std::string final;
    if (OsError error = os_->FinalPath(path, final)) {
      if (error.cause == Cause::kNotSupported) return path;
      Fail(error, path);
    }
    if (final == path) return final;
    // A look that fails is an error: taking the name at hand instead would
    // put a file in place of the link.
    NodeStatus there;
    if (OsError error = os_->Status(final, there)) Fail(error, final);
    return there.kind == NodeKind::kFile && there.id == id ? final : path;
  }

  // True when `a` and `b`, with the status each had, are one file: equal
  // ids, and another name (a hard link), or one place that both lead to.
  // Where the system cannot tell a place, the ids decide.
  bool OneFile(const std::string& a, const NodeStatus& x, const std::string& b, const NodeStatus& y) {
    if (!(x.id == y.id)) return false;
    if (x.links > 1 || y.links > 1) return true;
    std::string finalA, finalB;
    if (os_->FinalPath(a, finalA) || os_->FinalPath(b, finalB)) return true;
    return os_->IgnoresCase() ? EqualsIgnoringAsciiCase(finalA, finalB) : finalA == finalB;
  }

  // Removes what interrupted runs left. Under the game's lock no other run
  // is at work, so every temporary file is a leftover. Without one (a share
  // with no locks) another run may be writing one at this moment: only
  // those that no one has written for a long while go.
  void RemovePartialCopies(const std::string& folder) {
    std::vector<std::string> names;
    if (OsError error = os_->List(folder, names)) Fail(error, folder);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count();
    for (const std::string& name : names) {
      if (!IsPartialCopyName(name)) continue;
      const std::string partial = folder + separator_ + name;
      if (!locked_) {
        NodeStatus status;
        if (os_->Status(partial, status) || status.kind != NodeKind::kFile) continue;
        if (status.modified > now - kLeftoverAge.count()) continue;
      }
      OsError error = os_->Remove(partial);
      if (error && error.cause != Cause::kNotFound) Fail(error, partial);
    }
  }

  static void RequireRegular(const NodeStatus& status, const std::string& path) {
    switch (status.kind) {
      case NodeKind::kFile: return;
      case NodeKind::kFolder: throw MakeError(kPathFileAccessError, path, kFolderInTheWay);
      case NodeKind::kPipe: throw MakeError(kPathFileAccessError, path, "a pipe stands where a file should be");
      case NodeKind::kSocket: throw MakeError(kPathFileAccessError, path, "a socket stands where a file should be");
      case NodeKind::kDevice:
      case NodeKind::kMissing: throw MakeError(kPathFileAccessError, path, "a device stands where a file should be");
    }
  }

  std::string ParentOf(const std::string& path) const {
    const size_t cut = path.find_last_of(separator_);
    if (cut == std::string::npos) return ".";
    return cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
  }

  std::string WithoutTrailingSeparator(std::string path) const {
    while (path.size() > 1 && path.back() == separator_) path.pop_back();
    return path;
  }

  // The last part of `path` as its folder spells it.
  std::string NameOnDisk(const std::string& path) {
    std::string name = path.substr(path.find_last_of(separator_) + 1);
    if (!os_->IgnoresCase()) return name;  // resolved: spelt as on disk already
    std::vector<std::string> names;
    if (OsError error = os_->List(ParentOf(path), names)) Fail(error, ParentOf(path));
    for (const std::string& entry : names)
      if (EqualsIgnoringAsciiCase(entry, name)) return entry;
    return name;
  }

  // The entry of `folder` named `name`, or else the first (in byte order)
  // whose name differs from it only in ASCII case, or else `name` itself.
  std::string MatchEntry(const std::string& folder, std::string_view name) {
    NodeStatus status;
    const std::string exact = folder + separator_ + std::string(name);
    if (OsError error = os_->Status(exact, status)) Fail(error, exact);
    if (status.kind != NodeKind::kMissing) return std::string(name);
    std::vector<std::string> names;
    const std::string listed = folder.empty() ? std::string(1, separator_) : folder;
    if (OsError error = os_->List(listed, names)) {
      if (error.cause == Cause::kNotFound) return std::string(name);  // the folder itself is missing
      Fail(error, listed);
    }
    std::string best;
    for (const std::string& entry : names)
      if (EqualsIgnoringAsciiCase(entry, name) && (best.empty() || entry < best)) best = entry;
    return best.empty() ? std::string(name) : best;
  }

  // The native path of `path`: the game folder as it is, then the relative
  // part with the platform's separator, each part matched to an entry that
  // differs only in letter case where there is no exact one (game files
  // copied from Windows keep odd case). A trailing backslash stays a
  // trailing separator. `status`, if given, receives what the path names.
  // A path found once is remembered for the rest of the run.
  std::string Resolve(const GamePath& path, NodeStatus* status = nullptr) {
    const std::string key = path.folder + '\0' + std::string(path.relative);
    if (!status) {
      auto known = resolved_.find(key);
      if (known != resolved_.end()) return known->second;
    }
    std::string exact = path.folder;
    for (char c : path.relative) exact += c == '\\' ? separator_ : c;
    NodeStatus found;
    if (OsError error = os_->Status(exact, found)) Fail(error, exact);
    std::string native = exact;
    if (found.kind == NodeKind::kMissing && !os_->IgnoresCase()) {
      native = path.folder;
      std::string_view rest = path.relative;
      while (!rest.empty()) {
        if (rest.front() == '\\') {
          rest.remove_prefix(1);
          continue;
        }
        const size_t end = rest.find('\\');
        const std::string entry = MatchEntry(native, rest.substr(0, end));
        native += separator_;
        native += entry;
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
      }
      if (!path.relative.empty() && path.relative.back() == '\\') native += separator_;
      if (OsError error = os_->Status(native, found)) Fail(error, native);
    }
    if (found.kind != NodeKind::kMissing) resolved_[key] = native;
    if (status) *status = found;
    return native;
  }

  std::shared_ptr<Primitives> os_;
  char separator_;
  RunRights rights_;
  // An edit of a game file has begun its commit.
  bool changing_ = false;
  std::map<std::string, std::string> resolved_;
  bool cloneFailed_ = false;
  // This run holds the game's lock: no other run is at work on the game.
  bool locked_ = false;
  // A system that cannot copy a range itself is not asked again in this run.
  bool copyRangeFailed_ = false;
  std::unique_ptr<char[]> copyBuffer_;
  std::chrono::milliseconds lockWait_;
  std::string partialMark_;
  unsigned temporaries_ = 0;
};

}  // namespace

std::unique_ptr<FileSystemObject> CreateFileSystem(std::shared_ptr<Primitives> primitives,
                                                   std::chrono::milliseconds lockWait) {
  return std::make_unique<FileSystem>(std::move(primitives), lockWait);
}

std::unique_ptr<FileSystemObject> CreateNativeFileSystem() { return CreateFileSystem(NativePrimitives()); }

}  // namespace kolvex
