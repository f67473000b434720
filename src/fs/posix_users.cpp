// Who this process is on Linux, and the names of users and groups
// (posix_users.h).
#include "fs/posix_users.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kolvex::posix {
namespace {

// True in the system's first user namespace, which maps every user id to
// itself; root in any other (a rootless container, `unshare -r`) is the user
// it maps to, with no rights over anyone else's files. Where there is no
// /proc to tell, the first.
bool InTheSystemsUserNamespace() {
  std::FILE* map = std::fopen("/proc/self/uid_map", "re");
  if (!map) return true;
  unsigned long long inside = 1, outside = 1, count = 0;
  const bool whole = std::fscanf(map, "%llu %llu %llu", &inside, &outside, &count) == 3;
  unsigned long long more = 0;
  const bool another = std::fscanf(map, "%llu", &more) == 1;
  std::fclose(map);
  return whole && !another && inside == 0 && outside == 0 && count == 4294967295ull;
}

// True where the system's own root is this namespace's uid 0 (root's own
// `unshare -r`, the map `0 0 1`): root for every file root owns. A file of
// the kernel's own that only the system's root owns tells, as the user map
// tells only the namespace just above (a namespace in a rootless container
// may map 0 to its parent's 0, which is a user's): it shows as owned by 0
// only where that root is this namespace's 0 (elsewhere by the overflow id).
bool TheSystemsRootIsOurs() {
  struct stat st;
  return stat("/proc/sys/fs/file-max", &st) == 0 && st.st_uid == 0;
}

// The user database's entry for `user`, its strings in `buffer`; false
// where the system knows no such user.
bool FindUser(std::uint32_t user, passwd& entry, std::vector<char>& buffer) {
  buffer.resize(16384);
  passwd* found = nullptr;
  while (getpwuid_r(static_cast<uid_t>(user), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  return found != nullptr;
}

}  // namespace

bool RunsAsTheSystemsRoot() { return geteuid() == 0 && (InTheSystemsUserNamespace() || TheSystemsRootIsOurs()); }

std::vector<gid_t> GroupsOf(uid_t user, gid_t& primary) {
  std::vector<gid_t> groups;
  std::vector<char> buffer;
  passwd entry{};
  if (!FindUser(user, entry, buffer)) return {primary};
  primary = entry.pw_gid;
  int count = 16;
  groups.resize(static_cast<size_t>(count));
  while (getgrouplist(entry.pw_name, primary, groups.data(), &count) == -1)
    groups.resize(static_cast<size_t>(count) + 16), count = static_cast<int>(groups.size());
  groups.resize(static_cast<size_t>(count));
  return groups;
}

std::string UserName(uid_t user) {
  std::vector<char> buffer;
  passwd entry{};
  return FindUser(user, entry, buffer) ? std::string(entry.pw_name) : std::to_string(user);
}

std::string GroupName(gid_t group) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  while (getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
  return found ? std::string(entry.gr_name) : std::to_string(group);
}

}  // namespace kolvex::posix
