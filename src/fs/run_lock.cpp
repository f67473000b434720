// One run at a time on a game (docs/design.md, "The lock, and runs
// without one").
#include <thread>

#include "fs/file_system_impl.h"

namespace kolvex::fs_detail {

// Keeps its primitives alive: a lock may outlive the object that took it.
class FileSystem::Lock final : public RunLock {
 public:
  Lock(std::shared_ptr<Primitives> os, Handle handle, bool bothBuilds)
      : os_(std::move(os)), handle_(handle), bothBuilds_(bothBuilds) {}
  ~Lock() override {
    if (handle_.valid()) os_->Close(handle_);
  }
  bool held() const override { return handle_.valid(); }
  bool onlyThisBuild() const override { return handle_.valid() && !bothBuilds_; }

 private:
  std::shared_ptr<Primitives> os_;
  Handle handle_;
  bool bothBuilds_;
};

// Views of a folder one above another, at most: a deeper chain is no place
// for a lock.
constexpr int kMostViews = 4;

std::unique_ptr<FileSystemObject::RunLock> FileSystem::LockGame(const GamePath& executable,
                                                               const std::function<void()>& whileWaiting) {
  const std::string native = Resolve(executable);
  auto none = [this] { return std::make_unique<Lock>(os_, Handle{}, false); };
  // Where the lock is: none on a file system other machines may reach too,
  // where it would be seen on this one only; through a view of a local
  // folder (bindfs), on the same file in that folder, where runs on the
  // folder's own path take it too. A view of a folder this user may not
  // lock there has none.
  std::string at = native;
  bool throughView = false;
  auto mayNotLockThere = [&throughView](const OsError& error) {
    return throughView && (error.cause == Cause::kAccessDenied || error.cause == Cause::kNotFound ||
                           error.cause == Cause::kNotSupported);
  };
  for (int views = 0;; ++views) {
    Primitives::LockSite site;
    if (OsError error = os_->LockSiteOf(at, site)) {
      if (mayNotLockThere(error)) return none();
      Fail(error, native);
    }
    if (site.remote || (!site.viewOf.empty() && views == kMostViews)) return none();
    if (site.viewOf.empty()) break;
    at = site.viewOf;
    throughView = true;
  }
  const auto until = std::chrono::steady_clock::now() + lockWait_;
  for (;;) {
    Handle handle;
    bool bothBuilds = false;
    OsError error = os_->TryLock(at, handle, bothBuilds);
    if (!error) {
      // Another build's run may be at work all the same: its temporary
      // files are no leftovers (RemovePartialCopies).
      noOtherRunAtWork_ = bothBuilds;
      return std::make_unique<Lock>(os_, handle, bothBuilds);
    }
    if (error.cause == Cause::kNotSupported || mayNotLockThere(error)) return none();
    if (error.cause != Cause::kInUse) Fail(error, native);
    if (std::chrono::steady_clock::now() >= until)
      throw MakeError(kPermissionDenied, native,
                      "another Kolvex Mod Installer is at work on this game folder; let it finish, then press again");
    if (whileWaiting) whileWaiting();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kolvex::fs_detail
