// Another program's brief hold on a file, waited out (docs/design.md,
// "Other programs' holds"): primitives over the platform's own that try a
// call again while it meets a hold (Cause::kHeld: an antivirus, an indexer
// or a sync client that has the file open without sharing, a lock on a range
// of it, a lease), with growing pauses, for a bounded time a file. They also
// tell of the work as it goes, after each chunk read or copied, so that a
// window keeps answering and shows how far a long run is. Internal to the
// file-system layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fs/file_system.h"
#include "fs/primitives.h"

namespace kolvex::fs_detail {

// Only the calls that take a file's data (open, create, read, write, copy,
// rename, remove, the lock) meet another program's hold: what reads a name's
// status, security or a folder's names takes no data access, which Windows'
// share modes and leases leave alone, and an open handle meets none.
class WaitingOutHolds final : public Primitives {
 public:
  WaitingOutHolds(std::shared_ptr<Primitives> inner, std::chrono::milliseconds bound)
      : inner_(std::move(inner)), bound_(bound) {}
  // Told of the file before each pause (Held), once a call that waited goes
  // through (HeldOver), and after each chunk of a file read or copied inside
  // the system (Working: how far into it, and its size when it was opened).
  FileSystemObject::Watcher* watcher = nullptr;
  // The platform's own, which wait for nothing.
  Primitives& inner() { return *inner_; }

  char Separator() const override { return inner_->Separator(); }
  bool IgnoresCase() const override { return inner_->IgnoresCase(); }
  OsError Status(const std::string& path, NodeStatus& status) override { return inner_->Status(path, status); }
  bool IsDanglingLink(const std::string& path) override { return inner_->IsDanglingLink(path); }
  OsError FinalPath(const std::string& path, std::string& final) override { return inner_->FinalPath(path, final); }
  OsError List(const std::string& folder, std::vector<std::string>& names) override {
    return inner_->List(folder, names);
  }
  void CopyUp(const std::string& path) override { inner_->CopyUp(path); }
  OsError Open(const std::string& path, OpenFor how, Handle& handle, NodeStatus& status) override;
  OsError CreateTemporary(const std::string& path, const NodeStatus& like, Handle& handle) override;
  OsError CreateReplacement(const std::string& path, const NodeStatus& like, const std::string& replacing,
                            Handle& handle) override;
  OsError Read(Handle handle, std::uint64_t offset, char* data, std::size_t size, std::size_t& got) override;
  OsError WriteAt(Handle handle, std::uint64_t offset, const char* data, std::size_t size) override;
  OsError Clone(Handle in, Handle out) override { return inner_->Clone(in, out); }
  OsError CopyRange(Handle in, std::uint64_t offset, Handle out, std::uint64_t outOffset, std::uint64_t size,
                    std::uint64_t& copied) override;
  void StartWriteBack(Handle handle, std::uint64_t offset, std::uint64_t size) override {
    inner_->StartWriteBack(handle, offset, size);
  }
  OsError Truncate(Handle handle, std::uint64_t size) override { return inner_->Truncate(handle, size); }
  OsError Flush(Handle handle) override { return inner_->Flush(handle); }
  OsError Close(Handle handle) override;
  OsError FlushFolder(const std::string& folder) override { return inner_->FlushFolder(folder); }
  OsError Rename(const std::string& from, const std::string& to) override;
  OsError Remove(const std::string& path) override;
  OsError MakeFolder(const std::string& path, std::uint32_t like) override { return inner_->MakeFolder(path, like); }
  std::string VirtualStorePath(const std::string& path) override { return inner_->VirtualStorePath(path); }
  bool RunsAsSuperuser() override { return inner_->RunsAsSuperuser(); }
  TokenState Token() override { return inner_->Token(); }
  // Another program's hold on a folder on the way is the elevated run's
  // refusal, not waited out.
  OsError HoldFolder(const std::string& path, Handle& handle, std::string& descriptor) override {
    return inner_->HoldFolder(path, handle, descriptor);
  }
  OsError Security(const std::string& path, std::string& descriptor) override {
    return inner_->Security(path, descriptor);
  }
  OsError BecomeUser(std::uint32_t user, std::uint32_t group) override { return inner_->BecomeUser(user, group); }
  OsError NameStatus(const std::string& path, NodeStatus& status, std::string& link) override {
    return inner_->NameStatus(path, status, link);
  }
  std::string UserName(std::uint32_t user) override { return inner_->UserName(user); }
  std::string GroupName(std::uint32_t group) override { return inner_->GroupName(group); }
  OsError TryLock(const std::string& path, Handle& handle, bool& bothBuilds) override;
  OsError LockSiteOf(const std::string& path, LockSite& site) override { return inner_->LockSiteOf(path, site); }

 private:
  // Makes `call` until it meets no hold, or the file's time is up.
  OsError Patiently(const std::string& path, OsError (*call)(void*), void* context);
  template <typename Call>
  OsError Patiently(const std::string& path, Call&& call) {
    return Patiently(path, [](void* c) { return (*static_cast<std::remove_reference_t<Call>*>(c))(); }, &call);
  }
  std::chrono::steady_clock::duration& WaitedFor(const std::string& path);
  struct File;
  const File* Find(Handle handle) const;
  std::string PathOf(Handle handle) const;
  void Worked(Handle handle, std::uint64_t reached);

  std::shared_ptr<Primitives> inner_;
  std::chrono::milliseconds bound_;
  // The files of this run: each open handle's (its file and size), and the
  // time waited for each file, in its first record.
  struct File {
    std::string path;
    std::intptr_t handle;  // -1: none open now
    std::uint64_t size;
    std::chrono::steady_clock::duration waited;
  };
  std::vector<File> files_;
};

}  // namespace kolvex::fs_detail
