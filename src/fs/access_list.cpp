// Who may change a name on Windows (access_list.h).
#include "fs/access_list.h"

namespace kolvex {
namespace {

// Access rights, as winnt.h numbers them.
constexpr std::uint32_t kAddFile = 0x0002, kAddSubfolder = 0x0004, kDeleteChild = 0x0040, kWriteAttributes = 0x0100;
constexpr std::uint32_t kDelete = 0x00010000, kWriteDac = 0x00040000, kWriteOwner = 0x00080000;
// An entry may hold generic bits not yet mapped to the specific rights above, so they are tested
// as bits of their own.
constexpr std::uint32_t kGenericAll = 0x10000000, kGenericWrite = 0x40000000;  // GENERIC_WRITE: add names, in a folder

// Descriptor and entry layout.
constexpr std::uint16_t kDaclPresent = 0x0004;
constexpr std::uint8_t kInheritOnly = 0x08;
constexpr std::uint8_t kAllowed = 0, kAllowedObject = 5, kAllowedCallback = 9, kAllowedCallbackObject = 11;

constexpr std::string_view kSystem = "S-1-5-18", kAdministrators = "S-1-5-32-544",
                           kTrustedInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                           kCreatorOwner = "S-1-3-0", kCreatorGroup = "S-1-3-1", kOwnerRights = "S-1-3-4";

// Starts at the highest byte, as the lowest comes first: bytes 20 02 give 0x0220, 544. It checks
// no bounds, so each caller makes sure first that `size` bytes, at most 4, are there.
std::uint32_t Little(std::string_view bytes, size_t at, int size) {
  std::uint32_t value = 0;
  for (int k = size - 1; k >= 0; --k) value = (value << 8) | static_cast<unsigned char>(bytes[at + k]);
  return value;
}

// The SID at `at`, as text; empty where it runs past the end.
std::string SidAt(std::string_view bytes, size_t at) {
  if (at >= bytes.size()) return {};
  return SidText(bytes.substr(at));
}

// An empty `self` matches no one; without that test it would equal an empty SID.
bool Trusted(const std::string& sid, const std::string& self) {
  return sid == kSystem || sid == kAdministrators || sid == kTrustedInstaller || (!self.empty() && sid == self);
}

// Reads the access list at `at` into `entries`.
bool ReadAccessList(std::string_view bytes, size_t at, std::vector<AccessEntry>& entries) {
  if (at + 8 > bytes.size()) return false;
  const size_t size = Little(bytes, at + 2, 2), count = Little(bytes, at + 4, 2);
  if (at + size > bytes.size()) return false;
  // Offsets count from the list's start from here on, and no entry can reach past the size its
  // header states.
  const std::string_view list = bytes.substr(at, size);
  size_t next = 8;
  for (size_t k = 0; k < count; ++k) {
    if (next + 8 > list.size()) return false;
    const std::uint8_t type = static_cast<std::uint8_t>(list[next]), flags = static_cast<std::uint8_t>(list[next + 1]);
    const size_t aceSize = Little(list, next + 2, 2);
    // The 8 bytes are the entry's header and mask. A size of 0 would also leave `next` where it is
    // and read the same entry again.
    if (aceSize < 8 || next + aceSize > list.size()) return false;
    const std::string_view ace = list.substr(next, aceSize);
    next += aceSize;
    AccessEntry entry;
    entry.allows = type == kAllowed || type == kAllowedObject || type == kAllowedCallback || type == kAllowedCallbackObject;
    entry.inheritOnly = (flags & kInheritOnly) != 0;
    entry.mask = Little(ace, 4, 4);
    size_t sidAt = 8;
    // Object entries put a flags word and up to two 16-byte GUIDs before the SID: it starts at 12
    // with neither, at 28 with one, at 44 with both.
    if (type == kAllowedObject || type == kAllowedCallbackObject || type == 6 /* denied object */) {
      if (ace.size() < 12) return false;
      const std::uint32_t present = Little(ace, 8, 4);
      sidAt = 12 + ((present & 1) ? 16 : 0) + ((present & 2) ? 16 : 0);
    }
    entry.sid = SidAt(ace, sidAt);
    if (entry.sid.empty()) return false;
    entries.push_back(std::move(entry));
  }
  return true;
}

}  // namespace

// Bytes after the SID are ignored, so SidAt can pass all that remains. The authority is stored
// high byte first, the parts after it low byte first: 01 02, 00 00 00 00 00 05, 20 00 00 00, 20 02
// 00 00 gives "S-1-5-32-544".
std::string SidText(std::string_view bytes) {
  if (bytes.size() < 8 || bytes[0] != 1) return {};
  const size_t subs = static_cast<unsigned char>(bytes[1]);
  if (bytes.size() < 8 + 4 * subs) return {};
  std::uint64_t authority = 0;
  for (int k = 2; k < 8; ++k) authority = (authority << 8) | static_cast<unsigned char>(bytes[k]);
  std::string text = "S-1-" + std::to_string(authority);
  for (size_t k = 0; k < subs; ++k) text += "-" + std::to_string(Little(bytes, 8 + 4 * k, 4));
  return text;
}

bool ReadSecurityDescriptor(std::string_view bytes, Security& security) {
  security = {};
  if (bytes.size() < 20 || bytes[0] != 1) return false;
  const std::uint16_t control = static_cast<std::uint16_t>(Little(bytes, 2, 2));
  const size_t owner = Little(bytes, 4, 4), dacl = Little(bytes, 16, 4);
  if (owner != 0) {
    security.owner = SidAt(bytes, owner);
    if (security.owner.empty()) return false;
  }
  // A list that is present but has no entries still counts as a list: it grants nothing, whereas a
  // missing one grants everything.
  security.hasAccessList = (control & kDaclPresent) && dacl != 0;
  return !security.hasAccessList || ReadAccessList(bytes, dacl, security.entries);
}

std::string AccountName(const std::string& sid) {
  static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
      {"S-1-1-0", "Everyone"},
      {"S-1-5-11", "Authenticated Users"},
      {"S-1-5-32-545", "Users"},
      {"S-1-5-32-546", "Guests"},
      {"S-1-5-4", "INTERACTIVE"},
      {"S-1-5-7", "ANONYMOUS LOGON"},
      {"S-1-5-19", "LOCAL SERVICE"},
      {"S-1-5-20", "NETWORK SERVICE"},
      {"S-1-5-32-547", "Power Users"},
  };
  for (const auto& [known, name] : kKnown)
    if (sid == known) return std::string(name);
  return sid;
}

// The owner comes first, because Windows lets an owner rewrite the access list whatever its
// entries say. Then the first allowing entry that matters names the account. Denying entries are
// not weighed against it, so an account that one of them stops may still be named.
std::string OthersMayChange(const Security& security, NameUse use, const std::string& self) {
  if (!security.owner.empty() && !Trusted(security.owner, self)) return "it belongs to " + AccountName(security.owner);
  if (!security.hasAccessList) return "it has no access list, so Everyone may change it";
  std::uint32_t risky = kDelete | kWriteDac | kWriteOwner | kGenericAll;  // the name itself
  const char* what = "may delete, rename or replace it";
  if (use == NameUse::kLookedUpIn) {
    // Deleting the folder itself is left out here; kEntry asks about that.
    risky = kDeleteChild | kWriteDac | kWriteOwner | kGenericAll;
    what = "may delete or rename the names in it";
  } else if (use == NameUse::kMadeIn) {
    // FILE_WRITE_ATTRIBUTES too: it sets a junction on an empty folder.
    risky = kDeleteChild | kWriteDac | kWriteOwner | kGenericAll | kAddFile | kAddSubfolder | kWriteAttributes |
            kGenericWrite;
    what = "may add, delete or rename the names in it";
  }
  for (const AccessEntry& entry : security.entries) {
    // Users with mask 0x1301BF: kEntry finds kDelete (0x10000) and reports them; kLookedUpIn finds
    // none of its bits, as 0x40 is not set; kMadeIn finds 0x2, 0x4 and 0x100.
    if (!entry.allows || entry.inheritOnly || !(entry.mask & risky)) continue;
    // Placeholders for whoever makes a file later: they match no one here.
    if (entry.sid == kCreatorOwner || entry.sid == kCreatorGroup) continue;
    // The owner, who is trusted (else refused above).
    if (entry.sid == kOwnerRights || Trusted(entry.sid, self)) continue;
    return AccountName(entry.sid) + " " + what;
  }
  return {};
}

}  // namespace kolvex
