#include "install/block_finder.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace kolvex {
namespace {

// The block in lines that end at `lineEnd`.
class BlockFinder final : public DropFinder {
 public:
  BlockFinder(const TargetFile& target, std::string shownPath, char lineEnd)
      : target_(target), shown_(std::move(shownPath)), lineEnd_(lineEnd) {
    for (std::string_view line : target.lines) longest_ = std::max(longest_, line.size());
    head_.reserve(longest_ + 1);
    Start();
  }

  void Start() override {
    offset_ = lineBegin_ = 0;
    ResetLine();
    hasPrevious_ = previousBreakOnly_ = false;
    previousBegin_ = 0;
    window_.clear();
  }

  void Feed(std::string_view chunk, std::vector<ByteRange>& dropped) override {
    for (size_t at = 0; at < chunk.size();) {
      const void* lf = std::memchr(chunk.data() + at, lineEnd_, chunk.size() - at);
      const size_t textEnd = lf ? static_cast<size_t>(static_cast<const char*>(lf) - chunk.data()) : chunk.size();
      Take(chunk.substr(at, textEnd - at));
      const size_t end = lf ? textEnd + 1 : textEnd;
      offset_ += end - at;
      if (lf) EndLine(dropped);
      at = end;
    }
  }

  void Finish(std::vector<ByteRange>& dropped) override {
    if (offset_ > lineBegin_) EndLine(dropped);  // a last line without a line break
    for (const Seen& line : window_) KeepLine(line);
    window_.clear();
  }

 private:
  // A line that may still belong to a run of the block's lines.
  struct Seen {
    std::uint64_t begin, end;
    unsigned matches;  // bit k: it equals the block's line k
  };

  void ResetLine() {
    head_.clear();
    length_ = 0;
    restBlank_ = true;
  }

  // More of the current line's text (its LF aside).
  void Take(std::string_view text) {
    length_ += text.size();
    const size_t room = longest_ + 1 - head_.size();
    const size_t n = std::min(room, text.size());
    head_.append(text.data(), n);
    for (size_t i = n; i < text.size() && restBlank_; ++i) restBlank_ = IsTrailingBlank(text[i]);
  }

  // The current line equals `want` as the marker rule compares: its first
  // bytes do, and whatever follows them is blanks.
  bool Equals(std::string_view want) const { return restBlank_ && MarkerRuleEquals(head_, want); }

  void Drop(std::uint64_t begin, std::uint64_t end, std::vector<ByteRange>& dropped) const {
    if (!dropped.empty() && dropped.back().end == begin) {
      dropped.back().end = end;
    } else {
      dropped.push_back({begin, end});
    }
  }

  void EndLine(std::vector<ByteRange>& dropped) {
    if (target_.lines.front().empty()) {
      const bool breakOnly = length_ == 0 || (length_ == 1 && head_[0] == '\r');
      if (Equals(target_.MarkerLine())) {
        Drop(hasPrevious_ && previousBreakOnly_ ? previousBegin_ : lineBegin_, offset_, dropped);
        previousBreakOnly_ = false;
      } else {
        previousBreakOnly_ = breakOnly;
      }
      hasPrevious_ = true;
      previousBegin_ = lineBegin_;
    } else {
      Seen line{lineBegin_, offset_, 0};
      for (size_t k = 0; k < target_.lines.size(); ++k)
        if (Equals(target_.lines[k])) line.matches |= 1u << k;
      window_.push_back(line);
      if (window_.size() == target_.lines.size()) {
        bool run = true;
        for (size_t k = 0; k < window_.size() && run; ++k) run = (window_[k].matches >> k) & 1u;
        if (run) {
          Drop(window_.front().begin, window_.back().end, dropped);
          window_.clear();
        } else {
          KeepLine(window_.front());
          window_.erase(window_.begin());
        }
      }
    }
    lineBegin_ = offset_;
    ResetLine();
  }

  // A line that stays: it must not be the block's last line.
  void KeepLine(const Seen& line) const {
    if ((line.matches >> (target_.lines.size() - 1)) & 1u)
      throw MakeError(kPathFileAccessError, shown_,
                      "the mod's lines in it were changed; restore it from Kolvex Mod Backup by hand");
  }

  const TargetFile& target_;
  std::string shown_;
  char lineEnd_;
  size_t longest_ = 0;
  std::uint64_t offset_ = 0, lineBegin_ = 0;
  // The current line: its first bytes, its length, and whether every byte
  // after its first bytes is a blank.
  std::string head_;
  std::uint64_t length_ = 0;
  bool restBlank_ = true;
  // The tech-tree block: the line before the current one.
  bool hasPrevious_ = false, previousBreakOnly_ = false;
  std::uint64_t previousBegin_ = 0;
  // Any other block: the last lines, fewer than the block has.
  std::vector<Seen> window_;
};

// Lines that end at LF, and, while the file has shown no LF, lines that end
// at CR (a file whose line ends are all bare CR): the second's ranges and
// refusal wait for the end of the file, and go where an LF comes.
class EitherLineEnd final : public DropFinder {
 public:
  EitherLineEnd(const TargetFile& target, const std::string& shownPath)
      : lf_(target, shownPath, '\n'), cr_(target, shownPath, '\r'), shown_(shownPath) {}

  void Start() override {
    lf_.Start();
    cr_.Start();
    sawLf_ = false;
    crDropped_.clear();
    crRefusal_.reset();
  }

  void Feed(std::string_view chunk, std::vector<ByteRange>& dropped) override {
    if (!sawLf_ && std::memchr(chunk.data(), '\n', chunk.size())) {
      sawLf_ = true;
      crDropped_.clear();
      crRefusal_.reset();
    }
    lf_.Feed(chunk, dropped);
    if (sawLf_ || crRefusal_) return;
    try {
      cr_.Feed(chunk, crDropped_);
    } catch (const FileSystemError& refusal) {
      crRefusal_ = refusal;
    }
    // (Kept until the end: a bound on what a file of bare CR may hold.)
    if (crDropped_.size() > kMostBlocks)
      throw MakeError(kPathFileAccessError, shown_, "it holds the mod's lines more than a thousand times");
  }

  void Finish(std::vector<ByteRange>& dropped) override {
    if (sawLf_) return lf_.Finish(dropped);
    if (crRefusal_) throw *crRefusal_;
    cr_.Finish(crDropped_);
    dropped.insert(dropped.end(), crDropped_.begin(), crDropped_.end());
  }

 private:
  static constexpr size_t kMostBlocks = 1000;
  BlockFinder lf_, cr_;
  std::string shown_;
  bool sawLf_ = false;
  std::vector<ByteRange> crDropped_;
  std::optional<FileSystemError> crRefusal_;
};

static_assert(kTargetFiles.size() > 0);
constexpr bool BlocksFitTheMask() {
  for (const TargetFile& target : kTargetFiles)
    if (target.lines.size() > 32) return false;
  return true;
}
static_assert(BlocksFitTheMask(), "a line's matches are kept as bits of an unsigned");

}  // namespace

std::unique_ptr<DropFinder> FindBlock(const TargetFile& target, std::string shownPath) {
  return std::make_unique<EitherLineEnd>(target, shownPath);
}

}  // namespace kolvex
