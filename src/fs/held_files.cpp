// Another program's brief hold on a file, waited out (held_files.h).
#include "fs/held_files.h"

#include <algorithm>
#include <thread>

namespace kolvex::fs_detail {

OsError WaitingOutHolds::Patiently(const std::string& path, const std::function<OsError()>& call) {
  // From a fiftieth of a second up to half a second: a scan of a small file
  // is over at once, and a long hold costs few tries.
  auto pause = std::chrono::milliseconds(20);
  bool waitedHere = false;
  for (;;) {
    OsError error = call();
    if (error.cause != Cause::kHeld) {
      if (waitedHere && holdOver) holdOver();
      return error;
    }
    auto& waited = waited_[path];
    if (waited >= bound_) return error;
    if (whileHeld) whileHeld(path);
    const auto step = std::min<std::chrono::steady_clock::duration>(pause, bound_ - waited);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(step);
    waited += std::chrono::steady_clock::now() - start;
    waitedHere = true;
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
}

std::string WaitingOutHolds::PathOf(Handle handle) const {
  auto found = opened_.find(handle.value);
  return found == opened_.end() ? std::string() : found->second.path;
}

void WaitingOutHolds::Worked(Handle handle, std::uint64_t reached) {
  auto found = opened_.find(handle.value);
  if (working && found != opened_.end()) working(found->second.path, reached, found->second.size);
}

OsError WaitingOutHolds::Status(const std::string& path, NodeStatus& status) {
  return Patiently(path, [&] { return inner_->Status(path, status); });
}

OsError WaitingOutHolds::FinalPath(const std::string& path, std::string& final) {
  return Patiently(path, [&] { return inner_->FinalPath(path, final); });
}

OsError WaitingOutHolds::List(const std::string& folder, std::vector<std::string>& names) {
  return Patiently(folder, [&] { return inner_->List(folder, names); });
}

OsError WaitingOutHolds::Open(const std::string& path, OpenFor how, Handle& handle, NodeStatus& status) {
  OsError error = Patiently(path, [&] { return inner_->Open(path, how, handle, status); });
  if (!error) opened_[handle.value] = {path, status.size};
  return error;
}

OsError WaitingOutHolds::CreateTemporary(const std::string& path, const NodeStatus& like, const std::string* replacing,
                                         Handle& handle) {
  OsError error = Patiently(path, [&] { return inner_->CreateTemporary(path, like, replacing, handle); });
  if (!error) opened_[handle.value] = {path, like.size};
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
  OsError error = Patiently(PathOf(in), [&] { return inner_->CopyRange(in, offset, out, outOffset, size, copied); });
  if (!error) Worked(in, offset + copied);
  return error;
}

OsError WaitingOutHolds::Truncate(Handle handle, std::uint64_t size) {
  return Patiently(PathOf(handle), [&] { return inner_->Truncate(handle, size); });
}

OsError WaitingOutHolds::Flush(Handle handle) {
  return Patiently(PathOf(handle), [&] { return inner_->Flush(handle); });
}

OsError WaitingOutHolds::Close(Handle handle) {
  opened_.erase(handle.value);
  return inner_->Close(handle);
}

OsError WaitingOutHolds::FlushFolder(const std::string& folder) {
  return Patiently(folder, [&] { return inner_->FlushFolder(folder); });
}

// A rename meets a hold on either name: the new file's (a scanner looking
// at the copy just written) or the one it replaces.
OsError WaitingOutHolds::Rename(const std::string& from, const std::string& to) {
  return Patiently(to, [&] { return inner_->Rename(from, to); });
}

OsError WaitingOutHolds::Remove(const std::string& path) {
  return Patiently(path, [&] { return inner_->Remove(path); });
}

OsError WaitingOutHolds::MakeFolder(const std::string& path, std::uint32_t like) {
  return Patiently(path, [&] { return inner_->MakeFolder(path, like); });
}

OsError WaitingOutHolds::Security(const std::string& path, std::string& descriptor) {
  return Patiently(path, [&] { return inner_->Security(path, descriptor); });
}

OsError WaitingOutHolds::NameStatus(const std::string& path, NodeStatus& status, std::string& link) {
  return Patiently(path, [&] { return inner_->NameStatus(path, status, link); });
}

// Another installer's lock is kInUse, which LockGame waits for; a hold on
// the executable itself (a scanner) is another program's, waited out here.
OsError WaitingOutHolds::TryLock(const std::string& path, Handle& handle, bool& bothBuilds) {
  return Patiently(path, [&] { return inner_->TryLock(path, handle, bothBuilds); });
}

}  // namespace kolvex::fs_detail
