// Who may change a name on Windows, read from the name's security
// descriptor: its owner and its access list. An elevated run uses it to
// refuse, before any change, a game that a standard user could redirect
// (docs/design.md, "Rights and owners"). Plain data and pure functions, with
// no system call: the descriptor's bytes are read as Windows documents them
// (a self-relative SECURITY_DESCRIPTOR, its ACL and ACEs, binary SIDs).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kolvex {

struct AccessEntry {
  bool allows = false;       // an allowing entry; a denying one only takes rights away
  bool inheritOnly = false;  // for what is made in the folder later, not for the folder itself
  std::uint32_t mask = 0;
  std::string sid;  // as text: "S-1-5-32-544"
};

struct Security {
  std::string owner;           // empty where the descriptor names none
  bool hasAccessList = false;  // false: no access list at all (NULL), which lets everyone do anything
  std::vector<AccessEntry> entries;
};

// Reads a self-relative security descriptor, as GetFileSecurityW gives it.
// False where the bytes are not one (then `security` says nothing).
bool ReadSecurityDescriptor(std::string_view bytes, Security& security);
// A binary SID as text ("S-1-5-18"); empty where the bytes are not one.
std::string SidText(std::string_view bytes);

// What the run does with a name, which decides the rights that matter.
enum class NameUse {
  kEntry,       // a name the run uses (a folder on the way, a target): may anyone delete, rename or replace it?
  kLookedUpIn,  // a folder a name is looked up in: may anyone delete or rename the names in it?
  kMadeIn,      // a folder the run makes names in: that, and may anyone add names to it?
};

// Who besides SYSTEM, Administrators, TrustedInstaller and `self` (the run's
// own user) may change what the name leads to, for that use, or owns it: a
// few words for the message ("Everyone may delete or rename the names in
// it"); empty where no one else may.
std::string OthersMayChange(const Security& security, NameUse use, const std::string& self);

// The name of a well-known account ("Everyone", "Authenticated Users"), or
// the SID itself.
std::string AccountName(const std::string& sid);

}  // namespace kolvex
