// An elevated run on Windows changes only what no standard user could have
// redirected. Wine shows no real token and keeps no access list, so the
// verdict is held by access lists written as SDDL, and the walk by Wine's
// own descriptors (made from Unix modes) with the token Windows would give
// handed to the run by the test's primitives.
#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "fs/access_list.h"
#include "fs/primitives.h"
#include "fs/win32_support.h"
#include "install/command_line.h"
#include "support/faulty_primitives.h"
#include "support/game_folder.h"
#include "support/sddl_descriptor.h"

namespace kolvex::testing {
namespace {

// A descriptor whose access list is NULL (which lets everyone do anything),
// owned by Administrators, made by hand: Wine reads "D:NO_ACCESS_CONTROL" as
// an empty list, which lets no one do anything.
std::string NullAccessListDescriptor() {
  SECURITY_DESCRIPTOR absolute;
  InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof administrators;
  CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &sidSize);
  SetSecurityDescriptorOwner(&absolute, administrators, FALSE);
  SetSecurityDescriptorDacl(&absolute, TRUE, nullptr, FALSE);
  DWORD size = 0;
  MakeSelfRelativeSD(&absolute, nullptr, &size);
  std::string bytes(size, '\0');
  if (!MakeSelfRelativeSD(&absolute, bytes.data(), &size)) ADD_FAILURE() << "no descriptor: " << GetLastError();
  return bytes;
}

// The binary descriptor an SDDL string stands for, as the system makes it.
std::string DescriptorOf(const wchar_t* sddl) {
  if (std::wstring(sddl) == L"O:BAD:NO_ACCESS_CONTROL") return NullAccessListDescriptor();
  return SddlDescriptor(sddl);
}

constexpr char kPlayer[] = "S-1-5-21-1-2-3-1001";  // the run's own user, in the table
constexpr wchar_t kTrustedInstaller[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

struct VerdictCase {
  const char* name;
  std::wstring sddl;
  // Who else may change it, per use (empty: no one): a name entry, a folder
  // a name is looked up in, a folder the run makes names in.
  const char* entry;
  const char* lookedUpIn;
  const char* madeIn;
  std::string raw = {};  // where `sddl` is empty: the descriptor's bytes
};

std::string Little(std::uint32_t value, int size) {
  std::string bytes;
  for (int k = 0; k < size; ++k) bytes += static_cast<char>((value >> (8 * k)) & 0xFF);
  return bytes;
}

std::string SidBytes(const wchar_t* text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(text, &sid)) {
    ADD_FAILURE() << "no SID: " << GetLastError();
    return {};
  }
  std::string bytes(static_cast<const char*>(sid), GetLengthSid(sid));
  LocalFree(sid);
  return bytes;
}

// An access entry as Windows lays it out, which SDDL as Wine reads it cannot
// always write: of `type` (0 allowed, 5 allowed object, 6 denied object, 9
// allowed callback, 11 allowed callback object), an object entry with
// `objectTypes` GUIDs (0, 1 or 2) before its SID.
std::string Entry(std::uint8_t type, std::uint32_t mask, const wchar_t* sid, int objectTypes = 0) {
  std::string body = Little(mask, 4);
  if (type == 5 || type == 6 || type == 11) {
    body += Little(objectTypes == 0 ? 0 : objectTypes == 1 ? 1 : 3, 4);
    for (int k = 0; k < objectTypes; ++k) body += std::string("\xba\x7a\x96\xbf\xe6\x0d\xd0\x11\xa2\x85\x00\xaa\x00\x30\x49\xe2", 16);
  }
  body += SidBytes(sid);
  if (type == 9 || type == 11) body += std::string("artx\0\0\0\0", 8);  // the condition, which the verdict never reads
  return std::string(1, static_cast<char>(type)) + '\0' + Little(static_cast<std::uint32_t>(4 + body.size()), 2) + body;
}

// A self-relative descriptor owned by Administrators whose list gives them
// full control, then holds `entry`.
std::string DescriptorWith(const std::string& entry) {
  const std::string owner = SidBytes(L"BA");
  const std::string list = Entry(0, 0x1F01FF, L"BA") + entry;
  return std::string("\x01\x00", 2) + Little(0x8004, 2) + Little(20, 4) + Little(0, 4) + Little(0, 4) +
         Little(static_cast<std::uint32_t>(20 + owner.size()), 4) + owner + std::string("\x04\x00", 2) +
         Little(static_cast<std::uint32_t>(8 + list.size()), 2) + Little(2, 2) + Little(0, 2) + list;
}

const VerdictCase kVerdicts[] = {
    // C:\ as Windows ships it: users may add folders, and what they make is
    // theirs (inherit-only entries).
    {"DriveRootWhereUsersMayOnlyAddFolders",
     std::wstring(L"O:") + kTrustedInstaller +
         L"D:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;0x4;;;AU)"
         L"(A;OICIIO;SDGXGWGR;;;AU)",
     "", "", "Authenticated Users may add, delete or rename the names in it"},
    // Program Files as Windows ships it.
    {"ProgramFilesAsShipped",
     std::wstring(L"O:") + kTrustedInstaller + L"D:PAI(A;;FA;;;" + kTrustedInstaller + L")(A;CIIO;GA;;;" +
         kTrustedInstaller +
         L")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)"
         L"(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;S-1-15-2-1)(A;OICIIO;GXGR;;;S-1-15-2-1)",
     "", "", ""},
    // A game under C:\Games: Authenticated Users' inherited modify, which
    // holds DELETE on the game folder and every name in it.
    {"GamesFolderWithAuthenticatedUsersModify",
     L"O:BAD:AI(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;ID;0x1200a9;;;BU)"
     L"(A;OICIIOID;GXGR;;;BU)(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)",
     "Authenticated Users may delete, rename or replace it", "",
     "Authenticated Users may add, delete or rename the names in it"},
    {"InheritOnlyCreatorOwnerAndWriteEntries", L"O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICIIO;GW;;;BU)",
     "", "", ""},
    {"UntrustedOwner", L"O:S-1-5-21-9-9-9-1002D:(A;;FA;;;SY)(A;;FA;;;BA)", "it belongs to S-1-5-21-9-9-9-1002",
     "it belongs to S-1-5-21-9-9-9-1002", "it belongs to S-1-5-21-9-9-9-1002"},
    {"NullAccessList", L"O:BAD:NO_ACCESS_CONTROL", "it has no access list, so Everyone may change it",
     "it has no access list, so Everyone may change it", "it has no access list, so Everyone may change it"},
    {"GenericWrite", L"O:BAD:(A;;FA;;;BA)(A;;GW;;;BU)", "", "", "Users may add, delete or rename the names in it"},
    {"GenericAll", L"O:BAD:(A;;FA;;;BA)(A;;GA;;;BU)", "Users may delete, rename or replace it",
     "Users may delete or rename the names in it", "Users may add, delete or rename the names in it"},
    {"EveryoneFull", L"O:BAD:(A;;FA;;;WD)", "Everyone may delete, rename or replace it",
     "Everyone may delete or rename the names in it", "Everyone may add, delete or rename the names in it"},
    {"DeleteOnTheNameOnly", L"O:BAD:(A;;FA;;;BA)(A;;SD;;;BU)", "Users may delete, rename or replace it", "", ""},
    {"DeleteChildOnly", L"O:BAD:(A;;FA;;;BA)(A;;0x40;;;BU)", "", "Users may delete or rename the names in it",
     "Users may add, delete or rename the names in it"},
    {"AddFilesOnly", L"O:BAD:(A;;FA;;;BA)(A;;0x2;;;AU)", "", "",
     "Authenticated Users may add, delete or rename the names in it"},
    // Who may change the access list or the owner may give themselves the rest.
    {"ChangePermissions", L"O:BAD:(A;;FA;;;BA)(A;;0x40000;;;IU)", "INTERACTIVE may delete, rename or replace it",
     "INTERACTIVE may delete or rename the names in it", "INTERACTIVE may add, delete or rename the names in it"},
    {"TakeOwnership", L"O:BAD:(A;;FA;;;BA)(A;;0x80000;;;BU)", "Users may delete, rename or replace it",
     "Users may delete or rename the names in it", "Users may add, delete or rename the names in it"},
    // A denying entry only takes away; the owner's own entry is the owner's.
    {"DenyOnly", L"O:BAD:(A;;FA;;;BA)(D;;FA;;;BU)", "", "", ""},
    {"OwnerRightsOfATrustedOwner", L"O:SYD:(A;;FA;;;OW)(A;;FA;;;SY)", "", "", ""},
    // The run's own user: their folder, and their entry.
    {"TheRunsOwnUser", std::wstring(L"O:") + L"S-1-5-21-1-2-3-1001" + L"D:(A;;FA;;;S-1-5-21-1-2-3-1001)(A;;FA;;;SY)", "",
     "", ""},
    {"AnotherUsersEntry", L"O:BAD:(A;;FA;;;BA)(A;;FA;;;S-1-5-21-9-9-9-1002)",
     "S-1-5-21-9-9-9-1002 may delete, rename or replace it", "S-1-5-21-9-9-9-1002 may delete or rename the names in it",
     "S-1-5-21-9-9-9-1002 may add, delete or rename the names in it"},
    // Object entries grant as plain ones do, their SID after the object
    // types each holds (none, one or two).
    {"AnObjectEntryWithNoType", L"", "Users may delete, rename or replace it",
     "Users may delete or rename the names in it", "Users may add, delete or rename the names in it",
     DescriptorWith(Entry(5, 0x1F01FF, L"BU"))},
    {"AnObjectEntryWithAType", L"", "Users may delete, rename or replace it", "", "",
     DescriptorWith(Entry(5, 0x10000, L"BU", 1))},
    {"AnObjectEntryWithTwoTypes", L"", "", "S-1-5-21-9-9-9-1002 may delete or rename the names in it",
     "S-1-5-21-9-9-9-1002 may add, delete or rename the names in it",
     DescriptorWith(Entry(5, 0x40, L"S-1-5-21-9-9-9-1002", 2))},
    {"ADenyingObjectEntry", L"", "", "", "", DescriptorWith(Entry(6, 0x1F01FF, L"BU", 1))},
    // Callback entries (a condition the system weighs at each access) grant
    // where the condition holds: counted as granting.
    {"ACallbackEntry", L"", "", "", "Authenticated Users may add, delete or rename the names in it",
     DescriptorWith(Entry(9, 0x2, L"AU"))},
    {"ACallbackObjectEntry", L"", "Everyone may delete, rename or replace it", "", "",
     DescriptorWith(Entry(11, 0x10000, L"WD", 1))},
    // Placeholders for a later file's owner and group grant no one on the
    // name itself.
    {"CreatorOwnerOnTheNameItself", L"O:BAD:(A;;FA;;;BA)(A;;FA;;;CO)", "", "", ""},
    {"CreatorGroupOnTheNameItself", L"O:BAD:(A;;FA;;;BA)(A;;FA;;;CG)", "", "", ""},
    // FILE_WRITE_ATTRIBUTES in a folder the run makes names in: a junction
    // can be set on an empty folder with it.
    {"WriteAttributesOnly", L"O:BAD:(A;;FA;;;BA)(A;;0x100;;;BU)", "", "",
     "Users may add, delete or rename the names in it"},
};

class AccessVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(AccessVerdict, NamesWhoElseMayChangeTheNameForEachUse) {
  Security security;
  const std::string descriptor = GetParam().sddl.empty() ? GetParam().raw : DescriptorOf(GetParam().sddl.c_str());
  ASSERT_TRUE(ReadSecurityDescriptor(descriptor, security));
  EXPECT_EQ(OthersMayChange(security, NameUse::kEntry, kPlayer), GetParam().entry);
  EXPECT_EQ(OthersMayChange(security, NameUse::kLookedUpIn, kPlayer), GetParam().lookedUpIn);
  EXPECT_EQ(OthersMayChange(security, NameUse::kMadeIn, kPlayer), GetParam().madeIn);
}

INSTANTIATE_TEST_SUITE_P(AccessLists, AccessVerdict, ::testing::ValuesIn(kVerdicts),
                         [](const ::testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

TEST(AccessVerdict, ASidReadsAsWindowsWritesIt) {
  const std::string descriptor = DescriptorOf(L"O:S-1-5-21-4000000000-1-2-1001D:(A;;FA;;;S-1-5-32-544)");
  Security security;
  ASSERT_TRUE(ReadSecurityDescriptor(descriptor, security));
  EXPECT_EQ(security.owner, "S-1-5-21-4000000000-1-2-1001");
  ASSERT_EQ(security.entries.size(), 1u);
  EXPECT_EQ(security.entries[0].sid, "S-1-5-32-544");
  EXPECT_EQ(security.entries[0].mask, 0x1F01FFu);
  EXPECT_FALSE(ReadSecurityDescriptor(descriptor.substr(0, descriptor.size() - 4), security)) << "cut short";
}

// The run's own user, as Wine gives it to every process.
std::string OwnUser() { return NativePrimitives()->Token().user; }

std::shared_ptr<FaultyPrimitives> Elevated() {
  auto os = std::make_shared<FaultyPrimitives>();
  os->token = TokenState{true, false, OwnUser()};
  return os;
}

// Gives `path` an access list in the system's own way; Wine keeps it as
// the Unix mode it stands for.
void SetAccessList(const stdfs::path& path, const wchar_t* sddl) {
  const std::string descriptor = DescriptorOf(sddl);
  ASSERT_TRUE(SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION,
                               const_cast<char*>(descriptor.data())))
      << GetLastError();
}

TEST(ElevatedRun, InstallsWhereOnlyTheRunsOwnUserAndTheSystemMayChangeAnything) {
  ASSERT_FALSE(OwnUser().empty());
  TempDir temp;  // under Wine's profile folder: 755 folders of the prefix's owner
  LaySampleGame(temp.path());
  Snapshot before = TakeSnapshot(temp.path());
  RunResult result = RunInstall(temp.path(), Over(Elevated()));
  EXPECT_EQ(result.error, 0) << result.description;
  EXPECT_EQ(result.log, kFreshLog);
  ExpectInstalled(temp.path(), before);
}

// Where any name the run uses could be changed by others, the elevated run
// stops before any change, names the folder and who, and says to start the
// installer normally; the same folder, not elevated, installs as always.
struct RefusedCase {
  const char* name;
  const char* folder;  // below the game folder; "" for the game folder itself
  const wchar_t* sddl;
  const char* who;
};
const RefusedCase kRefused[] = {
    {"GameFolderEveryUserMayWrite", "", L"D:(A;;FA;;;WD)", "Everyone may"},
    {"SpritesEveryUserMayWrite", "sprites", L"D:(A;;FA;;;WD)", "Everyone may"},
    {"TechtreeEveryUserMayWrite", "techtree", L"D:(A;;FA;;;WD)", "Everyone may"},
};
class ElevatedRunRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ElevatedRunRefuses, AFolderOthersMayChangeNamingItBeforeAnyChange) {
  TempDir temp;
  LaySampleGame(temp.path());
  const stdfs::path folder = *GetParam().folder ? temp.path() / GetParam().folder : temp.path();
  SetAccessList(folder, GetParam().sddl);
  Snapshot before = TakeSnapshot(temp.path());

  RunResult refused = RunInstall(temp.path(), Over(Elevated()));

  EXPECT_EQ(refused.error, kPermissionDenied) << refused.description;
  EXPECT_NE(refused.description.find("Permission denied: " + Utf8(folder) + " ("), std::string::npos)
      << refused.description;
  EXPECT_NE(refused.description.find(GetParam().who), std::string::npos) << refused.description;
  EXPECT_NE(refused.description.find("start the installer normally (not as administrator); nothing was changed"),
            std::string::npos)
      << refused.description;
  EXPECT_EQ(refused.log, "Armada2.exe is present in program folder");
  EXPECT_EQ(TakeSnapshot(temp.path()), before) << "nothing may change, the backup folder included";

  RunResult asToday = RunInstall(temp.path());  // Wine's own token: not elevated
  EXPECT_EQ(asToday.error, 0) << asToday.description;
  ExpectInstalled(temp.path(), before);
}

INSTANTIATE_TEST_SUITE_P(WineDescriptors, ElevatedRunRefuses, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// The game folder as a C:\Games folder would have it (Wine keeps no access
// list, so the run is shown the one Windows would give).
TEST(ElevatedRun, RefusesAGameUnderAFolderAuthenticatedUsersMayModify) {
  TempDir temp;
  LaySampleGame(temp.path());
  Snapshot before = TakeSnapshot(temp.path());
  auto os = Elevated();
  const std::string game = Utf8(temp.path());
  const std::string games = DescriptorOf(
      L"O:BAD:AI(A;ID;FA;;;BA)(A;ID;FA;;;SY)(A;ID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)");
  os->restateSecurity = [&](const std::string& path, std::string& descriptor) {
    if (EqualsIgnoringAsciiCase(path, game)) descriptor = games;
  };
  RunResult refused = RunInstall(temp.path(), Over(os));
  EXPECT_EQ(refused.error, kPermissionDenied) << refused.description;
  EXPECT_NE(refused.description.find("Authenticated Users may"), std::string::npos) << refused.description;
  EXPECT_EQ(TakeSnapshot(temp.path()), before);
}

// Each check of the walk where the others are blind: only the target's own
// entry lets Users delete it, or names an owner of their own; only the game
// folder lets Users add names (which the names looked up in it do not
// need); only the folder above the game lets Users delete the names in it.
// Wine keeps no access list: the run is shown the one Windows would give.
struct OneCheckCase {
  const char* name;
  // The name given the access list: "" the game folder, ".." the folder
  // above it; the backup folder is made first.
  const char* relative;
  const wchar_t* sddl;  // null: the descriptor is `raw`
  const char* who;
  std::string raw = {};
};
const OneCheckCase kOneCheck[] = {
    {"TheTargetsOwnEntry", "sprites\\weapon.spr", L"O:BAD:(A;;FA;;;BA)(A;;FA;;;SY)(A;;SD;;;BU)",
     "Users may delete, rename or replace it"},
    {"TheTargetsOwner", "techtree\\tech1.tt", L"O:S-1-5-21-9-9-9-1002D:(A;;FA;;;BA)(A;;FA;;;SY)",
     "it belongs to S-1-5-21-9-9-9-1002"},
    {"AFolderTheRunMakesNamesIn", "", L"O:BAD:(A;;FA;;;BA)(A;;FA;;;SY)(A;;0x6;;;BU)",
     "Users may add, delete or rename the names in it"},
    {"AFolderANameIsLookedUpIn", "..", L"O:BAD:(A;;FA;;;BA)(A;;FA;;;SY)(A;;0x40;;;BU)",
     "Users may delete or rename the names in it"},
    // A folder on the way is a name too: its own DELETE (which a C:\Games
    // folder's inherited Modify gives, without FILE_DELETE_CHILD) lets its
    // holder rename it and put a junction at its name.
    {"TheGameFoldersOwnDelete", "", L"O:BAD:(A;;FA;;;BA)(A;;FA;;;SY)(A;;SD;;;AU)",
     "Authenticated Users may delete, rename or replace it"},
    {"TheOwnDeleteOfAFolderAboveTheGame", "..", L"O:BAD:(A;;FA;;;BA)(A;;FA;;;SY)(A;;SD;;;AU)",
     "Authenticated Users may delete, rename or replace it"},
    // The backup folder, where it is there: the run makes its copies in it.
    {"TheBackupFolder", "Kolvex Mod Backup", L"O:BAD:(A;;FA;;;BA)(A;;FA;;;SY)(A;;0x2;;;BU)",
     "Users may add, delete or rename the names in it"},
    // No descriptor (a drive that keeps none) and one that cannot be read
    // are refused, not passed.
    {"NoDescriptor", "", nullptr, "its drive keeps no access lists (FAT), so every user may change it", ""},
    {"ADescriptorCutShort", "", nullptr, "its access list could not be read",
     DescriptorOf(L"O:BAD:(A;;FA;;;BA)(A;;FA;;;SY)").substr(0, 40)},
    {"FourBytesThatAreNoDescriptor", "", nullptr, "its access list could not be read", std::string("\x01\x00\x04\x80", 4)},
};
class ElevatedRunSees : public ::testing::TestWithParam<OneCheckCase> {};

TEST_P(ElevatedRunSees, WhatOnlyOneCheckCoversAndRefusesItNamingIt) {
  TempDir temp;
  const stdfs::path game = temp.path() / "game";
  LaySampleGame(game);
  Snapshot before = TakeSnapshot(game);
  const std::string relative = GetParam().relative;
  if (relative == kBackupFolderName) {
    stdfs::create_directory(game / relative);
    before = TakeSnapshot(game);
  }
  const std::string named = relative == ".." ? Utf8(temp.path()) : relative.empty() ? Utf8(game) : Utf8(game) + "\\" + relative;
  const std::string descriptor = GetParam().sddl ? DescriptorOf(GetParam().sddl) : GetParam().raw;
  auto os = Elevated();
  os->restateSecurity = [&](const std::string& path, std::string& bytes) {
    if (EqualsIgnoringAsciiCase(path, named)) bytes = descriptor;
  };

  RunResult refused = RunInstall(game, Over(os));

  EXPECT_EQ(refused.error, kPermissionDenied) << refused.description;
  EXPECT_NE(refused.description.find("Permission denied: " + named + " (" + GetParam().who), std::string::npos)
      << refused.description;
  EXPECT_EQ(TakeSnapshot(game), before);
}

INSTANTIATE_TEST_SUITE_P(AccessLists, ElevatedRunSees, ::testing::ValuesIn(kOneCheck),
                         [](const ::testing::TestParamInfo<OneCheckCase>& info) { return std::string(info.param.name); });

// A file that has a name outside the targets: another name may be a
// standard user's link to a system file (Windows 7 lets them make one).
TEST(ElevatedRun, RefusesATargetWithANameOutsideTheTargets) {
  TempDir temp;
  LaySampleGame(temp.path() / "game");
  const stdfs::path weapon = temp.path() / "game" / "sprites" / "weapon.spr";
  ASSERT_TRUE(CreateHardLinkW((temp.path() / "elsewhere.spr").c_str(), weapon.c_str(), nullptr)) << GetLastError();
  Snapshot before = TakeSnapshot(temp.path() / "game");

  RunResult refused = RunInstall(temp.path() / "game", Over(Elevated()));

  EXPECT_EQ(refused.error, kPermissionDenied) << refused.description;
  EXPECT_NE(refused.description.find("weapon.spr (it has 2 names (hard links)"), std::string::npos)
      << refused.description;
  EXPECT_EQ(TakeSnapshot(temp.path() / "game"), before);
}

// A file that compact.exe compressed, a deduplicated one or a cloud
// placeholder is a reparse point that is no link (its tag is no name
// surrogate): the elevated walk takes it for the file it shows, where
// following its "link" (its own final path) would go round until "too many
// links on the way". Wine makes none of these: the primitives say so.
struct ReparseCase {
  const char* name;
  const char* file;  // below the game folder
  std::uint32_t tag;
};
const ReparseCase kReparse[] = {
    {"ACompressedTechTree", "techtree\\tech1.tt", 0x80000017u},    // IO_REPARSE_TAG_WOF
    {"ADeduplicatedSpriteFile", "sprites\\weapon.spr", 0x80000013u},  // IO_REPARSE_TAG_DEDUP
    {"ACloudPlaceholder", "sprites\\gui_global.spr", 0x9000301Au},    // a cloud files tag
    {"ACompressedExecutable", "armada2.exe", 0x80000017u},
};
void PrintTo(const ReparseCase& c, std::ostream* os) { *os << c.name; }
class ElevatedRunReparse : public ::testing::TestWithParam<ReparseCase> {};

TEST_P(ElevatedRunReparse, TakesAReparsePointThatIsNoLinkForTheFileItself) {
  TempDir temp;
  LaySampleGame(temp.path());
  const Snapshot before = TakeSnapshot(temp.path());
  auto os = Elevated();
  const std::string file = GetParam().file;
  os->restateName = [&](const std::string& path, NodeStatus& status, std::string& link) {
    if (path.size() < file.size() || path.compare(path.size() - file.size(), file.size(), file) != 0) return;
    status.reparseTag = GetParam().tag;
    link = path;  // where it leads: to itself
  };
  const RunResult result = RunInstall(temp.path(), Over(os));
  EXPECT_EQ(result.error, 0) << result.description;
  ExpectInstalled(temp.path(), before);
}

INSTANTIATE_TEST_SUITE_P(Files, ElevatedRunReparse, ::testing::ValuesIn(kReparse),
                         [](const ::testing::TestParamInfo<ReparseCase>& info) { return std::string(info.param.name); });

// What the walk checked holds while the run works: each folder on the way
// is opened once by the walk, its access list read through that handle, and
// held without sharing deletion, so no name on the way can be renamed (and a
// junction put in its place) meanwhile. A folder another program holds
// with delete access is refused, naming it. Wine keeps share modes.
TEST(ElevatedRun, HoldsEachFolderOnTheWaySoThatNoneCanBeRenamedMeanwhile) {
  TempDir temp;
  const stdfs::path game = temp.path() / "game";
  LaySampleGame(game);
  const Snapshot before = TakeSnapshot(game);
  auto os = Elevated();
  std::vector<std::pair<std::string, DWORD>> renames;  // each folder tried, and the error its rename met
  os->onCall = [&, raw = os.get(), tried = false](size_t index) mutable {
    if (tried || raw->calls()[index] != "MakeFolder") return;  // the backup folder: the walk is done
    tried = true;
    for (const stdfs::path& folder : {game / "sprites", game, temp.path()}) {
      const stdfs::path moved = folder.wstring() + L"-moved";
      const BOOL done = MoveFileExW(folder.c_str(), moved.c_str(), 0);
      renames.emplace_back(Utf8(folder), done ? 0 : GetLastError());
      if (done) MoveFileExW(moved.c_str(), folder.c_str(), 0);
    }
  };
  const RunResult result = RunInstall(game, Over(os));
  EXPECT_EQ(result.error, 0) << result.description;
  ExpectInstalled(game, before);
  ASSERT_EQ(renames.size(), 3u);
  for (const auto& [folder, error] : renames) EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << folder;
  // Let go of with the run: the folder renames again.
  EXPECT_TRUE(MoveFileExW((game / "sprites").c_str(), (game / "sprites-moved").c_str(), 0)) << GetLastError();
}

TEST(ElevatedRun, RefusesAFolderOnTheWayThatAnotherProgramHoldsWithDeleteAccess) {
  TempDir temp;
  LaySampleGame(temp.path());
  const Snapshot before = TakeSnapshot(temp.path());
  const stdfs::path sprites = temp.path() / "sprites";
  HANDLE held = CreateFileW(sprites.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
  const RunResult refused = RunInstall(temp.path(), Over(Elevated()));
  CloseHandle(held);
  EXPECT_EQ(refused.error, kPermissionDenied) << refused.description;
  EXPECT_NE(refused.description.find("Permission denied: " + Utf8(sprites) +
                                     " (another program has it open with the right to delete or rename it"),
            std::string::npos)
      << refused.description;
  EXPECT_EQ(TakeSnapshot(temp.path()), before);
  EXPECT_EQ(RunInstall(temp.path(), Over(Elevated())).error, 0) << "let go of, the folder passes";
}

TEST(ElevatedRun, InstallsWhereTwoTargetsAreOneFile) {
  TempDir temp;
  LaySampleGame(temp.path());
  const stdfs::path tech1 = temp.path() / "techtree" / "tech1.tt", full = temp.path() / "techtree" / "fulltech.tt";
  stdfs::remove(full);
  ASSERT_TRUE(CreateHardLinkW(full.c_str(), tech1.c_str(), nullptr)) << GetLastError();
  RunResult result = RunInstall(temp.path(), Over(Elevated()));
  EXPECT_EQ(result.error, 0) << result.description;
  EXPECT_NE(result.log.find("Written to weapon.spr"), std::string::npos) << result.log;
}

// A run that is not elevated never walks: it reads no access list.
TEST(ElevatedRun, ARunThatIsNotElevatedReadsNoAccessList) {
  TempDir temp;
  LaySampleGame(temp.path());
  auto os = std::make_shared<FaultyPrimitives>();
  os->token = TokenState{false, true, OwnUser()};
  RunResult result = RunInstall(temp.path(), Over(os));
  EXPECT_EQ(result.error, 0) << result.description;
  for (const std::string& call : os->calls()) {
    EXPECT_NE(call, "Security");
    EXPECT_NE(call, "HoldFolder");
  }
}

// The command line's advice to use a command prompt started as
// administrator follows only a refusal by the system before any change, and
// only where the player can be elevated (the token Windows would give, said
// to the program as the tests say it under Wine).
struct AdviceCase {
  const char* name;
  const char* token;  // KOLVEX_WINE_TOKEN
  Cause cause;
  int nthAppend;  // the append that fails; 0: the backup folder's making
  bool advised;
};
const AdviceCase kAdvice[] = {
    {"ARefusalBeforeAnyChange", "filtered", Cause::kAccessDenied, 0, true},
    {"ARefusalOfAStandardUser", "standard", Cause::kAccessDenied, 0, true},
    {"ARefusalAfterAGameFileChanged", "filtered", Cause::kAccessDenied, 2, false},
    {"ADeviceErrorBeforeAnyChange", "filtered", Cause::kIoError, 0, false},
    // (The elevated run's walk passes: the temp folder is the run's own
    // user's, as Wine shows it.)
    {"ARefusalWhereThePlayerIsElevated", "elevated", Cause::kAccessDenied, 0, false},
};
class CommandLineAdvice : public ::testing::TestWithParam<AdviceCase> {};

TEST_P(CommandLineAdvice, NamesTheAdministratorsPromptOnlyAfterARefusalBeforeAnyChange) {
  const AdviceCase& c = GetParam();
  TempDir temp;
  LaySampleGame(temp.path());
  auto os = std::make_shared<FaultyPrimitives>();
  os->failNextCause = c.cause;
  if (c.nthAppend == 0) {
    os->failNext = "MakeFolder";
  } else {
    os->onCall = [raw = os.get(), n = c.nthAppend, appends = 0](size_t index) mutable {
      if (raw->calls()[index] == "WriteAt" && ++appends == n) raw->failNext = "WriteAt";
    };
  }
  SetEnvironmentVariableW(L"KOLVEX_WINE_TOKEN", WideFromUtf8(c.token).c_str());
  std::string out, err;
  const int status = RunCommand({"--install", Utf8(temp.path())}, [] { return std::string(); }, Over(os),
                                [&out](std::string_view text) { out += text; }, [&err](std::string_view text) { err += text; });
  SetEnvironmentVariableW(L"KOLVEX_WINE_TOKEN", nullptr);
  EXPECT_EQ(status, 1) << err;
  EXPECT_EQ(err.rfind("Error ", 0), 0u) << err;
  EXPECT_EQ(err.find("a command prompt started as administrator") != std::string::npos, c.advised) << err;
}

INSTANTIATE_TEST_SUITE_P(Failures, CommandLineAdvice, ::testing::ValuesIn(kAdvice),
                         [](const ::testing::TestParamInfo<AdviceCase>& info) { return std::string(info.param.name); });

// What a token's information says on Windows (Wine's tokens say nothing
// true): elevated; filtered (consent elevates); or of type Default, which is
// a standard user (an administrator's password elevates) unless the token
// holds Administrators, enabled: then UAC is off and the player has every
// right already.
struct TokenCase {
  const char* name;
  bool isElevated;
  TOKEN_ELEVATION_TYPE type;
  std::vector<std::pair<WELL_KNOWN_SID_TYPE, DWORD>> groups;  // each SID and its attributes
  bool elevated, canElevate;
};
const TokenCase kTokens[] = {
    {"Elevated", true, TokenElevationTypeFull, {{WinBuiltinAdministratorsSid, SE_GROUP_ENABLED}}, true, false},
    {"AFilteredAdministrator",
     false,
     TokenElevationTypeLimited,
     {{WinBuiltinAdministratorsSid, SE_GROUP_USE_FOR_DENY_ONLY}},
     false,
     true},
    {"AStandardUser", false, TokenElevationTypeDefault, {{WinBuiltinUsersSid, SE_GROUP_ENABLED}}, false, true},
    {"AnAdministratorWithUacOff",
     false,
     TokenElevationTypeDefault,
     {{WinBuiltinUsersSid, SE_GROUP_ENABLED}, {WinBuiltinAdministratorsSid, SE_GROUP_ENABLED}},
     false,
     false},
    {"ADefaultTokenWhoseAdministratorsOnlyDeny",
     false,
     TokenElevationTypeDefault,
     {{WinBuiltinAdministratorsSid, SE_GROUP_USE_FOR_DENY_ONLY}},
     false,
     true},
};
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }
class TokenRead : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenRead, SaysWhetherTheRunIsElevatedOrCanBe) {
  const TokenCase& c = GetParam();
  TOKEN_ELEVATION elevation{c.isElevated ? 1u : 0u};
  std::vector<std::string> sids;
  for (const auto& group : c.groups) {
    std::string sid(SECURITY_MAX_SID_SIZE, '\0');
    DWORD size = SECURITY_MAX_SID_SIZE;
    ASSERT_TRUE(CreateWellKnownSid(group.first, nullptr, sid.data(), &size)) << GetLastError();
    sids.push_back(sid);
  }
  std::string groups(offsetof(TOKEN_GROUPS, Groups) + c.groups.size() * sizeof(SID_AND_ATTRIBUTES), '\0');
  auto* list = reinterpret_cast<TOKEN_GROUPS*>(groups.data());
  list->GroupCount = static_cast<DWORD>(c.groups.size());
  for (size_t k = 0; k < c.groups.size(); ++k) {
    list->Groups[k].Sid = sids[k].data();
    list->Groups[k].Attributes = c.groups[k].second;
  }
  const TokenState state =
      win32::TokenStateOf(std::string(reinterpret_cast<const char*>(&elevation), sizeof elevation),
                          std::string(reinterpret_cast<const char*>(&c.type), sizeof c.type), groups);
  EXPECT_EQ(state.elevated, c.elevated);
  EXPECT_EQ(state.canElevate, c.canElevate);
}

INSTANTIATE_TEST_SUITE_P(Tokens, TokenRead, ::testing::ValuesIn(kTokens),
                         [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kolvex::testing
