// Two runs on one game folder at once (two windows pressed together, a
// double start): one waits for the other, then finds the mod written. No
// backup is lost, no block goes in twice, and nothing of the lock is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "fs/file_system_impl.h"  // a run with a shorter wait for the lock
#include "fs/primitives.h"
#include "install/game_start.h"
#include "install/edit_table.h"
#include "support/faulty_primitives.h"
#include "support/game_folder.h"
#include "support/string_log.h"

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
  RunResult failed = RunInstall(temp.path(), [] { return std::make_unique<fs_detail::FileSystem>(NativePrimitives(), 300ms); });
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

// An output log that tells when a message comes.
class WatchedLog final : public OutputLog {
 public:
  explicit WatchedLog(std::function<void(std::string_view)> seen) : seen_(std::move(seen)) {}
  void Replace(std::string_view message) override {
    log_.Replace(message);
    seen_(message);
  }
  void Append(std::string_view message) override {
    log_.Append(message);
    seen_(message);
  }
  const std::string& text() const { return log_.text(); }

 private:
  StringLog log_;
  std::function<void(std::string_view)> seen_;
};

// A second run that starts while the first is between its backups and its
// edits cannot get in: the first holds the game until its last file is
// written, so no block goes in twice.
TEST(OneRunAtATime, ARunStartedBetweenTheBackupsAndTheEditsWaitsItsTurn) {
  TempDir temp;
  LaySampleGame(temp.path());
  Snapshot before = TakeSnapshot(temp.path());
  auto primitives = std::make_shared<FaultyPrimitives>();
  bool backedUp = false, secondRan = false;
  RunResult second;
  primitives->onCall = [&](size_t index) {
    // Once the first run has opened a file to edit, after "Completed backup".
    if (!backedUp || secondRan || primitives->calls()[index - 1] != "Open") return;
    secondRan = true;
    second = RunInstall(temp.path(), [] { return std::make_unique<fs_detail::FileSystem>(NativePrimitives(), 200ms); });
  };
  WatchedLog log([&](std::string_view message) { backedUp = backedUp || message == kCompletedBackupMessage; });
  InstallRun(log, Utf8(temp.path()), Over(primitives));
  ASSERT_TRUE(secondRan);
  EXPECT_EQ(log.text(), kFreshLog);
  EXPECT_EQ(second.error, kPermissionDenied) << "the second run got in: " << second.log;
  ExpectInstalled(temp.path(), before);
}

// Primitives of a file system that has no locks (a network share).
std::shared_ptr<FaultyPrimitives> Unlocked() {
  auto p = std::make_shared<FaultyPrimitives>();
  p->noLocks = true;
  return p;
}

// With no lock, a second run can check a file's end in the moment between
// the first run's check and its write. Both then write the same block at
// the end they checked: it is there once, not twice. (Here the whole second
// run happens in that moment; the first then finds the next files changed.)
TEST(NoLock, TwoRunsThatCheckedTheSameEndWriteTheBlockOnce) {
  TempDir temp;
  LaySampleGame(temp.path());
  Snapshot before = TakeSnapshot(temp.path());
  auto primitives = Unlocked();
  bool backedUp = false, secondRan = false;
  RunResult second;
  primitives->onCall = [&](size_t index) {
    // The first write of an edit comes right after its check (a Status).
    if (!backedUp || secondRan || primitives->calls()[index - 1] != "Status") return;
    secondRan = true;
    second = RunInstall(temp.path(), Over(Unlocked()));
  };
  WatchedLog log([&](std::string_view message) { backedUp = backedUp || message == kCompletedBackupMessage; });
  int error = 0;
  try {
    InstallRun(log, Utf8(temp.path()), Over(primitives));
  } catch (const FileSystemError& e) {
    error = e.number();  // another run changed the files meanwhile
  }
  ASSERT_TRUE(secondRan);
  // On Windows the first run's open files keep the second out (in use).
  EXPECT_TRUE(second.error == 0 ||
              (second.error == kPermissionDenied && second.description.find("in use") != std::string::npos))
      << second.description;
  EXPECT_TRUE(error == 0 || error == kPathFileAccessError) << error;
  ExpectInstalled(temp.path(), before);
}

// Where the game folder's file system has no locks (a network share), a run
// goes on without one and says so. Two runs at once then still never tear a
// backup, since each writes its copies under a name of its own, and a run
// that finds a file changed by the other since it read it stops there.
TEST(NoLock, RunsGoOnSayingSoAndTwoAtOnceTearNoBackup) {
  TempDir temp;
  LaySampleGame(temp.path());
  Snapshot before = TakeSnapshot(temp.path());
  auto primitives = Unlocked();
  RunResult alone = RunInstall(temp.path(), Over(primitives));
  EXPECT_EQ(alone.error, 0) << alone.description;
  const std::string noLock = "No lock on this game folder (its file system has none): run one installer at a time";
  EXPECT_EQ(alone.log, "Armada2.exe is present in program folder\r\n" + noLock + kFreshLog.substr(kFreshLog.find("\r\n")));
  ExpectInstalled(temp.path(), before);

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    TempDir together;
    LayBigSampleGame(together.path());
    Snapshot original = TakeSnapshot(together.path());
    RunResult a, b;
    std::thread first([&] { a = RunInstall(together.path(), Over(Unlocked())); });
    std::thread second([&] { b = RunInstall(together.path(), Over(Unlocked())); });
    first.join();
    second.join();
    // A run may also find a file the other holds (Windows: in use).
    for (const RunResult* r : {&a, &b})
      EXPECT_TRUE(r->error == 0 || r->error == kPathFileAccessError ||
                  (r->error == kPermissionDenied && r->description.find("in use") != std::string::npos))
          << r->description;
    ExpectSafe(together.path(), original, false);
    for (const ModdedFile& target : kTargets) {
      const stdfs::path backup = together.path() / kBackupFolderName / stdfs::path(target.path).filename();
      EXPECT_TRUE(ReadBytes(backup) == original.at(target.path)) << "backup of " << target.path << " torn";
    }
    EXPECT_FALSE(HoldsPartialCopy(together.path() / kBackupFolderName));
    RunResult rerun = RunInstall(together.path());
    EXPECT_EQ(rerun.error, 0) << rerun.description;
    ExpectInstalled(together.path(), original);
    if (HasFailure()) return;
  }
}

// Without a lock a run may start while another is writing a copy: it
// leaves that copy alone, and the other run renames it into place.
// (A run once took every temporary file for a leftover, and the first run
// then failed with "the temporary copy vanished".)
TEST(NoLock, ARunLeavesTheTemporaryCopyAnotherRunIsWriting) {
  TempDir temp;
  LaySampleGame(temp.path());
  Snapshot before = TakeSnapshot(temp.path());
  auto primitives = Unlocked();
  bool secondRan = false;
  RunResult second;
  primitives->onCall = [&](size_t index) {
    // The first backup's copy is written and about to be renamed.
    if (secondRan || primitives->calls()[index] != "Rename") return;
    secondRan = true;
    second = RunInstall(temp.path(), Over(Unlocked()));
  };
  RunResult first = RunInstall(temp.path(), Over(primitives));
  ASSERT_TRUE(secondRan);
  // The first run's copy is renamed into place; it then finds the files it
  // read changed by the other run, and stops there.
  EXPECT_TRUE(first.error == 0 || first.error == kPathFileAccessError) << first.description;
  EXPECT_EQ(first.description.find("vanished"), std::string::npos) << first.description;
  EXPECT_NE(first.log.find(std::string(kCompletedBackupMessage)), std::string::npos) << first.log;
  EXPECT_EQ(second.error, 0) << second.description;
  ExpectInstalled(temp.path(), before);
  EXPECT_FALSE(HoldsPartialCopy(temp.path() / kBackupFolderName));
}

// Which leftovers a run removes: under the lock, all; without one, those
// that no one has written for an hour.
struct Leftover {
  const char* name;
  bool locked;
  std::chrono::minutes age;
  bool removed;
};
class Leftovers : public ::testing::TestWithParam<Leftover> {};
TEST_P(Leftovers, GoWhenNoRunCanBeWritingThem) {
  const Leftover& c = GetParam();
  TempDir temp;
  LaySampleGame(temp.path());
  const stdfs::path left = temp.path() / "techtree" / "~Kolvex partial copy 5a5a.tmp";
  WriteBytes(left, "half a cop");
  stdfs::last_write_time(left, stdfs::file_time_type::clock::now() - c.age);
  RunResult run = c.locked ? RunInstall(temp.path()) : RunInstall(temp.path(), Over(Unlocked()));
  EXPECT_EQ(run.error, 0) << run.description;
  EXPECT_EQ(stdfs::exists(left), !c.removed);
}
const Leftover kLeftovers[] = {
    {"LockedFresh", true, std::chrono::minutes(0), true},
    {"UnlockedFresh", false, std::chrono::minutes(0), false},
    {"UnlockedHalfAnHourOld", false, std::chrono::minutes(30), false},
    {"UnlockedTwoHoursOld", false, std::chrono::minutes(120), true},
};
INSTANTIATE_TEST_SUITE_P(NoLock, Leftovers, ::testing::ValuesIn(kLeftovers),
                         [](const ::testing::TestParamInfo<Leftover>& info) { return std::string(info.param.name); });

// The calls of an install alone on the sample game, without a lock.
std::vector<std::string> CallsOfARunAlone() {
  TempDir dry;
  LaySampleGame(dry.path());
  auto counted = Unlocked();
  EXPECT_EQ(RunInstall(dry.path(), Over(counted)).error, 0);
  return counted->calls();
}
// Where the first append's write comes among them.
size_t FirstAppend(const std::vector<std::string>& calls) {
  return static_cast<size_t>(std::find(calls.begin(), calls.end(), "WriteAt") - calls.begin());
}

// A run on primitives without locks that fail as `plan` says, and a second
// run made whole at the first's call `meet`.
std::pair<RunResult, RunResult> MeetWithoutALock(const stdfs::path& game, const FaultPlan& plan, size_t meet) {
  auto primitives = std::make_shared<FaultyPrimitives>(plan);
  primitives->noLocks = true;
  RunResult second;
  primitives->onCall = [&](size_t index) {
    if (index == meet) second = RunInstall(game, Over(Unlocked()));
  };
  RunResult first = RunInstall(game, Over(primitives));
  EXPECT_TRUE(primitives->injected());
  return {first, second};
}
// Windows shares no write: the first run's open file keeps the second out.
constexpr const char* kKeptOut = "the first run's open file keeps the second out of it (Windows shares no write): ";
bool KeptOut(const RunResult& second) {
  return second.error == kPermissionDenied && second.description.find("in use") != std::string::npos;
}

// Without a lock, two runs that checked the same end write the same block
// there; when the flush of one then fails, it does not cut the file back:
// the other run has written those bytes too, and told its player so.
TEST(NoLock, AFailedFlushLeavesTheBlockAnotherRunWroteAtTheSameEnd) {
  const std::vector<std::string> calls = CallsOfARunAlone();
  const size_t write = FirstAppend(calls);
  ASSERT_LT(write + 1, calls.size());
  ASSERT_EQ(calls[write + 1], "Flush");
  TempDir temp;
  LaySampleGame(temp.path());
  Snapshot before = TakeSnapshot(temp.path());
  FaultPlan plan;
  plan.at = static_cast<int>(write + 1);
  plan.fault = Fault::kBefore;
  plan.cause = Cause::kIoError;
  const auto [first, second] = MeetWithoutALock(temp.path(), plan, write);  // checked, not yet written
  if (KeptOut(second)) GTEST_SKIP() << kKeptOut << second.description;
  EXPECT_EQ(first.error, kDeviceIoError) << first.description;
  EXPECT_EQ(second.error, 0) << second.description;
  EXPECT_NE(second.log.find("Written to tech1.tt"), std::string::npos) << second.log;
  ExpectInstalled(temp.path(), before);
}

// Without a lock, a run whose write fails half-way may find that another
// run, having checked the file with those half bytes in it, wrote its whole
// block after them, and told its player so: that block lies beyond this
// run's bytes, and the failed run does not cut the file back over it.
TEST(NoLock, AFailedWriteLeavesTheBlockAnotherRunWroteAfterItsHalf) {
  const std::vector<std::string> calls = CallsOfARunAlone();
  const size_t write = FirstAppend(calls);  // tech1.tt's
  ASSERT_LT(write, calls.size());
  TempDir temp;
  LaySampleGame(temp.path());
  const std::string tech1 = ReadBytes(temp.path() / "techtree/tech1.tt");
  FaultPlan plan;
  plan.at = static_cast<int>(write);
  plan.fault = Fault::kShortWrite;
  const auto [first, second] = MeetWithoutALock(temp.path(), plan, write + 1);  // half written, failed
  if (KeptOut(second)) GTEST_SKIP() << kKeptOut << second.description;
  EXPECT_EQ(first.error, kDiskFull) << first.description;
  EXPECT_EQ(second.error, 0) << second.description;
  EXPECT_NE(second.log.find("Written to tech1.tt"), std::string::npos) << second.log;
  // The first run's half (17 of its 35 bytes), then the second run's block.
  EXPECT_EQ(ReadBytes(temp.path() / "techtree/tech1.tt"),
            tech1 + "\r\nKolvex.odf 0   " + "\r\nKolvex.odf 0           //Kolvex\r\n");
}

}  // namespace
}  // namespace kolvex::testing
