// Failures at every step of a run, injected and real: the player's files are
// never torn, the backups are always originals, and a rerun finishes the job.
#include <gtest/gtest.h>

#include "support/faulty_file_system.h"
#include "support/game_folder.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kolvex::testing {
namespace {

void ExpectRerunFinishes(const stdfs::path& game, const Snapshot& before) {
  RunResult rerun = RunInstall(game);
  EXPECT_EQ(rerun.error, 0) << rerun.description;
  ExpectInstalled(game, before);
}

TEST(FaultInjection, EveryFailingOperationLeavesFilesWholeAndARerunFinishes) {
  std::vector<std::string> calls;
  {
    TempDir temp;
    LaySampleGame(temp.path());
    auto state = std::make_shared<FaultyFileSystem::State>();
    ASSERT_EQ(RunInstall(temp.path(), Faulty(state)).error, 0);
    calls = state->calls;
  }
  ASSERT_GE(calls.size(), 20u);

  for (bool afterInner : {false, true}) {
    for (size_t k = 0; k < calls.size(); ++k) {
      SCOPED_TRACE(::testing::Message() << "operation " << k << " (" << calls[k] << "), failing "
                                        << (afterInner ? "after" : "before") << " it is done");
      TempDir temp;
      stdfs::path game = temp.path() / "game";
      LaySampleGame(game);
      Snapshot before = TakeSnapshot(game);
      auto state = std::make_shared<FaultyFileSystem::State>();
      state->plan = {static_cast<int>(k), afterInner, kDiskFull};

      RunResult failed = RunInstall(game, Faulty(state));

      EXPECT_EQ(failed.error, kDiskFull);
      EXPECT_EQ(state->calls.size(), k + 1) << "the run went on after a failure";
      EXPECT_EQ(kFreshLog.substr(0, failed.log.size()), failed.log) << "logged a step that did not happen";
      ExpectSafe(game, before);
      ExpectRerunFinishes(game, before);
    }
  }
}

#ifndef _WIN32
// Runs the install in a child process whose files may not grow past
// `limit` bytes, as a full disk or a quota would stop it.
RunResult RunWithFileSizeLimit(const stdfs::path& game, rlim_t limit) {
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    RunResult result = RunInstall(game);
    std::string report = std::to_string(result.error) + "\n" + result.log;
    (void)!write(pipeFds[1], report.data(), report.size());
    _exit(0);
  }
  close(pipeFds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  RunResult result;
  size_t newline = report.find('\n');
  if (newline == std::string::npos) return result;
  result.error = std::stoi(report.substr(0, newline));
  result.log = report.substr(newline + 1);
  return result;
}

TEST(KernelFailure, FileSizeLimitDuringTheBackupTouchesNoTarget) {
  TempDir temp;
  LaySampleGame(temp.path());
  Snapshot before = TakeSnapshot(temp.path());
  // fulltech.tt, the last copy, is the largest file: it cannot be copied.
  rlim_t limit = before.at("techtree/fulltech.tt").size() - 10;
  for (const Target& target : kTargets) {
    if (std::string(target.path) != "techtree/fulltech.tt") {
      ASSERT_LE(before.at(target.path).size(), limit);
    }
  }

  RunResult failed = RunWithFileSizeLimit(temp.path(), limit);

  EXPECT_EQ(failed.error, kDiskFull);
  EXPECT_EQ(failed.log, "Armada2.exe is present in program folder\r\nCreated backup folder\r\nStarting backup");
  ExpectTargetsUnchanged(temp.path(), before);
  ExpectSafe(temp.path(), before);
  EXPECT_FALSE(stdfs::exists(temp.path() / kBackupFolderName / std::string(kPartialCopyName)));
  ExpectRerunFinishes(temp.path(), before);
}

TEST(KernelFailure, ShortWriteInTheMiddleOfABlockIsCutBack) {
  TempDir temp;
  LaySampleGame(temp.path());
  // Make tech1.tt, the first file edited, the largest, so that every copy
  // fits and its block is cut short by the kernel 17 bytes in.
  WriteBytes(temp.path() / "techtree/tech1.tt",
             ReadBytes(temp.path() / "techtree/tech1.tt") + std::string(200, '/') + "\r\n");
  Snapshot before = TakeSnapshot(temp.path());
  rlim_t limit = before.at("techtree/tech1.tt").size() + 17;
  for (const Target& target : kTargets) ASSERT_LE(before.at(target.path).size(), limit);

  RunResult failed = RunWithFileSizeLimit(temp.path(), limit);

  EXPECT_EQ(failed.error, kDiskFull);
  EXPECT_EQ(failed.log,
            "Armada2.exe is present in program folder\r\nCreated backup folder\r\nStarting backup\r\nCompleted backup");
  EXPECT_EQ(ReadBytes(temp.path() / "techtree/tech1.tt"), before.at("techtree/tech1.tt"));
  ExpectSafe(temp.path(), before);
  ExpectRerunFinishes(temp.path(), before);
}
#endif

}  // namespace
}  // namespace kolvex::testing
