#include "fs/run_rights.h"

#include "fs/file_system.h"

namespace kolvex {
namespace {

constexpr std::uint32_t kRoot = 0;
constexpr std::uint32_t kGroupWrite = 020, kOthersWrite = 02, kSticky = 01000;
// As many links as the system follows in one path before it gives up.
constexpr int kMostLinks = 40;

// The user whose rights this process took, for the rest of its life (a
// window's later runs have them too); empty while it has its own.
std::string& RightsTakenOf() {
  static std::string user;
  return user;
}

// The parts of `path`, last first: the next one to walk is at the back.
void PushPartsOf(const std::string& path, std::vector<std::string>& parts, char separator = '/') {
  for (size_t end = path.size(); end > 0;) {
    const size_t cut = path.find_last_of(separator, end - 1);
    const size_t begin = cut == std::string::npos ? 0 : cut + 1;
    if (end > begin) parts.push_back(path.substr(begin, end - begin));
    if (cut == std::string::npos) break;
    end = cut;
  }
}

// A Windows path's root (C:\ or \\server\share\) and the rest after it.
void SplitRoot(const std::string& path, std::string& root, std::string& rest) {
  size_t cut = 2;
  if (path.rfind("\\\\", 0) == 0) {
    const size_t server = path.find('\\', 2);
    cut = server == std::string::npos ? path.size() : path.find('\\', server + 1);
    if (cut == std::string::npos) cut = path.size();
  }
  root = path.substr(0, cut) + "\\";
  rest = cut + 1 < path.size() ? path.substr(cut + 1) : "";
}

}  // namespace

void RunRights::Take(const std::string& gameFolder) {
  if (const TokenState token = os_.Token(); token.elevated) {
    elevated_ = true;
    self_ = token.user;
    return;
  }
  if (!os_.RunsAsSuperuser()) return;
  NodeStatus game;
  if (OsError error = os_.Status(gameFolder, game)) fail_(error, gameFolder);
  // A missing game folder has no executable either: the run says so.
  if (game.kind != NodeKind::kFolder) return;
  if (game.owner == kRoot) {
    rootOnRootsGame_ = true;
    return;
  }
  const std::string user = os_.UserName(game.owner);
  if (OsError error = os_.BecomeUser(game.owner, game.group))
    throw MakeUnchangedError(kPermissionDenied, gameFolder,
                             "the installer runs as root and could not take the rights of " + user +
                                 ", who owns the game folder (" + error.reason + ")");
  RightsTakenOf() = user;
}

RunRights::Name RunRights::Look(const std::string& path) {
  for (const auto& [known, name] : looked_)
    if (known == path) return name;
  Name name;
  if (OsError error = os_.NameStatus(path, name.status, name.link)) fail_(error, path);
  looked_.emplace_back(path, name);
  return name;
}

std::string RunRights::OthersCanChange(const std::string& folder, bool rootsNameInIt) {
  const NodeStatus status = Look(folder).status;
  if (status.owner != kRoot) return "it belongs to " + os_.UserName(status.owner);
  // In a sticky folder only a name's owner may take it away or replace it.
  if ((status.modeOrAttributes & kSticky) && rootsNameInIt) return {};
  if (status.modeOrAttributes & kOthersWrite) return "every user may write in it";
  if (status.modeOrAttributes & kGroupWrite) return "the group " + os_.GroupName(status.group) + " may write in it";
  return {};
}

void RunRights::Refuse(const std::string& path, const std::string& named, const std::string& who) const {
  const std::string onTheWay = named == path ? "" : ", on the way to " + path;
  if (offering_)
    throw MakeError(kPermissionDenied, named,
                    who + onTheWay +
                        "; run as administrator, the installer would refuse it, since another user could change it "
                        "or put a link there to a file only administrators may change");
  if (elevated_)
    throw MakeUnchangedError(
        kPermissionDenied, named,
        who + onTheWay +
            "; the installer runs as administrator, and another user could put a link there to a file "
            "only administrators may change; this folder needs no administrator rights: start the "
            "installer normally (not as administrator)");
  throw MakeUnchangedError(
      kPermissionDenied, named,
      who + onTheWay +
          "; the installer runs as root, and another user could put a link there to a file only "
          "root may change; let only root change it (chown root, chmod go-w; on a drive whose mount "
          "gives every file to every user, as FAT and exFAT mounts may, its uid= and umask= mount "
          "options) or run the installer without sudo, as a user who may change the game folder");
}

void RunRights::RefuseWhereOthersCanChange(const std::string& path, const std::string& folder,
                                           const std::string& name, const Name& entry) {
  const bool there = entry.status.kind != NodeKind::kMissing;
  std::string who, named = folder;
  if (!elevated_) {
    who = OthersCanChange(folder, there && entry.status.owner == kRoot);
  } else {
    who = HoldOnTheWay(folder);
    if (who.empty()) who = OthersMayChange(folder, NameUse::kLookedUpIn);
    if (who.empty() && there) {
      named = name;
      if (entry.status.kind == NodeKind::kFolder) who = HoldOnTheWay(name);
      if (who.empty()) who = OthersMayChange(name, NameUse::kEntry);
    }
  }
  if (!who.empty()) Refuse(path, named, who);
}

void RunRights::RefuseWhereOthersCanMakeNames(const std::string& path, const std::string& folder) {
  std::string who;
  if (!elevated_) {
    who = OthersCanChange(folder, false);
  } else {
    who = HoldOnTheWay(folder);
    if (who.empty()) who = OthersMayChange(folder, NameUse::kMadeIn);
  }
  if (!who.empty()) Refuse(path, folder, who);
}

void RunRights::RequireOnlyRootChanges(const std::string& path) {
  if (!Checking()) return;
  const char separator = os_.Separator();
  std::string folder = "/";
  std::vector<std::string> parts;
  // The parts of a path to walk next: from its root where it has one (a
  // link's target may be relative to the folder the link is in).
  auto walk = [&](const std::string& from) {
    std::string rest = from;
    if (separator == '\\') {
      SplitRoot(from, folder, rest);
    } else if (!from.empty() && from[0] == '/') {
      folder = "/";
    }
    PushPartsOf(rest, parts, separator);
  };
  walk(AbsolutePath(path));
  int links = 0;
  while (!parts.empty()) {
    const std::string part = std::move(parts.back());
    parts.pop_back();
    if (part == ".") continue;
    if (part == "..") {  // Linux only: Windows paths have none left
      folder = ParentOf(folder, '/');
      continue;
    }
    const std::string name = folder.back() == separator ? folder + part : folder + separator + part;
    const Name entry = Look(name);
    RefuseWhereOthersCanChange(path, folder, name, entry);
    if (entry.status.kind == NodeKind::kMissing) break;  // the run may make it, in `folder`
    // Only a name surrogate stands for another name (on Windows; Wine gives
    // its Unix links no tag): a compressed file, a deduplicated one or a
    // cloud placeholder is the file itself, and a folder a volume is mounted
    // on with no path the system tells is walked as the folder it shows.
    const bool surrogate = entry.status.reparseTag == 0 || entry.status.NameSurrogate();
    if (!entry.link.empty() && surrogate) {
      if (++links > kMostLinks) throw MakeError(kPathFileAccessError, path, "too many links on the way");
      walk(entry.link);
      continue;
    }
    if (entry.status.kind != NodeKind::kFolder) break;  // a file: the run works in its folder
    folder = name;
  }
  RefuseWhereOthersCanMakeNames(path, folder);
}

RunRights::~RunRights() {
  for (Handle handle : held_) os_.Close(handle);
}

std::string RunRights::HoldOnTheWay(const std::string& folder) {
  if (offering_ || KnownSecurity(folder)) return {};
  Handle handle;
  std::string bytes;
  const OsError error = os_.HoldFolder(folder, handle, bytes);
  if (error.cause == Cause::kHeld)
    return "another program has it open with the right to delete or rename it, which the installer cannot tell "
           "from a standard user's";
  if (error.cause == Cause::kNotSupported) return {};
  if (error) fail_(error, folder);
  if (handle.valid()) held_.push_back(handle);
  security_.emplace_back(folder, std::move(bytes));
  return {};
}

const std::string* RunRights::KnownSecurity(const std::string& path) const {
  for (const auto& [known, bytes] : security_)
    if (known == path) return &bytes;
  return nullptr;
}

std::string RunRights::OthersMayChange(const std::string& path, NameUse use) {
  const std::string* descriptor = KnownSecurity(path);
  if (!descriptor) {
    std::string bytes;
    OsError error = os_.Security(path, bytes);
    if (error && error.cause != Cause::kNotSupported) fail_(error, path);
    security_.emplace_back(path, std::move(bytes));
    descriptor = &security_.back().second;
  }
  if (descriptor->empty()) return "its drive keeps no access lists (FAT), so every user may change it";
  Security security;
  if (!ReadSecurityDescriptor(*descriptor, security)) return "its access list could not be read";
  return kolvex::OthersMayChange(security, use, self_);
}

void RunRights::RequireOnlyOwnLinks(const std::vector<std::pair<std::string, NodeStatus>>& targets) {
  if (!elevated_) return;
  for (const auto& [path, status] : targets) {
    if (status.kind != NodeKind::kFile) continue;
    std::uint32_t ours = 0;
    for (const auto& other : targets)
      if (other.second.kind == NodeKind::kFile && other.second.id == status.id) ++ours;
    if (status.links > ours)
      throw MakeUnchangedError(
          kPermissionDenied, path,
          "it has " + std::to_string(status.links) +
              " names (hard links), and another may stand where a standard user made it, to a file only "
              "administrators may change; the installer runs as administrator, which this file does not "
              "need: start the installer normally (not as administrator)");
  }
}

std::string RunRights::ElevatedRefusalOf(const std::vector<std::string>& paths) {
  const bool elevated = elevated_;
  elevated_ = offering_ = true;
  self_ = os_.Token().user;
  std::string refusal;
  try {
    for (const std::string& path : paths) RequireOnlyRootChanges(path);
  } catch (const FileSystemError& error) {
    refusal = error.description();
  }
  elevated_ = elevated;
  offering_ = false;
  return refusal;
}

std::string RunRights::RightsTaken() const {
  const std::string& user = RightsTakenOf();
  return user.empty() ? std::string() : "the installer runs as root with the rights of " + user + ", who owns the game folder";
}

std::string RunRights::WhoseIs(const std::string& path) {
  NodeStatus status;
  if (os_.Status(path, status) || status.kind == NodeKind::kMissing) return RightsTakenOf() + " may not reach it";
  return "it belongs to " + os_.UserName(status.owner);
}

}  // namespace kolvex
