// Two runs on one game folder at once (two windows pressed together, a
// double start): one waits for the other, then finds the mod written. No
// backup is lost, no block goes in twice, and nothing of the lock is left.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fs/primitives.h"
#include "install/edit_table.h"
#include "support/game_folder.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kolvex::testing {
namespace {

using namespace std::chrono_literals;

// The sample game with targets of some MiB each, so that two runs overlap.
void LayBigSampleGame(const stdfs::path& game) {
  LaySampleGame(game);
  std::string padding;
  while (padding.size() < (size_t{3} << 20)) padding += "// padding line of a big game file\r\n";
  for (const ModdedFile& target : kTargets) WriteBytes(game / target.path, ReadBytes(game / target.path) + padding);
}

void ExpectOneFreshOneAlready(const std::string& a, const std::string& b) {
  EXPECT_TRUE((a == kFreshLog && b == kAlreadyLog) || (a == kAlreadyLog && b == kFreshLog)) << a << "\n--\n" << b;
}

// Every name in the game folder is one that was there, or a backup.
void ExpectNoStrayFile(const stdfs::path& game, const Snapshot& before) {
  for (const auto& [name, bytes] : TakeSnapshot(game)) {
    (void)bytes;
    EXPECT_TRUE(before.count(name) || name.rfind(std::string(kBackupFolderName) + "/", 0) == 0) << "stray file " << name;
  }
}

TEST(OneRunAtATime, TwoRunsTogetherInOneProcessLoseNothing) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    TempDir temp;
    LayBigSampleGame(temp.path());
    Snapshot before = TakeSnapshot(temp.path());
    RunResult a, b;
    std::thread first([&] { a = RunInstall(temp.path()); });
    std::thread second([&] { b = RunInstall(temp.path()); });
    first.join();
    second.join();
    EXPECT_EQ(a.error, 0) << a.description;
    EXPECT_EQ(b.error, 0) << b.description;
    ExpectOneFreshOneAlready(a.log, b.log);
    ExpectInstalled(temp.path(), before);
    ExpectNoStrayFile(temp.path(), before);
    if (HasFailure()) return;
  }
}

#ifndef _WIN32
// The same with two processes, as two started programs are.
TEST(OneRunAtATime, TwoProgramsTogetherLoseNothing) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    TempDir temp;
    LayBigSampleGame(temp.path());
    Snapshot before = TakeSnapshot(temp.path());
    int fds[2][2];
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
      ASSERT_EQ(pipe(fds[c]), 0);
      children[c] = fork();
      if (children[c] == 0) {
        close(fds[c][0]);
        RunResult result = RunInstall(temp.path());
        std::string report = std::to_string(result.error) + "\n" + result.log;
        (void)!write(fds[c][1], report.data(), report.size());
        _exit(0);
      }
      close(fds[c][1]);
    }
    std::string logs[2];
    for (int c = 0; c < 2; ++c) {
      char buffer[4096];
      for (ssize_t n; (n = read(fds[c][0], buffer, sizeof buffer)) > 0;) logs[c].append(buffer, static_cast<size_t>(n));
      close(fds[c][0]);
      int status = 0;
      waitpid(children[c], &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      ASSERT_EQ(logs[c].substr(0, 2), "0\n") << logs[c];
      logs[c] = logs[c].substr(2);
    }
    ExpectOneFreshOneAlready(logs[0], logs[1]);
    ExpectInstalled(temp.path(), before);
    ExpectNoStrayFile(temp.path(), before);
    if (HasFailure()) return;
  }
}
#endif

TEST(OneRunAtATime, ARunThatWaitsTooLongFailsNamingTheOtherInstaller) {
  TempDir temp;
  LaySampleGame(temp.path());
  Snapshot before = TakeSnapshot(temp.path());
  auto other = CreateNativeFileSystem();
  auto held = other->LockGame({Utf8(temp.path()), kGameExecutable});

  const auto start = std::chrono::steady_clock::now();
  RunResult failed = RunInstall(temp.path(), [] { return CreateFileSystem(NativePrimitives(), 300ms); });
  const auto waited = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(failed.error, kPermissionDenied);
  EXPECT_NE(failed.description.find("another Kolvex Mod Installer"), std::string::npos) << failed.description;
  EXPECT_GE(waited, 300ms) << "gave up without waiting";
  EXPECT_EQ(failed.log, "Armada2.exe is present in program folder");
  EXPECT_EQ(TakeSnapshot(temp.path()), before);
  EXPECT_FALSE(stdfs::exists(temp.path() / kBackupFolderName));

  held.reset();
  RunResult rerun = RunInstall(temp.path());
  EXPECT_EQ(rerun.error, 0) << rerun.description;
  ExpectInstalled(temp.path(), before);
}

}  // namespace
}  // namespace kolvex::testing
