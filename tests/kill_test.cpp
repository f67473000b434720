// A run killed with SIGKILL at any moment: the player's files are never torn,
// backups are whole originals, and a later run finishes the install with
// every block once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "support/big_game.h"
#include "support/faulty_primitives.h"

namespace kolvex::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Starts a run in a child process that reports each file-system call, as
// it starts, with one byte on `pipeFd[0]`.
pid_t StartTracedRun(const stdfs::path& game, int pipeFd[2]) {
  EXPECT_EQ(pipe(pipeFd), 0);
  pid_t child = fork();
  if (child == 0) {
    close(pipeFd[0]);
    auto primitives = std::make_shared<FaultyPrimitives>();
    int out = pipeFd[1];
    primitives->onCall = [out](size_t) { (void)!write(out, "c", 1); };
    RunResult result = RunInstall(game, Over(primitives));
    _exit(result.error == 0 ? 0 : 3);
  }
  close(pipeFd[1]);
  return child;
}

TEST(Kill, AKillAtAnyMomentLeavesNothingTornAndARerunFinishes) {
  TempDir temp;  // for the folder's name only
  stdfs::path where = ScratchBase() / temp.path().filename();
  struct Remove {
    stdfs::path p;
    ~Remove() { stdfs::remove_all(p); }
  } removeLater{where};
  BigGame big(where / "game", where / "originals", size_t{64} << 20);

  // A run once through, to learn when each call starts.
  std::vector<double> starts;
  int fds[2];
  auto begin = Clock::now();
  pid_t child = StartTracedRun(big.game, fds);
  for (char c; read(fds[0], &c, 1) == 1;) starts.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
  int status = 0;
  waitpid(child, &status, 0);
  starts.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
  close(fds[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  big.ExpectInstalled();
  const size_t calls = starts.size() - 1;
  ASSERT_GE(calls, 20u);

  // Then kill runs: each round picks a call in turn (so every phase is hit:
  // scans, copies and their renames, appends) and a random moment within it.
  std::mt19937 random(20261222);
  // Every call is also crashed at deterministically (FaultInjection); here
  // the kill lands at a real moment inside it, spread over the whole run.
  const size_t rounds = 60;
  for (size_t round = 0; round < rounds; ++round) {
    const size_t call = round * calls / rounds;
    const double span = starts[call + 1] - starts[call];
    const auto delay = std::chrono::duration<double>(std::uniform_real_distribution<double>(0, span)(random));
    SCOPED_TRACE(::testing::Message() << "round " << round << ": killed " << delay.count() * 1e3 << " ms into call "
                                      << call);
    big.Reset();
    child = StartTracedRun(big.game, fds);
    size_t seen = 0;
    for (char c; seen <= call && read(fds[0], &c, 1) == 1;) ++seen;
    auto until = Clock::now() + delay;
    while (Clock::now() < until) {
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    close(fds[0]);

    big.ExpectSafe();
    RunResult rerun = RunInstall(big.game);
    EXPECT_EQ(rerun.error, 0) << rerun.description;
    big.ExpectInstalled();
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace kolvex::testing
