// The process's start on Linux: standard handles, signals, its own folder,
// and paths made absolute (docs/design.md, "The process's start").
#include <fcntl.h>
#include <signal.h>
#include <sys/auxv.h>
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
// works on that game folder, not on the one its target sits in.
std::string ProgramFolder() {
  static const std::string folder = [] {
    const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (!started || !*started) throw MakeError(kPathNotFound, "the program's own file", "unknown to the system");
    std::string path = AbsolutePath(started);
    return path.substr(0, std::max<size_t>(path.find_last_of('/'), 1));
  }();
  return folder;
}

}  // namespace kolvex
