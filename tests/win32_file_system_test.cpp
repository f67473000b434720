// What only the Windows file-system layer has to cope with.
#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <cwctype>

#include "common/win32_text.h"
#include "fs/file_system.h"
#include "fs/primitives.h"
#include "support/game_folder.h"

namespace kolvex::testing {
namespace {

// A game folder nested so deep that its files lie past MAX_PATH. The test's
// own helpers work on short paths, so the folder is moved down and back up.
TEST(Win32FileSystem, InstallsIntoAFolderBeyondMaxPath) {
  TempDir temp;
  stdfs::path shallow = temp.path() / "game";
  LaySampleGame(shallow);
  Snapshot before = TakeSnapshot(shallow);
  std::wstring deep = temp.path().wstring();
  while (deep.size() < 300) {
    deep += L"\\Armada 2 game folder with a long name";
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + deep).c_str(), nullptr)) << GetLastError();
  }
  deep += L"\\game";
  ASSERT_TRUE(MoveFileExW(shallow.c_str(), (L"\\\\?\\" + deep).c_str(), 0)) << GetLastError();

  RunResult result = RunInstall(stdfs::path(deep));  // as the program reports its own folder

  ASSERT_TRUE(MoveFileExW((L"\\\\?\\" + deep).c_str(), shallow.c_str(), 0)) << GetLastError();
  EXPECT_EQ(result.error, 0) << result.description;
  EXPECT_EQ(result.log, kFreshLog);
  ExpectInstalled(shallow, before);
}

// The game keeps its tech tree open while it runs.
TEST(Win32FileSystem, AFileHeldOpenByAnotherProgramIsReportedInUse) {
  TempDir temp;
  LaySampleGame(temp.path());
  Snapshot before = TakeSnapshot(temp.path());
  stdfs::path held = temp.path() / "techtree" / "tech1.tt";
  HANDLE game = CreateFileW(held.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(game, INVALID_HANDLE_VALUE);

  RunResult failed = RunInstall(temp.path());
  CloseHandle(game);

  EXPECT_EQ(failed.error, kPermissionDenied);
  EXPECT_NE(failed.description.find("in use"), std::string::npos) << failed.description;
  EXPECT_NE(failed.description.find("tech1.tt"), std::string::npos) << failed.description;
  EXPECT_EQ(failed.log, "Armada2.exe is present in program folder\r\nCreated backup folder\r\nStarting backup");
  ExpectTargetsUnchanged(temp.path(), before);

  RunResult rerun = RunInstall(temp.path());
  EXPECT_EQ(rerun.error, 0) << rerun.description;
  ExpectInstalled(temp.path(), before);
}

// Ctrl+C, Ctrl+Break and a closed console stop the program at once, as a
// kill would, saying so, with status 130. Wine sends no such event to a
// program without a console of its own, so the test hands each to the
// handlers the program registered as Windows does: a thread at the
// system's CtrlRoutine. The child is this test program, started again.
constexpr wchar_t kStopEvent[] = L"KOLVEX_STOP_EVENT_CHILD";

struct StopCase {
  const char* name;
  DWORD event;
};
class Win32Stop : public ::testing::TestWithParam<StopCase> {};

TEST_P(Win32Stop, AConsoleEventEndsTheProgramAt130SayingSo) {
  if (const wchar_t* event = _wgetenv(kStopEvent)) {
    StartProcess();
    const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
    if (!routine) std::exit(4);
    HANDLE thread = CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(static_cast<ULONG_PTR>(_wtoi(event))), 0,
                                 nullptr);
    WaitForSingleObject(thread, 10000);
    std::exit(5);  // the handler did not end the program
  }
  TempDir temp;
  const stdfs::path said = temp.path() / "stderr.txt";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE err = CreateFileW(said.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(err, INVALID_HANDLE_VALUE);
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::wstring command = L"\"" + self + L"\" --gtest_filter=Stops/Win32Stop.AConsoleEventEndsTheProgramAt130SayingSo/" +
                         WideFromUtf8(GetParam().name);
  SetEnvironmentVariableW(kStopEvent, std::to_wstring(GetParam().event).c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = err;
  startup.hStdOutput = err;
  PROCESS_INFORMATION child{};
  const BOOL started =
      CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child);
  SetEnvironmentVariableW(kStopEvent, nullptr);
  CloseHandle(err);
  ASSERT_TRUE(started) << GetLastError();
  const DWORD waited = WaitForSingleObject(child.hProcess, 60000);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  ASSERT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_EQ(code, 130u) << ReadBytes(said);
  EXPECT_NE(ReadBytes(said).find("kolvex-installer: stopped (Ctrl+C, Ctrl+Break or the console closed), as a kill "
                                 "would stop it; run it again to finish\n"),
            std::string::npos)
      << ReadBytes(said);
}

INSTANTIATE_TEST_SUITE_P(Stops, Win32Stop,
                         ::testing::Values(StopCase{"CtrlC", CTRL_C_EVENT}, StopCase{"CtrlBreak", CTRL_BREAK_EVENT},
                                           StopCase{"ConsoleClosed", CTRL_CLOSE_EVENT}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// An installed game whose files the game holds open, sharing reading only:
// a second press has nothing to write, opens nothing to write, and says
// "Already written" with every file as it was.
TEST(Win32FileSystem, AnInstalledGameWhoseFilesTheGameHoldsSaysAlreadyWritten) {
  TempDir temp;
  LaySampleGame(temp.path());
  ASSERT_EQ(RunInstall(temp.path()).error, 0);
  Snapshot installed = TakeSnapshot(temp.path());
  std::vector<HANDLE> held;
  for (const char* file : {"techtree\\tech1.tt", "techtree\\fulltech.tt", "sprites\\gui_global.spr", "sprites\\weapon.spr"}) {
    held.push_back(CreateFileW((temp.path() / file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                               nullptr));
    ASSERT_NE(held.back(), INVALID_HANDLE_VALUE) << file;
  }

  RunResult again = RunInstall(temp.path());
  for (HANDLE h : held) CloseHandle(h);

  EXPECT_EQ(again.error, 0) << again.description;
  EXPECT_EQ(again.log, kAlreadyLog);
  EXPECT_EQ(TakeSnapshot(temp.path()), installed);
}

// As programs usually read: with read sharing. The last file to be edited
// is held so; the run stops before it edits any file.
TEST(Win32FileSystem, AFileHeldOpenForReadingStopsTheRunBeforeAnyEdit) {
  TempDir temp;
  LaySampleGame(temp.path());
  Snapshot before = TakeSnapshot(temp.path());
  stdfs::path held = temp.path() / "sprites" / "weapon.spr";
  HANDLE game = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(game, INVALID_HANDLE_VALUE);

  RunResult failed = RunInstall(temp.path());
  CloseHandle(game);

  EXPECT_EQ(failed.error, kPermissionDenied);
  EXPECT_NE(failed.description.find("in use"), std::string::npos) << failed.description;
  EXPECT_NE(failed.description.find("weapon.spr"), std::string::npos) << failed.description;
  EXPECT_EQ(failed.log, "Armada2.exe is present in program folder\r\nCreated backup folder\r\nStarting backup\r\n"
                        "Completed backup");
  ExpectTargetsUnchanged(temp.path(), before);

  RunResult rerun = RunInstall(temp.path());
  EXPECT_EQ(rerun.error, 0) << rerun.description;
  ExpectInstalled(temp.path(), before);
}

// An uninstall that rewrites a file (another mod's line follows ours) keeps
// its attributes.
TEST(Win32FileSystem, ARewrittenFileKeepsItsAttributes) {
  TempDir temp;
  LaySampleGame(temp.path());
  Snapshot originals = TakeSnapshot(temp.path());
  ASSERT_EQ(RunInstall(temp.path()).error, 0);
  stdfs::path tech = temp.path() / "techtree" / "tech1.tt";
  const std::string other = "Hornet.odf 1            //Other mod\r\n";
  WriteBytes(tech, ReadBytes(tech) + other);
  ASSERT_TRUE(SetFileAttributesW(tech.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));

  RunResult result = RunUninstall(temp.path());

  EXPECT_EQ(result.error, 0) << result.description;
  EXPECT_EQ(ReadBytes(tech), originals.at("techtree/tech1.tt") + other);
  EXPECT_TRUE(GetFileAttributesW(tech.c_str()) & FILE_ATTRIBUTE_HIDDEN) << "the file lost its hidden attribute";
}

// Windows locks are mandatory: the run's lock on the game's executable lies
// beyond its end, so that the game (or anyone) still reads it meanwhile.
TEST(Win32FileSystem, TheRunsLockLetsOthersReadTheExecutable) {
  TempDir temp;
  LaySampleGame(temp.path());
  auto fso = CreateNativeFileSystem();
  auto lock = fso->LockGame({Utf8(temp.path()), "\\armada2.exe"});
  ASSERT_TRUE(lock->held());
  HANDLE exe = CreateFileW((temp.path() / "armada2.exe").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(exe, INVALID_HANDLE_VALUE) << GetLastError();
  char first[2] = {};
  DWORD got = 0;
  const BOOL read = ReadFile(exe, first, sizeof first, &got, nullptr);
  const DWORD code = GetLastError();
  // Wine does not make reads meet locks, as Windows does; it does make locks
  // meet locks: another program can lock all of the executable's bytes.
  OVERLAPPED start{};
  const BOOL locked = LockFileEx(exe, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1u << 20, 0, &start);
  CloseHandle(exe);
  EXPECT_TRUE(read) << "reading the executable failed: " << code;
  EXPECT_TRUE(locked) << "the run's lock covers the executable's own bytes";
  EXPECT_EQ(std::string(first, got), ReadBytes(temp.path() / "armada2.exe").substr(0, 2));
}

// The game holds a file that an uninstall must rewrite (another mod's line
// follows ours) without letting it be replaced: the run fails before it
// changes any file, saying the file is in use, and a rerun finishes.
TEST(Win32FileSystem, AnUninstallFailsBeforeAnyChangeWhenTheGameHoldsAFileItMustRewrite) {
  TempDir temp;
  LaySampleGame(temp.path());
  Snapshot originals = TakeSnapshot(temp.path());
  ASSERT_EQ(RunInstall(temp.path()).error, 0);
  const std::string other = "Hornet.odf 1            //Other mod\r\n";
  for (const char* name : {"techtree/tech1.tt", "sprites/weapon.spr"})
    WriteBytes(temp.path() / name, ReadBytes(temp.path() / name) + other);
  Snapshot before = TakeSnapshot(temp.path());
  stdfs::path held = temp.path() / "sprites" / "weapon.spr";
  HANDLE game = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  ASSERT_NE(game, INVALID_HANDLE_VALUE);

  RunResult failed = RunUninstall(temp.path());
  CloseHandle(game);

  EXPECT_EQ(failed.error, kPermissionDenied) << failed.description;
  EXPECT_NE(failed.description.find("in use"), std::string::npos) << failed.description;
  EXPECT_NE(failed.description.find("weapon.spr"), std::string::npos) << failed.description;
  EXPECT_EQ(failed.log, "Armada2.exe is present in program folder");
  EXPECT_EQ(TakeSnapshot(temp.path()), before);

  RunResult rerun = RunUninstall(temp.path());
  EXPECT_EQ(rerun.error, 0) << rerun.description;
  EXPECT_EQ(ReadBytes(held), originals.at("sprites/weapon.spr") + other);
}

// A target that is a symbolic link: its status (kind, size, identity) is
// the file it points to, as the check at commit compares it with the file
// the run opened. (Under Wine a Linux symbolic link stands in for one.)
TEST(Win32FileSystem, TheStatusOfALinkedTargetIsTheFileItPointsTo) {
  TempDir temp;
  const stdfs::path real = temp.path() / "mods" / "weapon.spr", link = temp.path() / "weapon.spr";
  stdfs::create_directories(real.parent_path());
  WriteBytes(real, std::string(5000, 'x') + "\r\n");
  std::error_code linked;
  stdfs::create_symlink(real, link, linked);
  if (linked) GTEST_SKIP() << "no symbolic link can be made here: " << linked.message();
  auto os = NativePrimitives();
  NodeStatus byName, opened;
  ASSERT_FALSE(os->Status(Utf8(link), byName));
  Handle handle;
  ASSERT_FALSE(os->Open(Utf8(real), OpenFor::kReading, handle, opened));
  os->Close(handle);
  EXPECT_EQ(byName.kind, NodeKind::kFile);
  EXPECT_EQ(byName.size, 5002u);
  EXPECT_TRUE(byName.id == opened.id) << "the link's status is not its file's";
  // A link that points nowhere is no file.
  stdfs::remove(real);
  ASSERT_FALSE(os->Status(Utf8(link), byName));
  EXPECT_EQ(byName.kind, NodeKind::kMissing);
}

// The security of a file, as text (SDDL): owner, group and access list.
std::wstring SecurityText(const stdfs::path& file) {
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  GetFileSecurityW(file.c_str(), what, nullptr, 0, &needed);
  std::vector<char> descriptor(needed);
  if (!GetFileSecurityW(file.c_str(), what, descriptor.data(), needed, &needed)) return L"(none)";
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1, what, &text, nullptr))
    return L"(none)";
  std::wstring out(text);
  LocalFree(text);
  return out;
}

// A file the uninstall rewrites keeps its owner, group and access list:
// the player's own rights on it, or the ones a game's installer gave it.
TEST(Win32FileSystem, ARewrittenFileKeepsItsSecurity) {
  TempDir temp;
  LaySampleGame(temp.path());
  ASSERT_EQ(RunInstall(temp.path()).error, 0);
  const stdfs::path weapon = temp.path() / "sprites" / "weapon.spr";
  WriteBytes(weapon, ReadBytes(weapon) + "#Plasma\r\n");  // another mod after ours: a rewrite
  // Everyone may read it, the Users group change it; the Administrators own it.
  const wchar_t kGiven[] = L"O:BAG:BAD:P(A;;FR;;;WD)(A;;FA;;;BU)";
  PSECURITY_DESCRIPTOR given = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kGiven, SDDL_REVISION_1, &given, nullptr));
  const BOOL set = SetFileSecurityW(weapon.c_str(),
                                    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, given);
  LocalFree(given);
  ASSERT_TRUE(set) << GetLastError();
  const std::wstring before = SecurityText(weapon);
  ASSERT_NE(before, L"(none)");
  if (before.find(L"(A;;FA;;;BU)") == std::wstring::npos)
    GTEST_SKIP() << "this file system keeps no security of its own (Wine shows one made from the Unix owner and mode); "
                    "the relay trace shows the rewrite asking for the file's own";

  RunResult result = RunUninstall(temp.path());

  ASSERT_EQ(result.error, 0) << result.description;
  EXPECT_EQ(ReadBytes(weapon).find("Lightning"), std::string::npos) << "weapon.spr was not rewritten";
  EXPECT_EQ(SecurityText(weapon), before);
}

// An old game under Program Files reads Windows' virtualised copy of a file
// (in %LOCALAPPDATA%\VirtualStore) instead of its own once there is one:
// the run stops before any change, naming the copy, and finishes once the
// copy is gone. However the folder's drive letter is typed ("c:\\...").
class VirtualStore : public ::testing::TestWithParam<bool> {};

TEST_P(VirtualStore, ACopyOfATargetStopsTheRunNamingIt) {
  const bool otherLetterCase = GetParam();
  wchar_t programFiles[MAX_PATH] = {}, local[MAX_PATH] = {};
  ASSERT_GT(GetEnvironmentVariableW(L"ProgramFiles", programFiles, MAX_PATH), 0u);
  ASSERT_GT(GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH), 0u);
  TempDir temp;  // for its random name
  const std::wstring name = L"Armada 2 " + temp.path().filename().wstring();
  const stdfs::path game = stdfs::path(programFiles) / name;
  const stdfs::path store = stdfs::path(local) / L"VirtualStore" / stdfs::path(programFiles).relative_path() / name;
  struct Cleanup {
    stdfs::path a, b;
    ~Cleanup() {
      stdfs::remove_all(a);
      stdfs::remove_all(b);
    }
  } cleanup{game, store};
  LaySampleGame(game);
  Snapshot before = TakeSnapshot(game);
  stdfs::create_directories(store / "sprites");
  WriteBytes(store / "sprites" / "weapon.spr", "the game's own edits, kept by Windows\r\n");

  std::wstring typed = game.wstring();
  if (otherLetterCase) typed[0] = static_cast<wchar_t>(iswupper(typed[0]) ? towlower(typed[0]) : towupper(typed[0]));

  RunResult stopped = RunInstall(stdfs::path(typed));

  EXPECT_EQ(stopped.error, kPathFileAccessError) << stopped.description;
  EXPECT_NE(stopped.description.find("VirtualStore"), std::string::npos) << stopped.description;
  EXPECT_NE(stopped.description.find("weapon.spr"), std::string::npos) << stopped.description;
  EXPECT_NE(stopped.description.find("move it over"), std::string::npos) << stopped.description;
  EXPECT_EQ(stopped.log, "Armada2.exe is present in program folder");
  EXPECT_EQ(TakeSnapshot(game), before);

  stdfs::remove_all(store);
  RunResult rerun = RunInstall(stdfs::path(typed));
  EXPECT_EQ(rerun.error, 0) << rerun.description;
  ExpectInstalled(game, before);
}

INSTANTIATE_TEST_SUITE_P(DriveLetter, VirtualStore, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "InTheOtherLetterCase" : "AsWindowsSpellsIt");
});

}  // namespace
}  // namespace kolvex::testing
