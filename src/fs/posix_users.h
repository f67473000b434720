// Who this process is on Linux, and the names of users and groups, for the
// POSIX primitives: the user database and /proc, read only. Internal to the
// file-system layer.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kolvex::posix {

// True when this program runs as the system's root, whom no permission
// stops: not root of a user namespace other than the system's first (a
// rootless container), who is the user it maps to.
bool RunsAsTheSystemsRoot();

// The groups a process of `user` has, its supplementary ones first; where
// the system knows the user, `primary` becomes its primary group, which
// ends the list (else the list is `primary` alone).
std::vector<gid_t> GroupsOf(uid_t user, gid_t& primary);

// A user's or group's name, or its number where the system knows no name.
std::string UserName(uid_t user);
std::string GroupName(gid_t group);

}  // namespace kolvex::posix
