// Holds a read lease on a file, as a Samba server with kernel oplocks or an
// NFS server does: another process's open for writing is refused (or, when
// it may block, waits) until the lease is given up. Once the kernel asks for
// it (SIGIO), it waits GRACE_MS more, then gives it up and ends; with
// GRACE_MS of -1 it never does, and ends after SECONDS.
// Prints "leased" once it holds the lease.
// Usage: lease_holder PATH GRACE_MS SECONDS
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {
volatile sig_atomic_t asked = 0;
void OnBreak(int) { asked = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: lease_holder PATH GRACE_MS SECONDS\n");
    return 2;
  }
  const int grace = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  struct sigaction on {};
  on.sa_handler = OnBreak;
  sigaction(SIGIO, &on, nullptr);
  const int fd = open(argv[1], O_RDONLY);
  if (fd < 0 || fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    std::perror("lease_holder");
    return 1;
  }
  std::printf("leased\n");
  std::fflush(stdout);
  for (int tenth = 0; tenth < seconds * 10; ++tenth) {
    if (asked && grace >= 0) {
      usleep(static_cast<useconds_t>(grace) * 1000);
      fcntl(fd, F_SETLEASE, F_UNLCK);
      return 0;
    }
    usleep(100000);
  }
  return 0;
}
