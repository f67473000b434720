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

std::string ParentOf(const std::string& folder) {
  const size_t cut = folder.find_last_of('/');
  return cut == 0 || cut == std::string::npos ? "/" : folder.substr(0, cut);
}

// A Windows path's root ("C:\\" or "\\\\server\\share\\") and the rest after it.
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

std::string WithName(const std::string& folder, const std::string& name) {
  return folder.back() == '\\' ? folder + name : folder + "\\" + name;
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
    throw MakeError(kPermissionDenied, gameFolder,
                    "the installer runs as root and could not take the rights of " + user +
                        ", who owns the game folder (" + error.reason + "); nothing was changed");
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

std::string RunRights::OthersCanChange(const std::string& folder, const NodeStatus* entry) {
  const NodeStatus status = Look(folder).status;
  if (status.owner != kRoot) return "it belongs to " + os_.UserName(status.owner);
  // In a sticky folder only a name's owner may take it away or replace it.
  const bool rootsName = (status.modeOrAttributes & kSticky) && entry && entry->kind != NodeKind::kMissing &&
                         entry->owner == kRoot;
  if (rootsName) return {};
  if (status.modeOrAttributes & kOthersWrite) return "every user may write in it";
  if (status.modeOrAttributes & kGroupWrite) return "the group " + os_.GroupName(status.group) + " may write in it";
  return {};
}

void RunRights::RequireOnlyRootChanges(const std::string& path) {
  if (elevated_) return RequireOnlyAdministratorsChange(path);
  if (!rootOnRootsGame_) return;
  std::vector<std::string> parts;
  PushPartsOf(AbsolutePath(path), parts);
  std::string folder = "/";
  int links = 0;
  auto refuse = [&path](const std::string& named, const std::string& who) {
    throw MakeError(kPermissionDenied, named,
                    who + (named == path ? "" : ", on the way to " + path) +
                        "; the installer runs as root, and another user could put a link there to a file only "
                        "root may change; let only root change it (chown root, chmod go-w; on a drive whose mount "
                        "gives every file to every user, as FAT and exFAT mounts may, its uid= and umask= mount "
                        "options) or run the installer without sudo, as a user who may change the game folder; "
                        "nothing was changed");
  };
  while (!parts.empty()) {
    const std::string part = std::move(parts.back());
    parts.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      folder = ParentOf(folder);
      continue;
    }
    const std::string name = folder == "/" ? "/" + part : folder + "/" + part;
    const Name entry = Look(name);
    if (std::string who = OthersCanChange(folder, &entry.status); !who.empty()) refuse(folder, who);
    if (entry.status.kind == NodeKind::kMissing) break;  // the run may make it, in `folder`
    if (!entry.link.empty()) {
      if (++links > kMostLinks) throw MakeError(kPathFileAccessError, path, "too many links on the way");
      PushPartsOf(entry.link, parts);
      if (entry.link[0] == '/') folder = "/";
      continue;
    }
    if (entry.status.kind != NodeKind::kFolder) break;  // a file: the run works in its folder
    folder = name;
  }
  if (std::string who = OthersCanChange(folder, nullptr); !who.empty()) refuse(folder, who);
}

std::string RunRights::OthersMayChange(const std::string& path, NameUse use) {
  const std::string* descriptor = nullptr;
  for (const auto& [known, bytes] : security_)
    if (known == path) descriptor = &bytes;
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

void RunRights::RequireOnlyAdministratorsChange(const std::string& path) {
  std::string folder, rest;
  SplitRoot(AbsolutePath(path), folder, rest);
  std::vector<std::string> parts;
  PushPartsOf(rest, parts, '\\');
  int links = 0;
  auto refuse = [&path](const std::string& named, const std::string& who) {
    throw MakeError(kPermissionDenied, named,
                    who + (named == path ? "" : ", on the way to " + path) +
                        "; the installer runs as administrator, and another user could put a link there to a file "
                        "only administrators may change; this folder needs no administrator rights: start the "
                        "installer normally (not as administrator); nothing was changed");
  };
  while (!parts.empty()) {
    const std::string part = std::move(parts.back());
    parts.pop_back();
    if (part == ".") continue;
    const std::string name = WithName(folder, part);
    const Name entry = Look(name);
    if (std::string who = OthersMayChange(folder, NameUse::kLookedUpIn); !who.empty())
      refuse(folder, who);
    if (entry.status.kind == NodeKind::kMissing) break;  // the run may make it, in `folder`
    if (std::string who = OthersMayChange(name, NameUse::kEntry); !who.empty()) refuse(name, who);
    if (!entry.link.empty()) {  // a junction or link: the path it leads to, from its root
      if (++links > kMostLinks) throw MakeError(kPathFileAccessError, path, "too many links on the way");
      std::string linked;
      SplitRoot(entry.link, folder, linked);
      PushPartsOf(linked, parts, '\\');
      continue;
    }
    if (entry.status.kind != NodeKind::kFolder) break;  // a file: the run works in its folder
    folder = name;
  }
  if (std::string who = OthersMayChange(folder, NameUse::kMadeIn); !who.empty()) refuse(folder, who);
}

void RunRights::RequireOnlyOwnLinks(const std::vector<std::pair<std::string, NodeStatus>>& targets) {
  if (!elevated_) return;
  for (const auto& [path, status] : targets) {
    if (status.kind != NodeKind::kFile) continue;
    std::uint32_t ours = 0;
    for (const auto& other : targets)
      if (other.second.kind == NodeKind::kFile && other.second.id == status.id) ++ours;
    if (status.links > ours)
      throw MakeError(kPermissionDenied, path,
                      "it has " + std::to_string(status.links) +
                          " names (hard links), and another may stand where a standard user made it, to a file only "
                          "administrators may change; the installer runs as administrator, which this file does not "
                          "need: start the installer normally (not as administrator); nothing was changed");
  }
}

std::string RunRights::WhoseRights(const std::string& path, bool whose) {
  const std::string& user = RightsTakenOf();
  if (user.empty()) return {};
  NodeStatus status;
  const std::string rights = "the installer runs as root with the rights of " + user + ", who owns the game folder";
  if (!whose) return rights;
  if (os_.Status(path, status) || status.kind == NodeKind::kMissing) return user + " may not reach it; " + rights;
  return "it belongs to " + os_.UserName(status.owner) + "; " + rights;
}

}  // namespace kolvex
