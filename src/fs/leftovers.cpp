// The temporary files that interrupted runs left, and which of them a run
// may take away (docs/design.md, "Leftovers").
#include <chrono>
#include <string>
#include <vector>

#include "fs/file_system_impl.h"
#include "fs/temporary_file.h"

namespace kolvex {

bool IsPartialCopyName(std::string_view name) {
  return name.size() >= kPartialCopyPrefix.size() + kPartialCopySuffix.size() &&
         name.substr(0, kPartialCopyPrefix.size()) == kPartialCopyPrefix &&
         name.substr(name.size() - kPartialCopySuffix.size()) == kPartialCopySuffix;
}

}  // namespace kolvex

namespace kolvex::fs_detail {

// Without the game's lock, how long a temporary file must have gone
// unwritten before a run takes it for a leftover (another run's copy is
// written without a pause, and the clocks of a share and its players may
// differ by some minutes).
constexpr std::chrono::seconds kLeftoverAge{3600};

void FileSystem::DiscardTemporaries(const GamePath& folder) {
  NodeStatus status;
  const std::string native = WithoutTrailingSeparator(Look(folder, status));
  if (status.kind != NodeKind::kFolder) return;  // none there, or something else that later steps report
  RemovePartialCopies(native);
}

void FileSystem::DiscardTemporariesBeside(const GamePath& file) {
  NodeStatus status;
  const std::string native = Look(file, status);
  if (status.kind != NodeKind::kFile) return;  // missing, or something that later steps report
  const std::string final = FinalPathOf(native, status.id);
  if (final == native) return;  // no link on the way: its folder is one of the game's own
  const std::string folder = ParentOf(final);
  if (folder != ParentOf(native)) RemovePartialCopies(folder);
}

// Removes what interrupted runs left. Under the game's lock no other run
// that holds it is at work, so every temporary file of such a run is a
// leftover. Without one (a share with no locks), or for a file whose name
// says that a run without the lock made it (one through another path to
// the same folder, whose lock this run does not see), another run may be
// writing it at this moment: only those that no one has written for a
// long while go.
void FileSystem::RemovePartialCopies(const std::string& folder) {
  std::vector<std::string> names;
  if (OsError error = os_->List(folder, names)) Fail(error, folder);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  for (const std::string& name : names) {
    if (!IsPartialCopyName(name)) continue;
    const std::string partial = folder + separator_ + name;
    if (!noOtherRunAtWork_ || name.compare(kPartialCopyPrefix.size(), kUnlockedRunsMark.size(), kUnlockedRunsMark) == 0) {
      NodeStatus status;
      if (os_->Status(partial, status) || status.kind != NodeKind::kFile) continue;
      if (status.modified > now - kLeftoverAge.count()) continue;
    }
    OsError error = os_->Remove(partial);
    if (error && error.cause != Cause::kNotFound) Fail(error, partial);
  }
}

}  // namespace kolvex::fs_detail
