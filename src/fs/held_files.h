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
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "fs/primitives.h"

namespace kolvex::fs_detail {

class WaitingOutHolds final : public Primitives {
 public:
  // `whileHeld` is told of the file, before each pause; `holdOver` once a
  // call that waited goes through.
  WaitingOutHolds(std::shared_ptr<Primitives> inner, std::chrono::milliseconds bound)
      : inner_(std::move(inner)), bound_(bound) {}
  std::function<void(const std::string& path)> whileHeld;
  std::function<void()> holdOver;
  // Told after each chunk of a file read (or copied inside the system):
  // the file, how far into it, and its size when it was opened.
  std::function<void(const std::string& path, std::uint64_t done, std::uint64_t size)> working;
  // The platform's own, which wait for nothing.
  Primitives& inner() { return *inner_; }

  char Separator() const override { return inner_->Separator(); }
  bool IgnoresCase() const override { return inner_->IgnoresCase(); }
  OsError Status(const std::string& path, NodeStatus& status) override;
  bool IsDanglingLink(const std::string& path) override { return inner_->IsDanglingLink(path); }
  OsError FinalPath(const std::string& path, std::string& final) override;
  OsError List(const std::string& folder, std::vector<std::string>& names) override;
  void CopyUp(const std::string& path) override { inner_->CopyUp(path); }
  OsError Open(const std::string& path, OpenFor how, Handle& handle, NodeStatus& status) override;
  OsError CreateTemporary(const std::string& path, const NodeStatus& like, const std::string* replacing,
                          Handle& handle) override;
  OsError Read(Handle handle, std::uint64_t offset, char* data, std::size_t size, std::size_t& got) override;
  OsError WriteAt(Handle handle, std::uint64_t offset, const char* data, std::size_t size) override;
  OsError Clone(Handle in, Handle out) override { return inner_->Clone(in, out); }
  OsError CopyRange(Handle in, std::uint64_t offset, Handle out, std::uint64_t outOffset, std::uint64_t size,
                    std::uint64_t& copied) override;
  void StartWriteBack(Handle handle, std::uint64_t offset, std::uint64_t size) override {
    inner_->StartWriteBack(handle, offset, size);
  }
  OsError Truncate(Handle handle, std::uint64_t size) override;
  OsError Flush(Handle handle) override;
  OsError Close(Handle handle) override;
  OsError FlushFolder(const std::string& folder) override;
  OsError Rename(const std::string& from, const std::string& to) override;
  OsError Remove(const std::string& path) override;
  OsError MakeFolder(const std::string& path, std::uint32_t like) override;
  std::string VirtualStorePath(const std::string& path) override { return inner_->VirtualStorePath(path); }
  bool RunsAsSuperuser() override { return inner_->RunsAsSuperuser(); }
  TokenState Token() override { return inner_->Token(); }
  OsError Security(const std::string& path, std::string& descriptor) override;
  OsError BecomeUser(std::uint32_t user, std::uint32_t group) override { return inner_->BecomeUser(user, group); }
  OsError NameStatus(const std::string& path, NodeStatus& status, std::string& link) override;
  std::string UserName(std::uint32_t user) override { return inner_->UserName(user); }
  std::string GroupName(std::uint32_t group) override { return inner_->GroupName(group); }
  OsError TryLock(const std::string& path, Handle& handle, bool& bothBuilds) override;

 private:
  // Makes `call` until it meets no hold, or the file's time is up.
  OsError Patiently(const std::string& path, const std::function<OsError()>& call);
  std::string PathOf(Handle handle) const;
  void Worked(Handle handle, std::uint64_t reached);

  std::shared_ptr<Primitives> inner_;
  std::chrono::milliseconds bound_;
  std::map<std::string, std::chrono::steady_clock::duration> waited_;  // by file, in this run
  struct Opened {
    std::string path;
    std::uint64_t size = 0;
  };
  std::map<std::intptr_t, Opened> opened_;  // the file each handle is of
};

}  // namespace kolvex::fs_detail
