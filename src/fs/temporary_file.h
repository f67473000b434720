// The temporary file behind every copy and every rewrite: written beside
// its final name under the run's own name, flushed, renamed into place
// (docs/design.md, "The temporary file"). Internal to the layer.
#pragma once

#include <cstdint>
#include <memory>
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
// made new (never one that was there), written, flushed, closed, renamed
// into place and its folder flushed, or removed when it goes uncommitted.
class FileSystem::TemporaryFile {
 public:
  // For a copy of the file `like` describes, to become `to` in `folder`:
  // with its permissions (attributes); its failures are told under `to`.
  static TemporaryFile ForCopy(FileSystem& fs, std::string folder, const NodeStatus& like, std::string to) {
    return TemporaryFile(fs, std::move(folder), like, std::move(to), false);
  }
  // For the new content of `file`, which it will replace: in the folder of
  // `file`, with its permissions and its owner and group (on Windows its
  // security), or it fails with kOwnerNotKept's words before any change.
  static std::unique_ptr<TemporaryFile> Replacing(FileSystem& fs, const std::string& file, const NodeStatus& status) {
    return std::unique_ptr<TemporaryFile>(new TemporaryFile(fs, fs.ParentOf(file), status, file, true));
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();
  Handle handle() const { return file_.handle; }
  const std::string& path() const { return path_; }

  // Appends the bytes of `in` from `begin` up to `end`,
  // inside the system where it can, having the system write each chunk to
  // the disk as soon as it is copied, so that the final flush finds little
  // left to do. Returns how many bytes it copied: fewer when `in` shrank
  // meanwhile.
  std::uint64_t Append(const OpenFile& in, std::uint64_t begin, std::uint64_t end);

  // Puts it in place of `to`, durably.
  void CommitAs(const std::string& to);

 private:
  TemporaryFile(FileSystem& fs, std::string folder, const NodeStatus& like, std::string shownAs, bool replacing);
  FileSystem& fs_;
  OpenFile file_;
  std::string folder_, path_;  // file_ is told under the name it will have
  std::uint64_t written_ = 0;
  bool committed_ = false;
};

}  // namespace kolvex::fs_detail
