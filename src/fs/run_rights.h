// Whose rights a run works with when the program runs as root (a player's
// sudo): the game folder's owner's, or root's on a game that only root can
// change; and on Windows, an elevated run's refusal of a game that a
// standard user could redirect. docs/design.md, "Rights and owners", says why.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fs/access_list.h"
#include "fs/primitives.h"

namespace kolvex {

class RunRights {
 public:
  // Throws the error for a failed primitive on a path.
  using Fail = std::function<void(const OsError&, const std::string&)>;

  RunRights(Primitives& os, Fail fail) : os_(os), fail_(std::move(fail)) {}
  // Lets go of the folders the walk holds.
  ~RunRights();
  RunRights(const RunRights&) = delete;
  RunRights& operator=(const RunRights&) = delete;

  // Before the run touches any file of the game. As root on a game folder
  // that another user owns: takes that user's rights and groups for good,
  // so that the system checks every open as it would for them. As root on
  // root's own game folder, or elevated on Windows: from then on
  // RequireOnlyRootChanges checks. Nothing for any other user.
  void Take(const std::string& gameFolder);

  // Root's run on root's game, or an elevated run (Checking()): fails,
  // before any change, where another user could change what `path` leads
  // to, walking it as the system does, every link followed (docs/design.md,
  // "Rights and owners"). On Windows "another user" is anyone but SYSTEM,
  // Administrators, TrustedInstaller and the run's own user.
  void RequireOnlyRootChanges(const std::string& path);
  bool Checking() const { return rootOnRootsGame_ || elevated_; }
  // An elevated run: fails, naming it, where a target has more names (hard
  // links) than the run's own targets that are that file: another name may
  // stand where a standard user could have made it. `targets`: each
  // target's path and what it is.
  void RequireOnlyOwnLinks(const std::vector<std::pair<std::string, NodeStatus>>& targets);
  // Windows, before the window offers to go on as administrator, in a run
  // that is not elevated: the walk of an elevated run on each of `paths`
  // (the program's own file, the game folder), and the description of its
  // refusal, or of what the walk could not read; empty where it passes.
  std::string ElevatedRefusalOf(const std::vector<std::string>& paths);

  // Whose rights the run has, where it took another user's; else empty.
  std::string RightsTaken() const;
  // Whose `path` is, or that the rights taken do not reach it.
  std::string WhoseIs(const std::string& path);

 private:
  struct Name {
    NodeStatus status;
    std::string link;
  };
  Name Look(const std::string& path);
  // Another user could change names in `folder` (add them, where the run
  // works in it), unless the name at hand is root's and the folder sticky
  // (`rootsNameInIt`): why, or empty.
  std::string OthersCanChange(const std::string& folder, bool rootsNameInIt);
  // The same for an elevated run on Windows, from the owner and the access
  // list of `path` (read once in a run), for that use.
  std::string OthersMayChange(const std::string& path, NameUse use);
  // Windows, an elevated run: holds `folder`, on the way, open until the
  // run ends, so that no one may rename or delete it meanwhile, and reads
  // its descriptor through that hold. Why another program's hold keeps it
  // from that, or empty (also in the walk before the offer, which holds
  // nothing).
  std::string HoldOnTheWay(const std::string& folder);
  const std::string* KnownSecurity(const std::string& path) const;
  // Fails where another user could change a name of the walk to `path`:
  // `name`, with what it is (`entry`), looked up in `folder`.
  void RefuseWhereOthersCanChange(const std::string& path, const std::string& folder, const std::string& name,
                                  const Name& entry);
  // Fails where another user could change the names the run makes in
  // `folder`, at the end of the walk to `path`.
  void RefuseWhereOthersCanMakeNames(const std::string& path, const std::string& folder);
  [[noreturn]] void Refuse(const std::string& path, const std::string& named, const std::string& who) const;

  Primitives& os_;
  Fail fail_;
  bool rootOnRootsGame_ = false;
  bool elevated_ = false;  // Windows: an elevated run
  bool offering_ = false;  // Windows: the walk before the offer
  std::string self_;       // Windows: the run's own user (a SID)
  std::vector<std::pair<std::string, std::string>> security_;  // descriptors read in this run, by path
  std::vector<std::pair<std::string, Name>> looked_;  // names looked at in this run
  std::vector<Handle> held_;  // Windows: the folders on the way, held for the run
};

}  // namespace kolvex
