// Paths as the system resolves them: the game's relative paths in the
// platform's separator, each part matched in letter case where there is no
// exact entry (docs/design.md, "Paths as the system resolves them").
#include <string>
#include <vector>

#include "fs/file_system_impl.h"

namespace kolvex {

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(static_cast<unsigned char>(a[i])) != AsciiLower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string ParentOf(const std::string& path, char separator) {
  const size_t cut = path.find_last_of(separator);
  if (cut == std::string::npos) return ".";
  return cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
}

std::string LexicallyNormal(const std::string& path, char separator) {
  const size_t root = path.find_first_not_of(separator);  // a leading \\ (a share) or / stays
  std::vector<std::string> parts;
  size_t at = root == std::string::npos ? path.size() : root;
  while (at < path.size()) {
    size_t end = path.find(separator, at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (root == 0) {
        parts.push_back(part);  // a relative path may climb
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out = path.substr(0, root == std::string::npos ? path.size() : root);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace kolvex

namespace kolvex::fs_detail {

std::string FileSystem::ParentOf(const std::string& path) const { return kolvex::ParentOf(path, separator_); }

std::string FileSystem::WithoutTrailingSeparator(std::string path) const {
  while (path.size() > 1 && path.back() == separator_) path.pop_back();
  return path;
}

// The last part of `path` as its folder spells it.
std::string FileSystem::NameOnDisk(const std::string& path) {
  std::string name = path.substr(path.find_last_of(separator_) + 1);
  if (!os_->IgnoresCase()) return name;  // resolved: spelt as on disk already
  std::vector<std::string> names;
  if (OsError error = os_->List(ParentOf(path), names)) Fail(error, ParentOf(path));
  for (const std::string& entry : names)
    if (EqualsIgnoringAsciiCase(entry, name)) return entry;
  return name;
}

// The entry of `folder` named `name`, or else the first (in byte order)
// whose name differs from it only in ASCII case, or else `name` itself.
std::string FileSystem::MatchEntry(const std::string& folder, std::string_view name) {
  NodeStatus status;
  const std::string exact = folder + separator_ + std::string(name);
  if (OsError error = os_->Status(exact, status)) Fail(error, exact);
  if (status.kind != NodeKind::kMissing) return std::string(name);
  std::vector<std::string> names;
  const std::string listed = folder.empty() ? std::string(1, separator_) : folder;
  if (OsError error = os_->List(listed, names)) {
    if (error.cause == Cause::kNotFound) return std::string(name);  // the folder itself is missing
    Fail(error, listed);
  }
  std::string best;
  for (const std::string& entry : names)
    if (EqualsIgnoringAsciiCase(entry, name) && (best.empty() || entry < best)) best = entry;
  return best.empty() ? std::string(name) : best;
}

namespace {
// A game path as the key of what this run found it to be.
std::string KeyOf(const GamePath& path) { return path.folder + '\0' + std::string(path.relative); }
}  // namespace

// The native path of `path`: the game folder as it is, then the relative
// part with the platform's separator, each part matched to an entry that
// differs only in letter case where there is no exact one (game files
// copied from Windows keep odd case). A trailing backslash stays a
// trailing separator. Resolve answers as this run found the path before,
// where it did; Look finds it now, and gives what stands there in `found`.
std::string FileSystem::Resolve(const GamePath& path) {
  auto known = resolved_.find(KeyOf(path));
  if (known != resolved_.end()) return known->second;
  NodeStatus status;
  return Look(path, status);
}

std::string FileSystem::Look(const GamePath& path, NodeStatus& found) {
  std::string exact = path.folder;
  for (char c : path.relative) exact += c == '\\' ? separator_ : c;
  if (OsError error = os_->Status(exact, found)) Fail(error, exact);
  std::string native = exact;
  if (found.kind == NodeKind::kMissing && !os_->IgnoresCase()) {
    native = path.folder;
    std::string_view rest = path.relative;
    while (!rest.empty()) {
      if (rest.front() == '\\') {
        rest.remove_prefix(1);
        continue;
      }
      const size_t end = rest.find('\\');
      const std::string entry = MatchEntry(native, rest.substr(0, end));
      native += separator_;
      native += entry;
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    if (!path.relative.empty() && path.relative.back() == '\\') native += separator_;
    if (OsError error = os_->Status(native, found)) Fail(error, native);
  }
  if (found.kind != NodeKind::kMissing) resolved_[KeyOf(path)] = native;
  return native;
}

}  // namespace kolvex::fs_detail
