// A file's 128-bit id as Windows gives it (FILE_ID_INFO's FileId: 16 bytes,
// the least significant first), turned into the layer's FileId. Kept apart
// from the Win32 primitives so that tests can give it known bytes.
#pragma once

#include <cstdint>

#include "fs/file_system.h"

namespace kolvex {

// An id of all zeros is none: unknown, equal to no other.
inline FileId FileIdFromBytes(std::uint64_t volume, const unsigned char (&bytes)[16]) {
  std::uint64_t low = 0, high = 0;
  for (int k = 7; k >= 0; --k) low = (low << 8) | bytes[k];
  for (int k = 15; k >= 8; --k) high = (high << 8) | bytes[k];
  return {volume, high, low, low != 0 || high != 0};
}

}  // namespace kolvex
