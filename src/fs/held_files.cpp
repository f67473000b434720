// Another program's brief hold on a file, waited out (held_files.h).
#include "fs/held_files.h"

#include <algorithm>
#include <thread>

namespace kolvex::fs_detail {

OsError WaitingOutHolds::Patiently(const std::string& path, OsError (*call)(void*), void* context) {
  // From a fiftieth of a second up to half a second: a scan of a small file
  // is over at once, and a long hold costs few tries.
  auto pause = std::chrono::milliseconds(20);
  bool waitedHere = false;
  for (;;) {
    OsError error = call(context);
    if (error.cause != Cause::kHeld) {
      if (waitedHere && watcher) watcher->HeldOver();
      return error;
    }
    auto& waited = WaitedFor(path);
    if (waited >= bound_) return error;
    if (watcher) watcher->Held(path);
    // (The pauses count as planned, whatever the clock says of them.)
    const auto step = std::min<std::chrono::steady_clock::duration>(pause, bound_ - waited);
    std::this_thread::sleep_for(step);
    waited += step;
    waitedHere = true;
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
}

// The first record of the file holds the time waited for it.
std::chrono::steady_clock::duration& WaitingOutHolds::WaitedFor(const std::string& path) {
  for (File& file : files_)
    if (file.path == path) return file.waited;
  files_.push_back({path, -1, 0, {}});
  return files_.back().waited;
}

const WaitingOutHolds::File* WaitingOutHolds::Find(Handle handle) const {
  for (const File& file : files_)
    if (file.handle == handle.value && handle.valid()) return &file;
  return nullptr;
}

std::string WaitingOutHolds::PathOf(Handle handle) const {
  const File* found = Find(handle);
  return found ? found->path : std::string();
}

void WaitingOutHolds::Worked(Handle handle, std::uint64_t reached) {
  const File* found = Find(handle);
  if (watcher && found) watcher->Working(found->path, reached, found->size);
}

OsError WaitingOutHolds::Open(const std::string& path, OpenFor how, Handle& handle, NodeStatus& status) {
  OsError error = Patiently(path, [&] { return inner_->Open(path, how, handle, status); });
  if (!error) files_.push_back({path, handle.value, status.size, {}});
  return error;
}

OsError WaitingOutHolds::CreateTemporary(const std::string& path, const NodeStatus& like, Handle& handle) {
  OsError error = Patiently(path, [&] { return inner_->CreateTemporary(path, like, handle); });
  if (!error) files_.push_back({path, handle.value, like.size, {}});
  return error;
}

OsError WaitingOutHolds::CreateReplacement(const std::string& path, const NodeStatus& like,
                                           const std::string& replacing, Handle& handle) {
  OsError error = Patiently(path, [&] { return inner_->CreateReplacement(path, like, replacing, handle); });
  if (!error) files_.push_back({path, handle.value, like.size, {}});
  return error;
}

OsError WaitingOutHolds::Read(Handle handle, std::uint64_t offset, char* data, std::size_t size, std::size_t& got) {
  OsError error = Patiently(PathOf(handle), [&] { return inner_->Read(handle, offset, data, size, got); });
  if (!error) Worked(handle, offset + got);
  return error;
}

OsError WaitingOutHolds::WriteAt(Handle handle, std::uint64_t offset, const char* data, std::size_t size) {
  return Patiently(PathOf(handle), [&] { return inner_->WriteAt(handle, offset, data, size); });
}

OsError WaitingOutHolds::CopyRange(Handle in, std::uint64_t offset, Handle out, std::uint64_t outOffset,
                                   std::uint64_t size, std::uint64_t& copied) {
  // (Between two open handles: no other program's hold to meet.)
  OsError error = inner_->CopyRange(in, offset, out, outOffset, size, copied);
  if (!error) Worked(in, offset + copied);
  return error;
}

OsError WaitingOutHolds::Close(Handle handle) {
  for (File& file : files_)
    if (file.handle == handle.value) file.handle = -1;
  return inner_->Close(handle);
}

// A rename meets a hold on either name: the new file's (a scanner looking
// at the copy just written) or the one it replaces.
OsError WaitingOutHolds::Rename(const std::string& from, const std::string& to) {
  return Patiently(to, [&] { return inner_->Rename(from, to); });
}

OsError WaitingOutHolds::Remove(const std::string& path) {
  return Patiently(path, [&] { return inner_->Remove(path); });
}

// Another installer's lock is kInUse, which LockGame waits for; a hold on
// the executable itself (a scanner) is another program's, waited out here.
OsError WaitingOutHolds::TryLock(const std::string& path, Handle& handle, bool& bothBuilds) {
  return Patiently(path, [&] { return inner_->TryLock(path, handle, bothBuilds); });
}

}  // namespace kolvex::fs_detail
