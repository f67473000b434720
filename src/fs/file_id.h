// Which file a name stands for, shared by the file-system object and the
// platform's primitives.
#pragma once

#include <cstdint>

namespace kolvex {

// Which file a name stands for: two names with equal ids are one file. An
// id the system could not give is unknown, and equals no other.
struct FileId {
  std::uint64_t volume = 0;     // POSIX: the device; Windows: the volume serial number
  std::uint64_t fileHigh = 0;   // Windows: the upper half of a 128-bit file id
  std::uint64_t fileLow = 0;    // POSIX: the inode; Windows: the file index (or the id's lower half)
  bool known = false;
  bool operator==(const FileId& other) const {
    return known && other.known && volume == other.volume && fileHigh == other.fileHigh && fileLow == other.fileLow;
  }
};

}  // namespace kolvex
