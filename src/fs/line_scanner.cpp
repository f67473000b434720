// The scan (does a file hold a line, how does it end) in bounded memory,
// and the reader the uninstall walks a file with (docs/design.md, "The
// scan").
#include "fs/line_scanner.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "fs/file_system_impl.h"

namespace kolvex {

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
// Each byte in lower case (ASCII letters only), as a table: no branch.
constexpr std::array<unsigned char, 256> kFolded = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = AsciiLower(static_cast<unsigned char>(c));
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

bool LineScanner::Holds(std::string_view text, size_t hit, char lineEnd, bool atEof, bool& pending) const {
  const bool startsLine = hit == 0 ? atStart_ : text[hit - 1] == lineEnd;
  if (!startsLine) return false;
  size_t rest = hit + searcher_.size();
  while (rest < text.size() && text[rest] != lineEnd && IsTrailingBlank(text[rest])) ++rest;
  if (rest < text.size()) return text[rest] == lineEnd;
  // Decided by the bytes to come, or by the end of the file.
  if (!atEof) pending = true;
  return atEof;
}

void LineScanner::Search(size_t end, bool atEof) {
  const std::string_view text(buffer_.get(), end);
  for (size_t from = 0;;) {
    const char* found = searcher_.Find(text.data() + from, text.data() + text.size());
    if (found == text.data() + text.size()) return;
    const size_t hit = static_cast<size_t>(found - text.data());
    if (!found_) found_ = Holds(text, hit, '\n', atEof, pending_);
    if (!sawLf_ && !foundCr_) foundCr_ = Holds(text, hit, '\r', atEof, pendingCr_);
    if (found_ && (sawLf_ || foundCr_)) return;
    from = hit + 1;
  }
}

namespace {

// A hit that was followed by blanks up to the end of the bytes read before:
// decided by the first byte after more blanks.
void Decide(const char* begin, const char* end, char lineEnd, bool& pending, bool& found) {
  if (!pending || found) return;
  const char* at = begin;
  while (at < end && *at != lineEnd && IsTrailingBlank(*at)) ++at;
  if (at == end) return;
  pending = false;
  found = *at == lineEnd;
}

}  // namespace

void LineScanner::Commit(size_t got) {
  if (got == 0) return;
  const size_t end = carried_ + got;
  any_ = true;
  last_ = buffer_[end - 1];
  if (!sawLf_ && std::memchr(buffer_.get() + carried_, '\n', got)) sawLf_ = true;
  Decide(buffer_.get() + carried_, buffer_.get() + end, '\n', pending_, found_);
  Decide(buffer_.get() + carried_, buffer_.get() + end, '\r', pendingCr_, foundCr_);
  if (!found_ || (!sawLf_ && !foundCr_)) Search(end, false);
  const size_t carry = end < carryLimit_ ? end : carryLimit_;
  std::memmove(buffer_.get(), buffer_.get() + end - carry, carry);
  if (carry < end) atStart_ = false;
  carried_ = carry;
}

TextFileFacts LineScanner::Finish() {
  if (pending_) found_ = true;  // nothing but blanks followed it
  if (pendingCr_) foundCr_ = true;
  if (!found_ || (!sawLf_ && !foundCr_)) Search(carried_, true);
  TextFileFacts facts;
  facts.holdsLine = found_ || (!sawLf_ && foundCr_);
  facts.stamp.lastByte = any_ ? static_cast<unsigned char>(last_) : -1;
  return facts;
}

}  // namespace kolvex

namespace kolvex::fs_detail {

TextFileFacts FileSystem::ScanTextFile(const GamePath& path, std::string_view line) {
  const std::string native = Resolve(path);
  OpenFile file(*os_, native);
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
  facts.stamp = {status.id, offset, status.links, status.changed, facts.stamp.lastByte};
  facts.utf16 = utf16;
  return facts;
}

// A file open for reading.
class FileSystem::Reader final : public TextFileReader {
 public:
  Reader(FileSystem& fs, std::string path) : fs_(fs), file_(*fs.os_, std::move(path)) {}
  const FileStamp& stamp() const override { return stamp_; }
  size_t Read(std::uint64_t offset, char* data, size_t size) override { return Bytes(fs_, file_).Read(offset, data, size); }

 private:
  FileSystem& fs_;
  OpenFile file_;
  NodeStatus status_;
  FileStamp stamp_;
  friend class FileSystem;
};

std::unique_ptr<FileSystemObject::TextFileReader> FileSystem::ReadTextFile(const GamePath& path) {
  auto reader = std::make_unique<Reader>(*this, Resolve(path));
  os_->CopyUp(reader->file_.name());  // as for a scan
  if (OsError error = os_->Open(reader->file_.name(), OpenFor::kReading, reader->file_.handle, reader->status_))
    Fail(error, reader->file_.name());
  RequireRegular(reader->status_, reader->file_.name());
  reader->stamp_ = {reader->status_.id, reader->status_.size, reader->status_.links, reader->status_.changed};
  return reader;
}

}  // namespace kolvex::fs_detail
