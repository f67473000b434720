// The process's start on Linux: standard handles, signals, its own folder,
// and paths made absolute (docs/design.md, "The process's start").
#include <fcntl.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "fs/file_system.h"

namespace kolvex {

std::string AbsolutePath(const std::string& path) {
  // ".." stays for the system to resolve: after a symlinked folder it leads
  // where the link's target lies, not back to the link's own folder.
  if (!path.empty() && path[0] == '/') return path;
  std::string here(256, '\0');
  while (!getcwd(here.data(), here.size())) {
    if (errno != ERANGE) throw MakeError(kPathNotFound, path, std::strerror(errno));
    here.resize(here.size() * 2);
  }
  here.resize(std::strlen(here.c_str()));
  return here == "/" ? "/" + path : here + "/" + path;
}

void StartProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: the open takes its place.
    int null = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    if (null < 0) null = ::open("/", O_RDONLY | O_DIRECTORY);  // no /dev: a folder, which no write reaches
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      ::close(null);
    }
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

// The folder of the path the program was started by, made absolute but
// with no link followed: a link to the program placed in a game folder
// works on that game folder, not on the one its target sits in. The folder
// is held open from the first call on: where it has moved since (a player
// renamed it while the window was open), the folder itself is meant, under
// its new name, never whatever took its old one.
std::string ProgramFolder() {
  struct Learnt {
    std::string path;
    int fd = -1;  // the folder itself
    struct stat at {};
  };
  static const Learnt learnt = [] {
    const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (!started || !*started) throw MakeError(kPathNotFound, "the program's own file", "unknown to the system");
    Learnt l;
    const std::string path = AbsolutePath(started);
    l.path = path.substr(0, std::max<size_t>(path.find_last_of('/'), 1));
    l.fd = ::open(l.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (l.fd >= 0 && fstat(l.fd, &l.at) != 0) {
      ::close(l.fd);
      l.fd = -1;
    }
    return l;
  }();
  if (learnt.fd < 0) return learnt.path;
  struct stat now {};
  if (stat(learnt.path.c_str(), &now) == 0 && now.st_dev == learnt.at.st_dev && now.st_ino == learnt.at.st_ino)
    return learnt.path;  // where it was
  // Moved: its name now, as the system knows it (from the folder itself,
  // made the current one for a moment: /proc may be closed to a run that
  // took another user's rights).
  const int here = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string moved;
  if (here >= 0 && fchdir(learnt.fd) == 0) {
    moved.resize(256);
    while (!getcwd(moved.data(), moved.size()) && errno == ERANGE) moved.resize(moved.size() * 2);
    moved.resize(std::strlen(moved.c_str()));
    (void)!fchdir(here);
  }
  if (here >= 0) ::close(here);
  if (moved.empty() || moved[0] != '/')
    throw MakeError(kPathNotFound, learnt.path, "the program's folder has moved, and where to is unknown");
  return moved;
}

std::string ProgramFile() {
  const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  return started && *started ? AbsolutePath(started) : std::string();
}

// sudo is the player's own choice, never offered.
bool CanElevate() { return false; }

bool RunsElevated() { return false; }

}  // namespace kolvex
