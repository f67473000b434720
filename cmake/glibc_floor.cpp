// What keeps the Linux program starting on glibc 2.34 (Ubuntu 22.04 and the
// distributions built on it), whatever glibc it was built on.
//
// The C++ run time is linked in statically, and its std::random_device
// (which this program never uses, but which comes in with the library's
// string code) calls arc4random, new in glibc 2.36. This definition is
// found first, so the program asks for no such symbol from the system; it
// takes its bytes from the kernel (getrandom, glibc 2.25). The unwinder's
// _dl_find_object (2.35) is kept out by linking libgcc as the shared
// library every system has (CMakeLists.txt).
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" std::uint32_t arc4random(void) {
  std::uint32_t value = 0;
  auto* at = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = getrandom(at + got, sizeof value - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::abort();  // as glibc's own does where the kernel gives no randomness
    }
  }
  return value;
}
