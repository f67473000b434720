// What only the Windows file-system layer has to cope with.
#include <gtest/gtest.h>

#include <windows.h>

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

}  // namespace
}  // namespace kolvex::testing
