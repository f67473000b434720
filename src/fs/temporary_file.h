// The temporary file behind every copy and every rewrite: written beside
// its final name under the run's own name, flushed, renamed into place
// (docs/design.md, "The temporary file"). Internal to the layer.
#pragma once

#include <cstdint>
#include <string>

#include "fs/file_system_impl.h"

namespace kolvex::fs_detail {

// The mark in the names of a run's temporary files, after the common prefix
// (and kUnlockedRunsMark): its own, from the clock's nanoseconds and where `object`
// lies in memory (which address space randomisation moves on each start),
// so that no other run can rename or remove one while it is being written.
std::string TemporaryPrefixOfRun(const void* object);
// In the names of the temporary files of a run without the game's lock,
// after kPartialCopyPrefix.
inline constexpr std::string_view kUnlockedRunsMark = ", no lock";

// A file written beside its final name under this run's temporary name:
// written, flushed, closed, renamed into place and its folder flushed, or
// removed when it goes uncommitted.
class FileSystem::TemporaryFile {
 public:
  // `like`: whose permissions (attributes) it takes; `shownAs`: the name
  // its failures are told under.
  // `sameOwner`: it will replace `like` (the file `shownAs`), and keeps its
  // owner too.
  TemporaryFile(FileSystem& fs, std::string folder, const NodeStatus& like, std::string shownAs, bool sameOwner);
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();
  Handle handle() const { return file_.handle; }
  const std::string& path() const { return path_; }
  const std::string& shownAs() const { return shownAs_; }

  void Write(const char* data, size_t size);
  // How many bytes it holds so far.
  std::uint64_t written() const { return written_; }
  void Wrote(std::uint64_t size) { written_ += size; }

  // Puts it in place of `to`, durably.
  void CommitAs(const std::string& to);

 private:
  FileSystem& fs_;
  OpenFile file_;
  std::string folder_, path_, shownAs_;
  std::uint64_t written_ = 0;
  bool committed_ = false;
};

}  // namespace kolvex::fs_detail
