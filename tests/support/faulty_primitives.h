// Primitives that wrap the platform's own and can, at one chosen call of a
// run: fail it before it takes effect, fail it after it took effect, or cut
// a write short and fail; and, at one chosen call, crash: that call and every
// later one is never made, as when the process dies there. After a crash,
// PowerCut() can put the game folder back to what a power cut would leave:
// every file as it was last flushed, and every create or rename that was not
// flushed in its folder undone. The calls are recorded in order.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fs/file_system.h"
#include "fs/primitives.h"

namespace kolvex::testing {

// The name calls() gives a WriteAt into a temporary file (a copy's bytes,
// where the system copies none itself), apart from an append's "WriteAt".
inline constexpr const char* kCopyWrite = "WriteAt (copy)";

// Thrown by the call at which a run crashes; nothing of the run goes on.
struct SimulatedCrash {};

enum class Fault { kNone, kBefore, kAfter, kShortWrite };

struct FaultPlan {
  int at = -1;  // the call to fail
  Fault fault = Fault::kNone;
  Cause cause = Cause::kDiskFull;
  int crashAt = -1;  // the call at which the run dies; -1: never
};

class FaultyPrimitives final : public Primitives {
 public:
  explicit FaultyPrimitives(FaultPlan plan = {}, std::shared_ptr<Primitives> inner = NativePrimitives());

  // Starts keeping what is flushed below `root` (a folder), for PowerCut.
  void TrackDurability(const std::string& root);
  // Rewrites the tree below the tracked root to what a power cut leaves.
  // Every file's data is as last flushed. The folders' entries are as last
  // flushed too, or, with `namesKept`, as they are now: the system may have
  // written a rename or a create to the disk on its own, before the data.
  // A symbolic link is an entry of its folder that names another: it stays
  // a link, and what it leads to is what its target's folder keeps.
  void PowerCut(bool namesKept = false);
  // The program started again on the same disk after a crash (the system
  // kept running: every file is as the dead run left it, flushed or not):
  // a new run over the same durability record, with its own plan and an
  // empty list of calls.
  void Revive(FaultPlan plan = {});

  const std::vector<std::string>& calls() const { return calls_; }
  bool crashed() const { return crashed_; }
  bool injected() const { return injected_; }  // the planned failure was reported
  std::function<void(size_t index)> onCall;  // told of each call as it starts (named in calls() already)
  // From onCall: the run dies at this call.
  void CrashHere() { plan_.crashAt = current_; }
  // The next call of this name fails with a device error (set at any time,
  // from onCall too); cleared once it fails.
  std::string failNext;
  Cause failNextCause = Cause::kIoError;  // and with this cause
  // Files that cannot be opened for writing (no permission), by path.
  std::vector<std::string> refuseWritesTo;
  // A game under a folder only administrators may change, as a standard
  // user meets it: every open for writing and every name made, renamed or
  // removed is refused (Access is denied); reading and locking work.
  bool refuseEveryChange = false;
  // The file system has no locks (a network share).
  bool noLocks = false;
  // The size Open reports instead of the file's own: a huge file, faked (a
  // 4 GiB file is too big for a test to make and read).
  std::optional<std::uint64_t> sizeOnOpen;
  // Changes what Status and Open report of a path (a system that gives
  // other ids, say).
  std::function<void(const std::string& path, NodeStatus& status)> restate;
  // The same for what NameStatus reports of a name (a reparse tag Wine
  // never gives, say).
  std::function<void(const std::string& path, NodeStatus& status, std::string& link)> restateName;
  // The folders FlushFolder was asked to flush, in order.
  std::vector<std::string> folderFlushes;
  // Told of the name a temporary file is about to be made at, before it is
  // (another program may put something there first).
  std::function<void(const std::string& path)> beforeCreateTemporary;
  // Told of each file about to be opened, and how (another program may
  // take it away first).
  std::function<void(const std::string& path, OpenFor how)> beforeOpen;
  // So many renames in a row meet a file another program holds for a
  // moment (an antivirus, an indexer), and fail in use.
  int renamesInUse = 0;
  // Each Read takes this long first: a slow disk, for a run that lasts.
  std::chrono::milliseconds readDelay{0};

  char Separator() const override { return inner_->Separator(); }
  bool IgnoresCase() const override { return inner_->IgnoresCase(); }
  OsError Status(const std::string& path, NodeStatus& status) override;
  bool IsDanglingLink(const std::string& path) override { return inner_->IsDanglingLink(path); }
  OsError List(const std::string& folder, std::vector<std::string>& names) override;
  void CopyUp(const std::string& path) override { inner_->CopyUp(path); }
  OsError Open(const std::string& path, OpenFor how, Handle& handle, NodeStatus& status) override;
  // Both are "CreateTemporary" in calls(): the temporary file of a copy,
  // and of a rewrite.
  OsError CreateTemporary(const std::string& path, const NodeStatus& like, Handle& handle) override;
  OsError CreateReplacement(const std::string& path, const NodeStatus& like, const std::string& replacing,
                            Handle& handle) override;
  OsError FinalPath(const std::string& path, std::string& final) override;
  OsError Read(Handle handle, std::uint64_t offset, char* data, std::size_t size, std::size_t& got) override;
  OsError WriteAt(Handle handle, std::uint64_t offset, const char* data, std::size_t size) override;
  OsError Clone(Handle in, Handle out) override;
  OsError CopyRange(Handle in, std::uint64_t offset, Handle out, std::uint64_t outOffset, std::uint64_t size,
                    std::uint64_t& copied) override;
  void StartWriteBack(Handle handle, std::uint64_t offset, std::uint64_t size) override;
  OsError Truncate(Handle handle, std::uint64_t size) override;
  OsError Flush(Handle handle) override;
  OsError Close(Handle handle) override;
  OsError FlushFolder(const std::string& folder) override;
  OsError Rename(const std::string& from, const std::string& to) override;
  OsError Remove(const std::string& path) override;
  OsError MakeFolder(const std::string& path, std::uint32_t like) override;
  std::string VirtualStorePath(const std::string& path) override { return inner_->VirtualStorePath(path); }
  OsError TryLock(const std::string& path, Handle& handle, bool& bothBuilds) override;
  OsError LockSiteOf(const std::string& path, LockSite& site) override;
  bool RunsAsSuperuser() override { return inner_->RunsAsSuperuser(); }
  // What Windows would say of the run's token (Wine's says nothing true).
  std::optional<TokenState> token;
  TokenState Token() override { return token ? *token : inner_->Token(); }
  // Puts another security descriptor in place of what the system gives for
  // a path (Wine keeps no access list): a test's SDDL, made binary.
  std::function<void(const std::string& path, std::string& descriptor)> restateSecurity;
  OsError Security(const std::string& path, std::string& descriptor) override;
  // Restated as Security is; `holdRefused`: folders another program holds
  // open with delete access (kHeld), by path.
  std::vector<std::string> holdRefused;
  OsError HoldFolder(const std::string& path, Handle& handle, std::string& descriptor) override;
  OsError BecomeUser(std::uint32_t user, std::uint32_t group) override;
  std::string UserName(std::uint32_t user) override { return inner_->UserName(user); }
  std::string GroupName(std::uint32_t group) override { return inner_->GroupName(group); }
  OsError NameStatus(const std::string& path, NodeStatus& status, std::string& link) override;

 private:
  // A temporary file, made by `make`, as the calls see it.
  OsError MakeTemporary(const std::string& path, Handle& handle, const std::function<OsError()>& make);
  struct Entry {
    bool folder = false;
    FileId id;
    std::string link;  // a symbolic link's target, as written in it
  };
  using Listing = std::map<std::string, Entry>;

  // Counts the call; throws at a crash; an injected failure before it.
  OsError Begin(const char* name);
  // The real result, or an injected failure after it.
  OsError End(OsError real);
  // A call that a dying process would not make, from a destructor: no
  // effect, and nothing thrown.
  bool DeadOrDyingAt(const char* name);
  bool ShortWriteNow() const { return current_ == plan_.at && plan_.fault == Fault::kShortWrite; }
  OsError Injected() const;
  void Opened(Handle handle, const std::string& path, const FileId& id);
  void KeepFlushed(Handle handle);
  Listing ListNow(const std::string& folder);
  void Snapshot(const std::string& folder);

  FaultPlan plan_;
  std::shared_ptr<Primitives> inner_;
  std::vector<std::string> calls_;
  int current_ = -1;
  bool crashed_ = false;
  mutable bool injected_ = false;

  // What a power cut keeps.
  std::string root_;
  std::map<std::string, Listing> flushedFolders_;  // by folder path
  using KeyedBytes = std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, std::string>;  // by file id
  KeyedBytes flushedBytes_;
  std::map<std::intptr_t, FileId> openFiles_;
  std::set<std::intptr_t> temporaries_;  // handles CreateTemporary gave
  KeyedBytes pathOf_;
};

// A factory of file-system objects over these primitives, for a run (the
// runs' FileSystemFactory).
inline std::function<std::unique_ptr<FileSystemObject>()> Over(std::shared_ptr<FaultyPrimitives> primitives) {
  return [primitives] { return CreateFileSystem(primitives); };
}

}  // namespace kolvex::testing
