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

// A 128-bit id as Windows gives it (FILE_ID_INFO's FileId: 16 bytes, the
// least significant first). All zeros is none: unknown, equal to no other.
inline FileId FileIdFromBytes(std::uint64_t volume, const unsigned char (&bytes)[16]) {
  std::uint64_t low = 0, high = 0;
  for (int k = 7; k >= 0; --k) low = (low << 8) | bytes[k];
  for (int k = 15; k >= 8; --k) high = (high << 8) | bytes[k];
  return {volume, high, low, low != 0 || high != 0};
}

}  // namespace kolvex
