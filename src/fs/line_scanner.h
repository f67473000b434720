// The line scanner behind ScanTextFile, and the letter-case search it uses.
// Internal to the file-system layer (and its tests).
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "fs/file_system.h"

namespace kolvex {

// Horspool's search for a text in ASCII letters of either case, with a
// skip table of all 256 byte values: it keeps pace with a plain search.
class FoldedSearcher {
 public:
  explicit FoldedSearcher(std::string_view pattern);
  // The first place in [begin, end) that holds the pattern, or end.
  const char* Find(const char* begin, const char* end) const;
  size_t size() const { return pattern_.size(); }

 private:
  std::string pattern_;  // folded to lower case
  size_t skip_[256];
};

// Streaming line matcher behind ScanTextFile, with its rule for a line that
// holds the one asked for: equal in ASCII letters of either case, once
// trailing blanks, tabs and CR are set aside (leading ones count). Lines end
// at LF; in a file with no LF at all (line ends of bare CR, as some
// converters leave them), at CR. It owns
// the read buffer: read into space() up to room() bytes, then Commit them.
// It searches the buffer for the line itself and checks the line ends only
// around hits, so long files go by at memory speed, in bounded memory.
class LineScanner {
 public:
  // `sizeHint`: the file's size, when known, so that a small file gets a
  // small buffer (64 bits wide: a 4 GiB file is a big one in the 32-bit exe
  // too).
  explicit LineScanner(std::string_view line, std::uint64_t sizeHint = kChunk);
  char* space() { return buffer_.get() + carried_; }
  size_t room() const { return chunk_; }
  void Commit(size_t got);
  TextFileFacts Finish();

 private:
  static constexpr size_t kChunk = size_t{1} << 18;
  void Search(size_t end, bool atEof);
  // The hit at `hit` in `text`, for lines that end at `lineEnd`: true where
  // it is the line asked for; where that is decided by bytes still to come,
  // `pending` is set instead.
  bool Holds(std::string_view text, size_t hit, char lineEnd, bool atEof, bool& pending) const;

  std::string_view line_;
  FoldedSearcher searcher_;
  size_t carryLimit_;               // at most this many bytes go on from one read to the next
  size_t chunk_;                    // bytes read at a time
  std::unique_ptr<char[]> buffer_;  // carried_ bytes from before, then the fresh read
  size_t carried_ = 0;
  bool atStart_ = true;  // buffer_[0] is the first byte of the file
  bool found_ = false;
  bool pending_ = false;  // a hit that starts a line was followed by blanks up to the end of what was read
  // The same for lines that end at CR, which count where the file has no LF.
  bool sawLf_ = false, foundCr_ = false, pendingCr_ = false;
  bool any_ = false;
  char last_ = 0;
};

}  // namespace kolvex
