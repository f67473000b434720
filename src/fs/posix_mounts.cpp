// What /proc/self/mountinfo says of a mount (posix_mounts.h).
#include "fs/posix_mounts.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>

namespace kolvex::posix {
namespace {

// A field of mountinfo with its escapes (\040 for a space, \011, \012,
// \134) read back.
std::string Unescaped(const std::string& field) {
  std::string text;
  for (size_t k = 0; k < field.size(); ++k) {
    const auto octal = [&field](size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    // An escape is a backslash and three octal digits that all lie inside the field; a first digit
    // above 3 would not fit in a byte. \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space. Anything else
    // is kept as it stands.
    if (field[k] == '\\' && k + 3 < field.size() && field[k + 1] <= '3' && octal(k + 1) && octal(k + 2) && octal(k + 3)) {
      text += static_cast<char>((field[k + 1] - '0') * 64 + (field[k + 2] - '0') * 8 + (field[k + 3] - '0'));
      k += 3;
    } else {
      text += field[k];
    }
  }
  return text;
}

// The fields of a line, split at spaces.
std::string Field(const std::string& line, size_t& at) {
  const size_t end = line.find_first_of(" \n", at);
  std::string field = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
  // Steps past the separator, or to the line's end, where further calls return empty fields.
  at = end == std::string::npos ? line.size() : end + 1;
  return field;
}

}  // namespace

Mount MountOf(dev_t device) {
  Mount mount;
  std::FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
  if (!mounts) return mount;
  const std::string number = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, mounts)) {
    // id parent major:minor root mountpoint options... - type source options
    const std::string line = buffer;
    size_t at = 0;
    Field(line, at);
    Field(line, at);
    // The first line with this device number is the one used.
    if (Field(line, at) != number) continue;
    mount.root = Unescaped(Field(line, at));
    mount.mountPoint = Unescaped(Field(line, at));
    // The number of optional fields varies, so the lone dash that ends them is searched for.
    // Without it, `known` stays false.
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) break;
    at = dash + 3;
    Field(line, at);  // the type
    mount.source = Unescaped(Field(line, at));
    mount.known = true;
    break;
  }
  std::fclose(mounts);
  return mount;
}

// An empty source counts as elsewhere; a mount that was not found does not.
bool FromElsewhere(const Mount& mount) { return mount.known && (mount.source.empty() || mount.source[0] != '/'); }

std::string PathInSource(const Mount& mount, const std::string& canonical) {
  struct stat st;
  if (!mount.known || mount.source.empty() || mount.source[0] != '/' || stat(mount.source.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode))
    return {};
  const std::string& point = mount.mountPoint;
  // The mount point must end at a separator: /mnt/a is no prefix of /mnt/ab/x.
  if (canonical.compare(0, point.size(), point) != 0 || (canonical.size() > point.size() && point != "/" &&
                                                         canonical[point.size()] != '/'))
    return {};
  // With mount point /mnt/v, source /data and root /, /mnt/v/x becomes /data/x. A root of / is
  // dropped because `below` brings its own slash.
  std::string below = canonical.substr(point == "/" ? 0 : point.size());
  std::string root = mount.root == "/" ? "" : mount.root;
  return mount.source + root + below;
}

}  // namespace kolvex::posix
