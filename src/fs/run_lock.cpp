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

std::unique_ptr<FileSystemObject::RunLock> FileSystem::LockGame(const GamePath& executable,
                                                               const std::function<void()>& whileWaiting) {
  const std::string native = Resolve(executable);
  const auto until = std::chrono::steady_clock::now() + lockWait_;
  for (;;) {
    Handle handle;
    bool bothBuilds = false;
    OsError error = os_->TryLock(native, handle, bothBuilds);
    if (!error) {
      // Another build's run may be at work all the same: its temporary
      // files are no leftovers (RemovePartialCopies).
      noOtherRunAtWork_ = bothBuilds;
      return std::make_unique<Lock>(os_, handle, bothBuilds);
    }
    if (error.cause == Cause::kNotSupported) return std::make_unique<Lock>(os_, Handle{}, false);
    if (error.cause != Cause::kInUse) Fail(error, native);
    if (std::chrono::steady_clock::now() >= until)
      throw MakeError(kPermissionDenied, native,
                      "another Kolvex Mod Installer is at work on this game folder; let it finish, then press again");
    if (whileWaiting) whileWaiting();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kolvex::fs_detail
