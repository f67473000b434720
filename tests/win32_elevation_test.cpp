// An elevated run on Windows changes only what no standard user could have
// redirected. Wine shows no real token and keeps no access list, so the
// verdict is held by access lists written as SDDL, and the walk by Wine's
// own descriptors (made from Unix modes) with the token Windows would give
// handed to the run by the test's primitives.
#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <memory>
#include <string>

#include "fs/access_list.h"
#include "fs/primitives.h"
#include "support/faulty_primitives.h"
#include "support/game_folder.h"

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
  PSECURITY_DESCRIPTOR made = nullptr;
  ULONG size = 0;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &made, &size)) {
    ADD_FAILURE() << "not SDDL Windows reads (error " << GetLastError() << ")";
    return {};
  }
  std::string bytes(static_cast<const char*>(made), size);
  LocalFree(made);
  return bytes;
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
};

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
};

class AccessVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(AccessVerdict, NamesWhoElseMayChangeTheNameForEachUse) {
  Security security;
  ASSERT_TRUE(ReadSecurityDescriptor(DescriptorOf(GetParam().sddl.c_str()), security));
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
  const char* relative;  // the name given the access list: "" the game folder, ".." the folder above it
  const wchar_t* sddl;
  const char* who;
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
};
class ElevatedRunSees : public ::testing::TestWithParam<OneCheckCase> {};

TEST_P(ElevatedRunSees, WhatOnlyOneCheckCoversAndRefusesItNamingIt) {
  TempDir temp;
  const stdfs::path game = temp.path() / "game";
  LaySampleGame(game);
  Snapshot before = TakeSnapshot(game);
  const std::string relative = GetParam().relative;
  const std::string named = relative == ".." ? Utf8(temp.path()) : relative.empty() ? Utf8(game) : Utf8(game) + "\\" + relative;
  const std::string descriptor = DescriptorOf(GetParam().sddl);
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
  for (const std::string& call : os->calls()) EXPECT_NE(call, "Security");
}

}  // namespace
}  // namespace kolvex::testing
