// Parts of the file-system layer that do not depend on the platform.
#include "fs/file_system.h"

#include <cstring>

namespace kolvex {

std::string_view ErrorText(int number) {
  switch (number) {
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

LineScanner::LineScanner(std::string_view line, size_t sizeHint)
    : line_(line),
      searcher_(line_.begin(), line_.end()),
      // A hit whose line end is not read yet starts at most line+1 bytes
      // before the end of the buffer; keep one byte more to see what ends
      // the line before it.
      keep_(line.size() + 3),
      // One read more than the size finds the end of the file.
      chunk_(sizeHint < kChunk ? sizeHint + 1 : kChunk),
      buffer_(new char[keep_ + chunk_]) {
  if (line.empty()) throw std::logic_error("LineScanner: the line to look for is empty");
}

void LineScanner::Search(size_t end, bool atEof) {
  const std::string_view text(buffer_.get(), end);
  auto from = text.begin();
  for (;;) {
    auto [hit, hitEnd] = searcher_(from, text.end());
    if (hit == text.end()) return;
    const bool startsLine = hit == text.begin() ? atStart_ : hit[-1] == '\n';
    bool endsLine;
    if (hitEnd == text.end()) {
      endsLine = atEof;
    } else if (*hitEnd == '\n') {
      endsLine = true;
    } else if (*hitEnd == '\r') {
      endsLine = hitEnd + 1 == text.end() ? atEof : hitEnd[1] == '\n';
    } else {
      endsLine = false;
    }
    if (startsLine && endsLine) {
      found_ = true;
      return;
    }
    from = hit + 1;
  }
}

void LineScanner::Commit(size_t got) {
  if (got == 0) return;
  const size_t end = kept_ + got;
  any_ = true;
  last_ = buffer_[end - 1];
  if (!found_) Search(end, false);
  const size_t keep = end < keep_ ? end : keep_;
  std::memmove(buffer_.get(), buffer_.get() + end - keep, keep);
  if (keep < end) atStart_ = false;
  kept_ = keep;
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
  if (!found_) Search(kept_, true);
  TextFileFacts facts;
  facts.holdsLine = found_;
  facts.empty = !any_;
  facts.endsWithLineBreak = any_ && last_ == '\n';
  return facts;
}

}  // namespace kolvex
