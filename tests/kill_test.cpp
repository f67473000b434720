// Runs killed with SIGKILL at real moments: an install, an uninstall that
// cuts back, an uninstall that rewrites, each on 64 MiB files (16 MiB under
// the sanitizers). Kill points
// are chosen per kind of call, so that every phase is hit (each copy, flush,
// rename, folder flush, append write, cut-back and rewrite), and the test
// says how many kills landed in each. After every kill the player's files
// are never torn, backups are whole originals, and the same command again
// finishes the job.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "support/big_game.h"
#include "support/faulty_primitives.h"

namespace kolvex::testing {
namespace {

using Clock = std::chrono::steady_clock;

// How long the child holds back the call after the one a kill is aimed at:
// a rename or a flush on tmpfs takes microseconds, and a kill aimed at it
// lands while it runs or in the moment after it returned, before the next
// call starts.
constexpr auto kHold = std::chrono::milliseconds(3);

// The kinds of call the kills are aimed at, by the name of the primitive;
// a copy is a backup's in an install and the new file's in an uninstall.
std::string KindOf(const std::string& call, bool install) {
  if (call == "CopyRange" || call == "Clone" || call == kCopyWrite) return install ? "copy" : "rewrite";
  if (call == "Flush") return "flush";
  if (call == "Rename") return "rename";
  if (call == "FlushFolder") return "folder flush";
  if (call == "WriteAt") return "append write";
  if (call == "Truncate") return "cut-back";
  return "";  // reads, looks and opens: no kill is aimed at them
}

// The size of each target: copies of several 8 MiB chunks, and reads and
// writes long enough to be hit at real moments. (Under the sanitizers, whose
// every byte scanned costs many times more, a quarter of it.)
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kFileSize = size_t{16} << 20;
#else
constexpr size_t kFileSize = size_t{64} << 20;
#endif

enum class Start { kInstall, kUninstallCutBack, kUninstallRewrite };
const char* const kSetupNames[] = {"an install", "an uninstall that cuts back", "an uninstall that rewrites"};
constexpr char kOtherMod[] = "#Other mod\r\n";

// A big game for one setup: its state before each run, and what may be
// there after a kill and after a finished run.
struct KilledGame {
  Start setup;
  BigGame big;
  bool install() const { return setup == Start::kInstall; }
  std::string OtherAfter() const { return setup == Start::kUninstallRewrite ? kOtherMod : ""; }

  KilledGame(Start s, const stdfs::path& where)
      : setup(s), big(where / "game", where / "originals", kFileSize) {
    if (!install()) {
      EXPECT_EQ(RunInstall(big.game).error, 0);
      Reset();
    }
  }
  // The folder as each run starts: fresh for an install; installed (with
  // another mod's line after the block, for a rewrite) for an uninstall.
  void Reset() const {
    if (install()) {
      big.Reset();
      return;
    }
    for (const ModdedFile& target : kTargets) {
      const stdfs::path file = big.game / target.path;
      stdfs::resize_file(file, stdfs::file_size(big.originals / target.path));
      std::ofstream(file, std::ios::app | std::ios::binary) << target.block << OtherAfter();
    }
  }
  // Every target as it was or with its change once; every backup whole.
  void ExpectSafe() const {
    if (install()) {
      big.ExpectSafe();
      return;
    }
    for (const ModdedFile& target : kTargets) {
      const stdfs::path file = big.game / target.path, original = big.originals / target.path;
      EXPECT_TRUE(HoldsOriginalThen(file, original, std::string(target.block) + OtherAfter()) ||
                  HoldsOriginalThen(file, original, OtherAfter()))
          << target.path << " is torn";
      EXPECT_TRUE(HoldsOriginalThen(big.game / kBackupFolderName / stdfs::path(target.path).filename(), original, ""))
          << "backup of " << target.path;
    }
  }
  void ExpectDone() const {
    if (install()) {
      big.ExpectInstalled();
      return;
    }
    for (const ModdedFile& target : kTargets)
      EXPECT_TRUE(HoldsOriginalThen(big.game / target.path, big.originals / target.path, OtherAfter())) << target.path;
  }
  RunResult Run() const { return install() ? RunInstall(big.game) : RunUninstall(big.game); }
};

// Starts the run in a child process that writes each call's name and a
// newline to `pipeFd[1]` as the call starts; before call `hold` it waits
// kHold first.
pid_t StartTracedRun(const KilledGame& game, int pipeFd[2], size_t hold) {
  EXPECT_EQ(pipe(pipeFd), 0);
  pid_t child = fork();
  if (child == 0) {
    close(pipeFd[0]);
    auto primitives = std::make_shared<FaultyPrimitives>();
    const int out = pipeFd[1];
    primitives->onCall = [out, hold, &primitives](size_t index) {
      if (index == hold) {
        const auto until = Clock::now() + kHold;
        while (Clock::now() < until) {
        }
      }
      const std::string line = primitives->calls()[index] + "\n";
      (void)!write(out, line.data(), line.size());
    };
    const RunResult result = game.install() ? RunInstall(game.big.game, Over(primitives))
                                            : RunUninstall(game.big.game, Over(primitives));
    _exit(result.error == 0 ? 0 : 3);
  }
  close(pipeFd[1]);
  return child;
}

// Reads call names from the child until `count` are in (or the pipe ends).
void ReadCalls(int fd, std::vector<std::string>& calls, std::string& partial, size_t count) {
  char buffer[4096];
  while (calls.size() < count) {
    const ssize_t n = read(fd, buffer, sizeof buffer < count - calls.size() ? sizeof buffer : 1);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') {
        partial += buffer[i];
        continue;
      }
      calls.push_back(partial);
      partial.clear();
    }
  }
}

TEST(Kill, AKillAimedAtEachKindOfCallLeavesNothingTornAndTheSameCommandAgainFinishes) {
  TempDir temp(ScratchBase());
  std::mt19937 random(20261226);
  std::map<std::string, std::pair<int, int>> kills;  // by kind: aimed, landed
  for (Start setup : {Start::kInstall, Start::kUninstallCutBack, Start::kUninstallRewrite}) {
    SCOPED_TRACE(kSetupNames[static_cast<int>(setup)]);
    const stdfs::path where = temp.path() / std::to_string(static_cast<int>(setup));
    KilledGame game(setup, where);
    if (::testing::Test::HasFailure()) return;

    // A run once through, to learn each call and when it starts.
    std::vector<std::string> calls;
    std::vector<double> starts;
    {
      int fds[2];
      const auto begin = Clock::now();
      const pid_t child = StartTracedRun(game, fds, SIZE_MAX);
      std::string partial;
      for (;;) {
        const size_t before = calls.size();
        ReadCalls(fds[0], calls, partial, before + 1);
        if (calls.size() == before) break;
        starts.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
      }
      int status = 0;
      waitpid(child, &status, 0);
      starts.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
      close(fds[0]);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      game.ExpectDone();
      game.Reset();
    }

    // Kill points: up to four calls of each kind, spread over the run.
    std::map<std::string, std::vector<size_t>> ofKind;
    for (size_t k = 0; k < calls.size(); ++k)
      if (std::string kind = KindOf(calls[k], game.install()); !kind.empty()) ofKind[kind].push_back(k);
    for (const auto& [kind, at] : ofKind) {
      for (size_t pick = 0; pick < std::min<size_t>(4, at.size()); ++pick) {
        const size_t call = at[pick * (at.size() - 1) / std::max<size_t>(1, std::min<size_t>(4, at.size()) - 1)];
        const double span = starts[call + 1] - starts[call] + std::chrono::duration<double>(kHold).count();
        const auto delay = std::chrono::duration<double>(std::uniform_real_distribution<double>(0, span)(random));
        SCOPED_TRACE(::testing::Message() << "killed " << delay.count() * 1e3 << " ms into call " << call << " ("
                                          << calls[call] << ", " << kind << ")");
        int fds[2];
        const pid_t child = StartTracedRun(game, fds, call + 1);
        std::vector<std::string> seen;
        std::string partial;
        ReadCalls(fds[0], seen, partial, call + 1);
        const auto until = Clock::now() + delay;
        while (Clock::now() < until) {
        }
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ReadCalls(fds[0], seen, partial, SIZE_MAX);  // what it began before it died
        close(fds[0]);
        ++kills[kind].first;
        if (seen.size() == call + 1 && WIFSIGNALED(status)) ++kills[kind].second;  // the last call it began

        game.ExpectSafe();
        const RunResult again = game.Run();
        EXPECT_EQ(again.error, 0) << again.description;
        game.ExpectDone();
        if (::testing::Test::HasFailure()) return;
        game.Reset();
      }
    }
    stdfs::remove_all(where);
  }
  // Where the kills landed: in a call of the kind aimed at (while it ran,
  // or after it returned and before the next began).
  std::cout << "kills aimed and landed, by kind of call:";
  for (const auto& [kind, counts] : kills) std::cout << " " << kind << " " << counts.first << "/" << counts.second << ";";
  std::cout << std::endl;
  for (const char* kind : {"copy", "flush", "rename", "folder flush", "append write", "cut-back", "rewrite"}) {
    ASSERT_TRUE(kills.count(kind)) << "no call of the kind " << kind;
    EXPECT_GT(kills[kind].second, 0) << "no kill landed in a " << kind;
  }
}

}  // namespace
}  // namespace kolvex::testing
