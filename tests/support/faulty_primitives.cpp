/*
 * Passes disk primitives on to an inner implementation, and makes one fail, crash or stop half
 * done when the plan or a test's switch says so. A call first goes through Begin, which numbers it
 * and may end it there, then to the inner call, then through End, which may turn a success into a
 * failure. Beside that it keeps a record of what has been flushed, by file id for contents and by
 * folder for names. TrackDurability starts the record, the flushes update it, PowerCut rebuilds
 * the tree from it, and Revive readies the object for another run.
 */
#include "support/faulty_primitives.h"

#include <thread>

#include "support/game_folder.h"

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <exception>
#include <iterator>
#include <tuple>

namespace kolvex::testing {
namespace {

namespace stdfs = std::filesystem;

// Contents are kept by file id and not by path, so they follow a file through a rename. Both
// halves of the id count.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> Key(const FileId& id) { return {id.volume, id.fileHigh, id.fileLow}; }

// Binary mode keeps CR LF as it is. A file that can't be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(stdfs::u8path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

FaultyPrimitives::FaultyPrimitives(FaultPlan plan, std::shared_ptr<Primitives> inner)
    : plan_(plan), inner_(std::move(inner)) {}

// The name comes from the call list, so Begin must have recorded the current call before this
// runs.
OsError FaultyPrimitives::Injected() const {
  injected_ = true;
  return {plan_.cause, "injected fault in " + calls_[static_cast<size_t>(current_)]};
}

// An index counts calls from 0 in the order recorded, failed ones included: with two calls
// recorded, the next is number 2. A crash is thrown and not returned, so callers can't handle it
// as an ordinary error, and from then on Begin throws at once without recording anything.
OsError FaultyPrimitives::Begin(const char* name) {
  if (crashed_) throw SimulatedCrash{};
  current_ = static_cast<int>(calls_.size());
  calls_.emplace_back(name);
  if (onCall) onCall(static_cast<size_t>(current_));
  if (current_ == plan_.crashAt) {
    crashed_ = true;
    throw SimulatedCrash{};
  }
  if (current_ == plan_.at && plan_.fault == Fault::kBefore) return Injected();
  // Works by name and not by index, and once: the name is cleared, so the next call of that name
  // goes through.
  if (!failNext.empty() && failNext == name) {
    failNext.clear();
    injected_ = true;
    return {failNextCause, std::string("injected fault in ") + name};
  }
  return {};
}

// A real error is returned as it is. Only a call that truly succeeded can be reported as failed
// after the fact.
OsError FaultyPrimitives::End(OsError real) {
  if (!real && current_ == plan_.at && plan_.fault == Fault::kAfter) return Injected();
  return real;
}

// --- durability ---

FaultyPrimitives::Listing FaultyPrimitives::ListNow(const std::string& folder) {
  // Asks the inner object directly, so these look-ups are not numbered and can't use up or set off
  // a planned fault.
  Listing listing;
  std::vector<std::string> names;
  if (inner_->List(folder, names)) return listing;
  for (const std::string& name : names) {
    const std::string path = folder + Separator() + name;
    std::error_code error;
    const stdfs::path native = stdfs::u8path(path);
    // Links are told apart before Status is asked, and are recorded by their target text, so
    // PowerCut can make them again as links.
    if (stdfs::is_symlink(stdfs::symlink_status(native, error))) {
      const stdfs::path target = stdfs::read_symlink(native, error);
      if (!error) listing[name] = {false, {}, Utf8(target)};
      continue;
    }
    NodeStatus status;
    if (inner_->Status(path, status) || status.kind == NodeKind::kMissing) continue;
    listing[name] = {status.kind == NodeKind::kFolder, status.id, {}};
  }
  return listing;
}

// Takes the tree as it stands for wholly flushed: names, and the bytes of the files below, folder
// by folder.
void FaultyPrimitives::Snapshot(const std::string& folder) {
  Listing listing = ListNow(folder);
  flushedFolders_[folder] = listing;
  for (const auto& [name, entry] : listing) {
    std::string path = folder + Separator() + name;
    if (!entry.link.empty()) continue;  // its target is kept where it lies
    if (entry.folder) {
      Snapshot(path);
    } else {
      flushedBytes_[Key(entry.id)] = ReadAll(path);
      pathOf_[Key(entry.id)] = path;
    }
  }
}

// A non-empty root is also the switch that makes KeepFlushed and FlushFolder update the record, so
// call this once the starting files are laid and before the run.
void FaultyPrimitives::TrackDurability(const std::string& root) {
  root_ = root;
  Snapshot(root);
}

void FaultyPrimitives::Opened(Handle handle, const std::string& path, const FileId& id) {
  openFiles_[handle.value] = id;
  pathOf_[Key(id)] = path;
}

// Reads the file back by its latest known path. Rename keeps that path current, so a file flushed
// after it was renamed is still found.
void FaultyPrimitives::KeepFlushed(Handle handle) {
  if (root_.empty()) return;
  auto open = openFiles_.find(handle.value);
  if (open == openFiles_.end()) return;
  flushedBytes_[Key(open->second)] = ReadAll(pathOf_[Key(open->second)]);
}

// With names kept, the folders list what they hold now; otherwise what they held when last
// flushed. Either way the contents are the last flushed ones. Say a new file is renamed over a
// target and the folder is not flushed: the old listing still leads to the old id, and so to the
// old bytes.
void FaultyPrimitives::PowerCut(bool namesKept) {
  struct Node {
    std::string path;
    bool folder;
    std::string bytes;
    std::string link;
  };
  std::vector<Node> kept;  // parents before children
  std::function<void(const std::string&)> collect = [&](const std::string& folder) {
    for (const auto& [name, entry] : namesKept ? ListNow(folder) : flushedFolders_[folder]) {
      std::string path = folder + Separator() + name;
      if (!entry.link.empty()) {
        kept.push_back({path, false, {}, entry.link});
      } else if (entry.folder) {
        kept.push_back({path, true, {}, {}});
        collect(path);
      } else {
        auto bytes = flushedBytes_.find(Key(entry.id));
        // A name whose bytes were never flushed comes back as an empty file.
        kept.push_back({path, false, bytes == flushedBytes_.end() ? std::string() : bytes->second, {}});
      }
    }
  };
  // Must finish before anything is removed, since with names kept it lists the folders on the
  // disk.
  collect(root_);
  for (const auto& child : stdfs::directory_iterator(stdfs::u8path(root_))) stdfs::remove_all(child.path());
  for (const Node& node : kept) {
    if (!node.link.empty()) {
      stdfs::create_symlink(stdfs::u8path(node.link), stdfs::u8path(node.path));
    } else if (node.folder) {
      stdfs::create_directory(stdfs::u8path(node.path));
    } else {
      std::ofstream(stdfs::u8path(node.path), std::ios::binary) << node.bytes;
    }
  }
}

// Indexes in the new plan count from 0 again. The flushed record, the open handles and the test's
// switches stay as they were.
void FaultyPrimitives::Revive(FaultPlan plan) {
  plan_ = plan;
  calls_.clear();
  current_ = -1;
  crashed_ = false;
  injected_ = false;
}

// --- the calls ---

OsError FaultyPrimitives::Status(const std::string& path, NodeStatus& status) {
  if (OsError e = Begin("Status")) return e;
  OsError real = inner_->Status(path, status);
  if (!real && restate) restate(path, status);
  return End(real);
}

OsError FaultyPrimitives::List(const std::string& folder, std::vector<std::string>& names) {
  if (OsError e = Begin("List")) return e;
  return End(inner_->List(folder, names));
}

OsError FaultyPrimitives::Open(const std::string& path, OpenFor how, Handle& handle, NodeStatus& status) {
  if (OsError e = Begin("Open")) return e;
  // The refusal comes after Begin, so a refused open still takes a number.
  if (how != OpenFor::kReading && (refuseEveryChange || std::find(refuseWritesTo.begin(), refuseWritesTo.end(), path) != refuseWritesTo.end())) return {Cause::kAccessDenied, "no permission to write"};
  if (beforeOpen) beforeOpen(path, how);
  OsError real = inner_->Open(path, how, handle, status);
  if (!real && sizeOnOpen) status.size = *sizeOnOpen;
  // Comes before restate, so the record holds the real id even when a test restates the status.
  if (!real) Opened(handle, path, status.id);
  if (!real && restate) restate(path, status);
  OsError result = End(real);
  if (result && !real) {  // the caller never sees the handle
    inner_->Close(handle);
    openFiles_.erase(handle.value), temporaries_.erase(handle.value);
  }
  return result;
}

OsError FaultyPrimitives::CreateTemporary(const std::string& path, const NodeStatus& like, Handle& handle) {
  return MakeTemporary(path, handle, [&] { return inner_->CreateTemporary(path, like, handle); });
}

OsError FaultyPrimitives::CreateReplacement(const std::string& path, const NodeStatus& like,
                                            const std::string& replacing, Handle& handle) {
  return MakeTemporary(path, handle, [&] { return inner_->CreateReplacement(path, like, replacing, handle); });
}

// Both ways of creating a file are recorded as "CreateTemporary", so a plan by index or name
// treats them alike.
OsError FaultyPrimitives::MakeTemporary(const std::string& path, Handle& handle, const std::function<OsError()>& make) {
  if (OsError e = Begin("CreateTemporary")) return e;
  if (refuseEveryChange) return {Cause::kAccessDenied, "no permission to create files in this folder"};
  if (beforeCreateTemporary) beforeCreateTemporary(path);
  OsError real = make();
  if (!real) {
    NodeStatus status;
    // Creation hands back no status, so the id for the record has to be asked for.
    inner_->Status(path, status);
    Opened(handle, path, status.id);
    temporaries_.insert(handle.value);
  }
  OsError result = End(real);
  // The failure is injected, so the file exists but its handle must be closed here. The file
  // itself is left in place.
  if (result && !real) {
    inner_->Close(handle);
    openFiles_.erase(handle.value), temporaries_.erase(handle.value);
  }
  return result;
}

OsError FaultyPrimitives::FinalPath(const std::string& path, std::string& final) {
  if (OsError e = Begin("FinalPath")) return e;
  return End(inner_->FinalPath(path, final));
}

OsError FaultyPrimitives::Read(Handle handle, std::uint64_t offset, char* data, std::size_t size, std::size_t& got) {
  if (OsError e = Begin("Read")) return e;
  if (readDelay.count() > 0) std::this_thread::sleep_for(readDelay);
  return End(inner_->Read(handle, offset, data, size, got));
}

OsError FaultyPrimitives::WriteAt(Handle handle, std::uint64_t offset, const char* data, std::size_t size) {
  // A copy's write, into a file that CreateTemporary made, is told apart
  // from an append to a game file.
  if (OsError e = Begin(temporaries_.count(handle.value) ? kCopyWrite : "WriteAt")) return e;
  if (ShortWriteNow()) {
    // Half, rounded down: of 9 bytes 4 are written, of 1 byte none.
    inner_->WriteAt(handle, offset, data, size / 2);
    KeepFlushed(handle);  // the worst case: the part written reached the disk
    return Injected();
  }
  return End(inner_->WriteAt(handle, offset, data, size));
}

OsError FaultyPrimitives::Clone(Handle in, Handle out) {
  if (OsError e = Begin("Clone")) return e;
  return End(inner_->Clone(in, out));
}

OsError FaultyPrimitives::CopyRange(Handle in, std::uint64_t offset, Handle out, std::uint64_t outOffset,
                                    std::uint64_t size, std::uint64_t& copied) {
  if (OsError e = Begin("CopyRange")) return e;
  if (ShortWriteNow()) {
    // One byte is copied and kept as flushed; a real error takes precedence over the injected one.
    OsError real = inner_->CopyRange(in, offset, out, outOffset, 1, copied);
    KeepFlushed(out);
    return real ? real : Injected();
  }
  return End(inner_->CopyRange(in, offset, out, outOffset, size, copied));
}

void FaultyPrimitives::StartWriteBack(Handle handle, std::uint64_t offset, std::uint64_t size) {
  Begin("StartWriteBack");  // a hint: it has no failure to report
  inner_->StartWriteBack(handle, offset, size);
}

OsError FaultyPrimitives::Truncate(Handle handle, std::uint64_t size) {
  if (OsError e = Begin("Truncate")) return e;
  return End(inner_->Truncate(handle, size));
}

OsError FaultyPrimitives::Flush(Handle handle) {
  if (OsError e = Begin("Flush")) return e;
  OsError real = inner_->Flush(handle);
  // Comes before End: a flush reported as failed afterwards has still put the bytes on the disk.
  if (!real) KeepFlushed(handle);
  return End(real);
}

OsError FaultyPrimitives::Close(Handle handle) {
  // A dying process has its files closed too: after a crash, only that.
  // A close changes nothing on the disk, and may come from a destructor,
  // where nothing may be thrown: a crash due here takes effect at the next
  // call instead.
  if (crashed_ || static_cast<int>(calls_.size()) == plan_.crashAt) {
    if (!crashed_) {
      calls_.emplace_back("Close");
      crashed_ = true;
    }
    inner_->Close(handle);
    openFiles_.erase(handle.value), temporaries_.erase(handle.value);
    return {};
  }
  if (OsError e = Begin("Close")) {
    inner_->Close(handle);  // the handle is gone either way
    openFiles_.erase(handle.value), temporaries_.erase(handle.value);
    return e;
  }
  OsError real = inner_->Close(handle);
  openFiles_.erase(handle.value), temporaries_.erase(handle.value);
  return End(real);
}

OsError FaultyPrimitives::FlushFolder(const std::string& folder) {
  if (OsError e = Begin("FlushFolder")) return e;
  folderFlushes.push_back(folder);
  OsError real = inner_->FlushFolder(folder);
  // Names become durable only here, under the folder's path as spelled by the caller. PowerCut
  // looks them up as root, separator and name, so the spelling must match.
  if (!real && !root_.empty()) flushedFolders_[folder] = ListNow(folder);
  return End(real);
}

OsError FaultyPrimitives::Rename(const std::string& from, const std::string& to) {
  if (OsError e = Begin("Rename")) return e;
  if (refuseEveryChange) return {Cause::kAccessDenied, "no permission to rename"};
  // Set to 2, it makes two renames fail as held and lets the third through.
  if (renamesInUse > 0) {
    --renamesInUse;
    return {Cause::kHeld, "held for a moment by another program"};
  }
  NodeStatus moved;
  // Asked before the rename, as the old name is gone afterwards.
  inner_->Status(from, moved);
  OsError real = inner_->Rename(from, to);
  if (!real) pathOf_[Key(moved.id)] = to;
  return End(real);
}

// Throwing while another exception unwinds the stack would end the test program. So a crash due
// now is only noted, and the caller returns an error without touching the disk.
bool FaultyPrimitives::DeadOrDyingAt(const char* name) {
  if (std::uncaught_exceptions() == 0) return false;  // not from a destructor: Begin decides
  if (crashed_) return true;
  if (static_cast<int>(calls_.size()) != plan_.crashAt) return false;
  calls_.emplace_back(name);
  crashed_ = true;
  return true;
}

OsError FaultyPrimitives::Remove(const std::string& path) {
  // A temporary file is removed from a destructor too.
  if (DeadOrDyingAt("Remove")) return {Cause::kOther, "the program died"};
  if (OsError e = Begin("Remove")) return e;
  if (refuseEveryChange) return {Cause::kAccessDenied, "no permission to remove"};
  return End(inner_->Remove(path));
}

OsError FaultyPrimitives::MakeFolder(const std::string& path, std::uint32_t like) {
  if (OsError e = Begin("MakeFolder")) return e;
  if (refuseEveryChange) return {Cause::kAccessDenied, "no permission to create folders in this folder"};
  return End(inner_->MakeFolder(path, like));
}

OsError FaultyPrimitives::TryLock(const std::string& path, Handle& handle, bool& bothBuilds) {
  if (OsError e = Begin("TryLock")) return e;
  if (noLocks) return {Cause::kNotSupported, "a network share"};
  OsError real = inner_->TryLock(path, handle, bothBuilds);
  OsError result = End(real);
  // The caller is told it has no lock, so the one really taken must be let go.
  if (result && !real) inner_->Close(handle);
  return result;
}

OsError FaultyPrimitives::LockSiteOf(const std::string& path, LockSite& site) {
  if (OsError e = Begin("LockSiteOf")) return e;
  return End(inner_->LockSiteOf(path, site));
}

OsError FaultyPrimitives::BecomeUser(std::uint32_t user, std::uint32_t group) {
  if (OsError e = Begin("BecomeUser")) return e;
  return End(inner_->BecomeUser(user, group));
}

OsError FaultyPrimitives::Security(const std::string& path, std::string& descriptor) {
  if (OsError e = Begin("Security")) return e;
  OsError real = inner_->Security(path, descriptor);
  if (restateSecurity) {
    restateSecurity(path, descriptor);
    // A descriptor supplied by the test turns a real failure into success, so a run can be shown
    // one where the inner call gives none.
    if (!descriptor.empty()) real = {};
  }
  return End(real);
}

OsError FaultyPrimitives::HoldFolder(const std::string& path, Handle& handle, std::string& descriptor) {
  if (OsError e = Begin("HoldFolder")) return e;
  // Refused before the inner call, so nothing is held. End passes this error on unchanged.
  for (const std::string& held : holdRefused)
    if (EqualsIgnoringAsciiCase(held, path)) return End({Cause::kHeld, "in use by another program"});
  OsError real = inner_->HoldFolder(path, handle, descriptor);
  // Where holding a folder isn't supported, that answer stands, whatever the test would restate.
  if (restateSecurity && real.cause != Cause::kNotSupported) {
    restateSecurity(path, descriptor);
    if (!descriptor.empty() && real) real = {};
  }
  OsError result = End(real);
  if (result && !real) inner_->Close(handle);
  return result;
}

OsError FaultyPrimitives::NameStatus(const std::string& path, NodeStatus& status, std::string& link) {
  if (OsError e = Begin("NameStatus")) return e;
  OsError real = inner_->NameStatus(path, status, link);
  if (!real && restateName) restateName(path, status, link);
  return End(real);
}

}  // namespace kolvex::testing
