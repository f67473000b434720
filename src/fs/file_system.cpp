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

void LineScanner::EndLine() {
  if (!overflow_) {
    std::string_view got = carry_;
    if (!got.empty() && got.back() == '\r') got.remove_suffix(1);
    if (got == line_) found_ = true;
  }
  carry_.clear();
  overflow_ = false;
}

void LineScanner::Feed(const char* data, size_t size) {
  if (size == 0) return;
  any_ = true;
  last_ = data[size - 1];
  const char* end = data + size;
  const size_t keep = line_.size() + 1;  // the line and its CR
  while (data < end) {
    const char* nl = static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
    const char* stop = nl ? nl : end;
    const size_t piece = static_cast<size_t>(stop - data);
    if (!overflow_) {
      if (carry_.size() + piece <= keep) {
        carry_.append(data, piece);
      } else {
        overflow_ = true;
        carry_.clear();
      }
    }
    if (!nl) break;
    EndLine();
    data = nl + 1;
  }
}

TextFileFacts LineScanner::Finish() {
  if (any_ && last_ != '\n') EndLine();
  TextFileFacts facts;
  facts.holdsLine = found_;
  facts.empty = !any_;
  facts.endsWithLineBreak = any_ && last_ == '\n';
  return facts;
}

}  // namespace kolvex
