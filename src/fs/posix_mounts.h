// What /proc/self/mountinfo says of a mount, for the Linux primitives'
// lock: a FUSE file system on no local device or file (sshfs, rclone), and
// one that is a view of a local folder (bindfs, the desktop's document
// portal). Reading only; internal to the file-system layer.
#pragma once

#include <sys/types.h>

#include <string>

namespace kolvex::posix {

struct Mount {
  bool known = false;      // the mount of the device was found
  std::string source;      // as mountinfo names it: a path, "user@host:path", "remote:"
  std::string mountPoint;  // where it is mounted
  std::string root;        // the folder of the source the mount shows
};

// The mount of device `device` (its major:minor), as this process sees it.
Mount MountOf(dev_t device);

// True when `mount` names something other than a local path as its source:
// another machine's folder, maybe.
bool FromElsewhere(const Mount& mount);

// For a mount that shows a local folder (its source a folder's path), the
// path of the file `canonical` (every link resolved, below the mount point)
// in that folder; empty for any other mount or path.
std::string PathInSource(const Mount& mount, const std::string& canonical);

}  // namespace kolvex::posix
