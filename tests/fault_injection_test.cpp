// Failures and crashes at every call the file-system layer makes below the
// platform's primitives, on both platforms: whatever call fails or dies, the
// player's files are never torn, the backups are whole originals, what the
// log reported done stays done through a power cut, and a rerun finishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/faulty_primitives.h"
#include "support/game_folder.h"

namespace kolvex::testing {
namespace {

const char* FileName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// What a run over the given plan did on a fresh copy of the sample game.
struct Trial {
  TempDir temp;
  stdfs::path game;
  Snapshot before;
  std::shared_ptr<FaultyPrimitives> primitives;
  RunResult result;

  enum class Cut { kNone, kNamesLost, kNamesKept };

  Trial(const FaultPlan& plan, Cut cut = Cut::kNone) : game(temp.path() / "game") {
    LaySampleGame(game);
    before = TakeSnapshot(game);
    primitives = std::make_shared<FaultyPrimitives>(plan);
    if (cut != Cut::kNone) primitives->TrackDurability(Utf8(game));
    result = RunInstall(game, Over(primitives));
    if (cut != Cut::kNone) primitives->PowerCut(cut == Cut::kNamesKept);
  }

  void ExpectLogIsAPrefixOfTheFreshOne() const {
    EXPECT_EQ(kFreshLog.substr(0, result.log.size()), result.log) << "logged a step that did not happen";
  }
  // Every file the log calls written holds its block.
  void ExpectLoggedEditsKept() const {
    for (const ModdedFile& target : kTargets) {
      if (result.log.find(std::string("Written to ") + FileName(target.path)) == std::string::npos) continue;
      EXPECT_EQ(ReadBytes(game / target.path), Installed(target, before.at(target.path)))
          << target.path << " lost its block, though the log said it was written";
    }
  }
  void ExpectRerunFinishes() const {
    RunResult rerun = RunInstall(game);
    EXPECT_EQ(rerun.error, 0) << rerun.description;
    ExpectInstalled(game, before);
  }
};

std::vector<std::string> CallsOf(const FaultPlan& plan) {
  Trial trial(plan);
  return trial.primitives->calls();
}

// Calls whose failure the layer takes in its stride: a reflink that fails
// means a plain copy, a write-back hint has no failure to report, and the
// run's last call lets go of its lock, which goes with the handle anyway.
bool Tolerated(const std::vector<std::string>& calls, size_t k) {
  return calls[k] == "Clone" || calls[k] == "StartWriteBack" || (k + 1 == calls.size() && calls[k] == "Close");
}
bool Writes(const std::string& call) { return call == kCopyWrite || call == "CopyRange"; }

class FaultInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    calls_ = CallsOf({});
    ASSERT_GE(calls_.size(), 30u);
  }
  std::vector<std::string> calls_;
};

TEST_F(FaultInjection, AFailureAtAnyCallLeavesFilesWholeNoTemporaryAndARerunFinishes) {
  for (Fault fault : {Fault::kBefore, Fault::kAfter, Fault::kShortWrite}) {
    for (size_t k = 0; k < calls_.size(); ++k) {
      if (fault == Fault::kShortWrite && !Writes(calls_[k])) continue;
      SCOPED_TRACE(::testing::Message() << "call " << k << " (" << calls_[k] << ") failing "
                                        << (fault == Fault::kBefore ? "before" : fault == Fault::kAfter ? "after" : "short"));
      Trial trial(FaultPlan{static_cast<int>(k), fault});
      if (trial.primitives->injected() && !Tolerated(calls_, k)) {
        EXPECT_EQ(trial.result.error, kDiskFull) << trial.result.description;
      }
      trial.ExpectLogIsAPrefixOfTheFreshOne();
      ExpectSafe(trial.game, trial.before, /*crashed=*/false);
      trial.ExpectRerunFinishes();
      if (HasFailure()) return;
    }
  }
}

TEST_F(FaultInjection, ADeathAtAnyCallLeavesFilesWholeAndARerunFinishes) {
  for (size_t k = 0; k < calls_.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "died at call " << k << " (" << calls_[k] << ")");
    FaultPlan plan;
    plan.crashAt = static_cast<int>(k);
    Trial trial(plan);
    EXPECT_TRUE(trial.primitives->crashed());
    trial.ExpectLogIsAPrefixOfTheFreshOne();
    ExpectSafe(trial.game, trial.before);
    trial.ExpectRerunFinishes();
    if (HasFailure()) return;
  }
}

TEST_F(FaultInjection, APowerCutAtAnyCallKeepsWhatWasReportedAndARerunFinishes) {
  for (Trial::Cut cut : {Trial::Cut::kNamesLost, Trial::Cut::kNamesKept}) {
   for (size_t k = 0; k <= calls_.size(); ++k) {  // the last: just after a finished run
    SCOPED_TRACE(::testing::Message() << "power cut at call " << k << " ("
                                      << (k < calls_.size() ? calls_[k] : "after the run") << "), names "
                                      << (cut == Trial::Cut::kNamesKept ? "kept" : "lost"));
    FaultPlan plan;
    plan.crashAt = static_cast<int>(k);
    Trial trial(plan, cut);
    EXPECT_EQ(trial.primitives->crashed(), k < calls_.size());
    if (k == calls_.size()) {
      EXPECT_EQ(trial.result.log, kFreshLog);
      ExpectInstalled(trial.game, trial.before);  // a finished run is on the disk
    }
    trial.ExpectLogIsAPrefixOfTheFreshOne();
    trial.ExpectLoggedEditsKept();
    ExpectSafe(trial.game, trial.before);
    trial.ExpectRerunFinishes();
    if (HasFailure()) return;
   }
  }
}

// Something else took the temporary copy away before its rename: the error
// names that file, not the backup it was to become.
TEST_F(FaultInjection, AVanishedTemporaryCopyIsNamedAsSuch) {
  size_t rename = 0;
  while (rename < calls_.size() && calls_[rename] != "Rename") ++rename;
  ASSERT_LT(rename, calls_.size());
  Trial trial(FaultPlan{static_cast<int>(rename), Fault::kBefore, Cause::kNotFound});
  EXPECT_EQ(trial.result.error, kFileNotFound);
  EXPECT_NE(trial.result.description.find(std::string(kPartialCopyPrefix)), std::string::npos) << trial.result.description;
  EXPECT_NE(trial.result.description.find("vanished"), std::string::npos) << trial.result.description;
  ExpectSafe(trial.game, trial.before, /*crashed=*/false);
  trial.ExpectRerunFinishes();
}

// A write cut short by a full disk may reach the disk as far as it went;
// the cut-back that follows must reach it too, before anything else does.
TEST_F(FaultInjection, APowerCutAfterAShortWriteLeavesNoTornFile) {
  for (size_t k = 0; k < calls_.size(); ++k) {
    if (!Writes(calls_[k])) continue;
    const size_t failedRunCalls = CallsOf(FaultPlan{static_cast<int>(k), Fault::kShortWrite}).size();
    // The cut-back (k + 1) and its flush (k + 2) follow the short write at
    // once; a power cut before that flush is a window no in-place append
    // can close.
    for (size_t cut = k + 3; cut <= failedRunCalls; ++cut) {
      SCOPED_TRACE(::testing::Message() << "call " << k << " (" << calls_[k] << ") cut short, power cut at call "
                                        << cut);
      Trial trial(FaultPlan{static_cast<int>(k), Fault::kShortWrite, Cause::kDiskFull, static_cast<int>(cut)},
                  Trial::Cut::kNamesLost);
      trial.ExpectLogIsAPrefixOfTheFreshOne();
      ExpectSafe(trial.game, trial.before);
      trial.ExpectRerunFinishes();
      if (HasFailure()) return;
    }
  }
}

// The same over every call of an uninstall, on a game installed before:
// each target is, at every moment, installed or as it was before the mod,
// the backups never change, and a rerun takes out what is left.
struct UninstallTrial {
  TempDir temp;
  stdfs::path game;
  Snapshot originals, installed;
  std::shared_ptr<FaultyPrimitives> primitives;
  RunResult result;

  // `otherModAfter`: another mod's line follows ours in tech1.tt, so that
  // file is rewritten (a change in the middle), not cut back. `linked`:
  // tech1.tt is a symbolic link to a file in another folder of the game,
  // where that rewrite is made.
  UninstallTrial(const FaultPlan& plan, bool powerCut, bool otherModAfter, bool linked = false)
      : game(temp.path() / "game") {
    const std::string other = "Hornet.odf 1            //Other mod\r\n";
    LaySampleGame(game);
    if (linked) {
      stdfs::create_directory(game / "mods");
      stdfs::rename(game / "techtree/tech1.tt", game / "mods/tech1.tt");
      stdfs::create_symlink("../mods/tech1.tt", game / "techtree/tech1.tt");
    }
    originals = TakeSnapshot(game);
    EXPECT_EQ(RunInstall(game).error, 0);
    if (otherModAfter) {
      WriteBytes(game / "techtree/tech1.tt", ReadBytes(game / "techtree/tech1.tt") + other);
      originals["techtree/tech1.tt"] += other;
    }
    installed = TakeSnapshot(game);
    primitives = std::make_shared<FaultyPrimitives>(plan);
    if (powerCut) primitives->TrackDurability(Utf8(game));
    result = RunUninstall(game, Over(primitives));
    if (powerCut) primitives->PowerCut();
  }
  void ExpectWhole() const {
    if (stdfs::exists(game / "mods")) {
      EXPECT_TRUE(stdfs::is_symlink(game / "techtree/tech1.tt")) << "the link is gone";
    }
    for (const ModdedFile& target : kTargets) {
      std::string now = ReadBytes(game / target.path);
      EXPECT_TRUE(now == installed.at(target.path) || now == originals.at(target.path)) << target.path << " is torn";
      if (result.log.find(std::string("Removed from ") + FileName(target.path)) != std::string::npos) {
        EXPECT_EQ(now, originals.at(target.path)) << target.path << " got its block back, though the log said removed";
      }
    }
    for (const auto& [name, bytes] : installed) {
      if (name.rfind(kBackupFolderName, 0) == 0) {
        EXPECT_EQ(ReadBytes(game / name), bytes) << name;
      }
    }
  }
  void ExpectRerunFinishes() const {
    RunResult rerun = RunUninstall(game);
    EXPECT_EQ(rerun.error, 0) << rerun.description;
    for (const ModdedFile& target : kTargets) EXPECT_EQ(ReadBytes(game / target.path), originals.at(target.path));
  }
};

// Runs across runs: a run killed at some call (a logout, a crash), the same
// command again at once, then the power goes. What the second run reported
// must survive the cut, whoever wrote it: the dead run's work that never
// reached the disk may not stand behind a line the second run logged.
struct AcrossRuns {
  enum Start { kFresh, kBackupsThere, kCutBack, kRewritten, kRewrittenElsewhere };
  static constexpr const char* kStartNames[] = {"Fresh", "BackupsThere", "CutBack", "Rewritten", "RewrittenElsewhere"};

  // (The disk is simulated: tmpfs, where there is one, spares the real one.)
  TempDir temp{ScratchBase()};
  stdfs::path game, start;  // the game, and the folder each trial starts from
  Snapshot originals, before;  // before the mod; the folder as the first run finds it
  bool install;

  explicit AcrossRuns(Start from)
      : game(temp.path() / "game"), start(temp.path() / "start"), install(from == kFresh || from == kBackupsThere) {
    LaySampleGame(start);
    if (from == kBackupsThere) {
      stdfs::create_directory(start / kBackupFolderName);
      for (const ModdedFile& target : kTargets)
        stdfs::copy_file(start / target.path, start / kBackupFolderName / stdfs::path(target.path).filename());
    }
    if (from == kRewrittenElsewhere) {
      stdfs::create_directory(start / "mods");
      stdfs::rename(start / "techtree/tech1.tt", start / "mods/tech1.tt");
      stdfs::create_symlink("../mods/tech1.tt", start / "techtree/tech1.tt");
    }
    originals = TakeSnapshot(start);
    if (!install) {
      EXPECT_EQ(RunInstall(start).error, 0);
      if (from != kCutBack) {  // another mod's line after ours: a change in the middle
        const std::string other = "Hornet.odf 1            //Other mod\r\n";
        WriteBytes(start / "techtree/tech1.tt", ReadBytes(start / "techtree/tech1.tt") + other);
        for (const char* name : {"techtree/tech1.tt", "mods/tech1.tt"})
          if (originals.count(name)) originals[name] += other;
      }
    }
    before = TakeSnapshot(start);
  }
  // The game as each trial starts: a copy of the start, links kept.
  void Lay() const {
    stdfs::remove_all(game);
    stdfs::copy(start, game, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  }
  RunResult Run(const std::shared_ptr<FaultyPrimitives>& primitives) const {
    return install ? RunInstall(game, Over(primitives)) : RunUninstall(game, Over(primitives));
  }
  // A first run on a fresh lay of the game, dying at call `call`, on a disk
  // kept track of from its start.
  std::shared_ptr<FaultyPrimitives> DyingAt(size_t call) const {
    Lay();
    FaultPlan plan;
    plan.crashAt = static_cast<int>(call);
    auto primitives = std::make_shared<FaultyPrimitives>(plan);
    primitives->TrackDurability(Utf8(game));
    Run(primitives);
    return primitives;
  }
  // What a finished run claims, on the disk after the cut: an install,
  // every target with its block and every backup the original; an
  // uninstall, every target without the mod and every backup as it was.
  // (An unlink of a leftover that never reached the disk may bring that
  // temporary file back: the next run removes it.)
  std::string Lost() const {
    std::string lost;
    for (const ModdedFile& target : kTargets) {
      const std::string& original = originals.at(target.path);
      const std::string want = install ? Installed(target, original) : original;
      if (ReadBytes(game / target.path) != want) lost += std::string(" ") + target.path;
      const std::string backup = std::string(kBackupFolderName) + "/" + stdfs::path(target.path).filename().string();
      const std::string wantBackup = install ? original : before.count(backup) ? before.at(backup) : std::string("-");
      std::error_code ec;
      const std::string nowBackup = stdfs::is_regular_file(game / backup, ec) ? ReadBytes(game / backup) : "-";
      if (nowBackup != wantBackup) lost += " " + backup;
    }
    return lost;
  }
};

class KilledThenPressedAgain : public ::testing::TestWithParam<AcrossRuns::Start> {};

TEST_P(KilledThenPressedAgain, APowerCutAfterTheSecondRunKeepsWhatItReported) {
#ifdef _WIN32
  if (GetParam() == AcrossRuns::kRewrittenElsewhere) GTEST_SKIP() << "Wine makes no symbolic links";
#endif
  AcrossRuns trial(GetParam());
  size_t calls = 0;
  {
    trial.Lay();
    auto primitives = std::make_shared<FaultyPrimitives>();
    ASSERT_EQ(trial.Run(primitives).error, 0);
    calls = primitives->calls().size();
  }
  std::vector<std::string> lost;
  for (bool namesKept : {false, true}) {
    for (size_t k = 0; k <= calls; ++k) {  // the last: the first run finished
      const auto primitives = trial.DyingAt(k);
      const std::string died = k < calls ? primitives->calls().back() : "nothing";
      primitives->Revive();
      const RunResult second = trial.Run(primitives);
      ASSERT_EQ(second.error, 0) << "after a death at call " << k << " (" << died << "): " << second.description;
      primitives->PowerCut(namesKept);
      if (std::string what = trial.Lost(); !what.empty())
        lost.push_back("killed at call " + std::to_string(k) + " (" + died + "), names " +
                       (namesKept ? "kept" : "lost") + ":" + what);
      // And the next run after the cut finishes the job.
      const RunResult third = trial.Run(std::make_shared<FaultyPrimitives>());
      EXPECT_EQ(third.error, 0) << third.description;
      EXPECT_EQ(trial.Lost(), "") << "after the run that followed the cut";
    }
  }
  std::string all;
  for (const std::string& point : lost) all += "\n  " + point;
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << 2 * (calls + 1)
                            << " points lost what the second run reported, after a power cut:" << all;
}

INSTANTIATE_TEST_SUITE_P(Starts, KilledThenPressedAgain,
                         ::testing::Values(AcrossRuns::kFresh, AcrossRuns::kBackupsThere, AcrossRuns::kCutBack,
                                           AcrossRuns::kRewritten, AcrossRuns::kRewrittenElsewhere),
                         [](const ::testing::TestParamInfo<AcrossRuns::Start>& info) {
                           return std::string(AcrossRuns::kStartNames[info.param]);
                         });

// The killed run had just renamed its last backup into place; between the
// two runs the player changes every target. The next run keeps those
// backups, and must have them on the disk before it reports the backup
// complete: no copy of its own flushes the backup folder this time.
TEST(FaultInjectionAcrossRuns, BackupsADeadRunMadeAndTheNextKeepsAreOnTheDisk) {
  struct Case {
    const char* name;
    bool modsBlock;  // the player adds the mod's block by hand, else a line of the player's
    const char* logged;  // the second run's line for fulltech.tt
  };
  for (const Case& c : {Case{"a line of the player's: each backup is kept as the older copy", false,
                             "Written to fulltech.tt"},
                        Case{"the mod's block, by hand: each backup is found", true, "Already written to fulltech.tt"}}) {
    SCOPED_TRACE(c.name);
    AcrossRuns trial(AcrossRuns::kFresh);
    size_t flush = 0;  // the flush of the backup folder after the last copy's rename
    {
      trial.Lay();
      auto primitives = std::make_shared<FaultyPrimitives>();
      trial.Run(primitives);
      const auto& calls = primitives->calls();
      for (size_t k = 1; k < calls.size() && calls[k] != "WriteAt"; ++k)
        if (calls[k] == "FlushFolder" && calls[k - 1] == "Rename") flush = k;
      ASSERT_GT(flush, 0u);
    }
    const auto primitives = trial.DyingAt(flush);
    ASSERT_TRUE(primitives->crashed());
    for (const ModdedFile& target : kTargets) {
      const std::string& original = trial.originals.at(target.path);
      WriteBytes(trial.game / target.path, c.modsBlock ? Installed(target, original) : original + "// mine\r\n");
    }
    primitives->Revive();
    const RunResult second = trial.Run(primitives);
    ASSERT_EQ(second.error, 0) << second.description;
    EXPECT_NE(second.log.find(c.logged), std::string::npos) << second.log;
    primitives->PowerCut();
    for (const ModdedFile& target : kTargets) {
      const stdfs::path backup = trial.game / kBackupFolderName / stdfs::path(target.path).filename();
      EXPECT_TRUE(stdfs::exists(backup) && ReadBytes(backup) == trial.originals.at(target.path))
          << "the backup of " << target.path << " that the run reported complete is gone";
    }
  }
}

// A backup this program did not write (the player put one back by hand,
// unflushed), kept because the file has only grown since: its bytes, not
// only its name, are on the disk before "Completed backup".
TEST(FaultInjectionAcrossRuns, AKeptBackupThisProgramDidNotWriteIsOnTheDisk) {
  TempDir temp;
  const stdfs::path game = temp.path() / "game";
  LaySampleGame(game);
  const std::string original = ReadBytes(game / "sprites/weapon.spr");
  auto primitives = std::make_shared<FaultyPrimitives>();
  primitives->TrackDurability(Utf8(game));
  stdfs::create_directory(game / kBackupFolderName);
  WriteBytes(game / kBackupFolderName / "weapon.spr", original);  // never flushed
  WriteBytes(game / "sprites/weapon.spr", original + "// mine\r\n");

  const RunResult run = RunInstall(game, Over(primitives));
  ASSERT_EQ(run.error, 0) << run.description;
  ASSERT_NE(run.log.find("Completed backup"), std::string::npos) << run.log;
  primitives->PowerCut();

  const stdfs::path kept = game / kBackupFolderName / "weapon.spr";
  EXPECT_TRUE(stdfs::exists(kept) && ReadBytes(kept) == original)
      << "the kept backup the run reported complete did not last a power cut";
}

#ifndef _WIN32  // on Windows no one may write a file the run holds open to read
// A kept backup that another program appends to while the run compares it
// with the file: the compare covers the size it looked at and sees the
// growth, so the backup is no older copy of the file and is made anew.
TEST(FaultInjectionAcrossRuns, ABackupThatGrowsWhileItIsComparedIsNotKept) {
  // A line, and a single byte: the very first one past the prefix.
  for (const std::string grown : {"grown\r\n", "x"}) {
    SCOPED_TRACE(::testing::Message() << "the backup grows by " << grown.size() << " bytes");
    TempDir temp;
    const stdfs::path game = temp.path() / "game";
    LaySampleGame(game);
    const std::string original = ReadBytes(game / "sprites/weapon.spr");
    const stdfs::path backup = game / kBackupFolderName / "weapon.spr";
    stdfs::create_directory(game / kBackupFolderName);
    WriteBytes(backup, original);
    WriteBytes(game / "sprites/weapon.spr", original + "// mine\r\n");
    auto primitives = std::make_shared<FaultyPrimitives>();
    int looks = 0;
    primitives->restate = [&](const std::string& path, NodeStatus&) {
      // Its status first, then its open for the compare: it grows then.
      if (stdfs::path(path) == backup && ++looks == 2) WriteBytes(backup, original + grown);
    };

    const RunResult run = RunInstall(game, Over(primitives));

    ASSERT_EQ(run.error, 0) << run.description;
    ASSERT_GE(looks, 2);
    EXPECT_EQ(ReadBytes(backup), original + "// mine\r\n") << "the backup that grew was kept as the older copy";
  }
}
#endif

// Every refusal by the system's access check before any game file changed
// is one the error itself says it is, wherever in the run it is met: the
// backup folder's creation, a copy into a backup folder that is there, the
// scan's open, an append's open; an uninstall's read and its cut-back's
// open, and a rewrite's temporary copy. (The window offers to go on as
// administrator on that, the command line says how.)
struct Refusal {
  const char* name;
  bool uninstall;
  const char* call;  // the first call of this name is refused
  int nth;           // ... or the nth
};
const Refusal kRefusals[] = {
    {"TheBackupFolder", false, "MakeFolder", 1},
    {"ACopyIntoTheBackupFolderThere", false, "CreateTemporary", 1},
    {"TheScansOpen", false, "Open", 1},
    {"AnAppendsOpen", false, "Open", 9},
    {"TheUninstallsRead", true, "Open", 1},
    {"TheUninstallsCutBack", true, "Open", 2},
    {"TheUninstallsRewrite", true, "CreateTemporary", 1},
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
class RefusedBeforeAnyChange : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedBeforeAnyChange, TheErrorSaysSoWhereverItIsMet) {
  const Refusal& r = GetParam();
  TempDir temp;
  const stdfs::path game = temp.path() / "game";
  LaySampleGame(game);
  if (std::string(r.call) == "CreateTemporary" && !r.uninstall) stdfs::create_directory(game / kBackupFolderName);
  if (r.uninstall) {
    ASSERT_EQ(RunInstall(game).error, 0);
    // Another mod's sprite after ours: weapon.spr needs a rewrite.
    WriteBytes(game / "sprites/weapon.spr",
               ReadBytes(game / "sprites/weapon.spr") + "#Plasma\r\nPlasma      plasbeam    0   0   128 32\r\n");
  }
  const Snapshot before = TakeSnapshot(game);
  auto primitives = std::make_shared<FaultyPrimitives>();
  primitives->onCall = [raw = primitives.get(), &r, seen = 0](size_t index) mutable {
    if (raw->calls()[index] == r.call && ++seen == r.nth) {
      raw->failNext = r.call;
      raw->failNextCause = Cause::kAccessDenied;
    }
  };
  const RunResult result = r.uninstall ? RunUninstall(game, Over(primitives)) : RunInstall(game, Over(primitives));
  EXPECT_EQ(result.error, kPermissionDenied) << result.description;
  EXPECT_TRUE(result.refusedBeforeAnyChange) << result.description;
  for (const char* target : {"techtree/tech1.tt", "techtree/fulltech.tt", "sprites/gui_global.spr", "sprites/weapon.spr"})
    EXPECT_EQ(ReadBytes(game / target), before.at(target)) << target;
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedBeforeAnyChange, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// A rule of the installer's own is no refusal by the system, even where it
// speaks of permission: a rewrite that cannot give its new file the owner of
// the one it replaces is error 70, but more rights are not what it lacks.
TEST(OwnRules, ANewFileThatCannotKeepItsOwnerIsNoRefusal) {
  TempDir temp;
  const stdfs::path game = temp.path() / "game";
  LaySampleGame(game);
  ASSERT_EQ(RunInstall(game).error, 0);
  WriteBytes(game / "sprites/weapon.spr",
             ReadBytes(game / "sprites/weapon.spr") + "#Plasma\r\nPlasma      plasbeam    0   0   128 32\r\n");
  auto primitives = std::make_shared<FaultyPrimitives>();
  primitives->failNext = "CreateTemporary";
  primitives->failNextCause = Cause::kOwnerNotKept;
  const RunResult result = RunUninstall(game, Over(primitives));
  EXPECT_EQ(result.error, kPermissionDenied) << result.description;
  EXPECT_FALSE(result.refusedBeforeAnyChange) << result.description;
}

// A file held for a moment by another program (an antivirus looking at a
// file just written) makes its rename fail in use a few times: the run
// tries again and finishes; held for good, the run fails naming it in use.
TEST(HeldForAMoment, ARenameThatMeetsAFileInUseIsTriedAgain) {
  for (int held : {3, 1000}) {
    SCOPED_TRACE(::testing::Message() << held << " renames in use");
    TempDir temp;
    const stdfs::path game = temp.path() / "game";
    LaySampleGame(game);
    Snapshot before = TakeSnapshot(game);
    auto primitives = std::make_shared<FaultyPrimitives>();
    primitives->renamesInUse = held;
    RunResult result = RunInstall(game, Over(primitives));
    if (held < 10) {
      EXPECT_EQ(result.error, 0) << result.description;
      ExpectInstalled(game, before);
    } else {
      EXPECT_EQ(result.error, kPermissionDenied) << result.description;
      EXPECT_NE(result.description.find("in use"), std::string::npos) << result.description;
      ExpectSafe(game, before, false);
    }
  }
}

// Another program puts something at the very name a temporary file is to
// have, just before the run makes it: the run leaves that as it is (no link
// followed, nothing emptied, nothing removed) and makes its file under
// another name. Every first name is taken: the four backups' and, in the
// uninstall after, the rewrite's.
enum class Planted { kFile, kLinkToAFile, kLinkToNothing };
struct PlantedCase {
  const char* name;
  Planted what;
};
void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }
class TakenTemporaryName : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(TakenTemporaryName, IsLeftAsItIsAndTheFileIsMadeUnderAnother) {
#ifdef _WIN32
  if (GetParam().what != Planted::kFile) GTEST_SKIP() << "a link is planted on Linux only";
#endif
  TempDir temp;
  const stdfs::path game = temp.path() / "game", victim = temp.path() / "victim.txt";
  LaySampleGame(game);
  WriteBytes(victim, "the victim's own bytes\r\n");
  Snapshot before = TakeSnapshot(game);
  auto primitives = std::make_shared<FaultyPrimitives>();
  std::vector<stdfs::path> planted;
  int attempts = 0;
  primitives->beforeCreateTemporary = [&](const std::string& path) {
    if (++attempts % 2 == 0) return;  // the second name of each is free
    const stdfs::path at = stdfs::u8path(path);
    planted.push_back(at);
    switch (GetParam().what) {
      case Planted::kFile: WriteBytes(at, "planted\r\n"); break;
      case Planted::kLinkToAFile: stdfs::create_symlink(victim, at); break;
      case Planted::kLinkToNothing: stdfs::create_symlink(temp.path() / "nothing", at); break;
    }
  };
  auto ExpectPlantedAsTheyWere = [&](size_t count) {
    ASSERT_EQ(planted.size(), count);
    EXPECT_EQ(ReadBytes(victim), "the victim's own bytes\r\n");
    EXPECT_FALSE(stdfs::exists(temp.path() / "nothing"));
    for (const stdfs::path& at : planted) {
      if (GetParam().what == Planted::kFile) {
        EXPECT_EQ(ReadBytes(at), "planted\r\n") << Utf8(at);
      } else {
        EXPECT_TRUE(stdfs::is_symlink(at)) << Utf8(at);
      }
    }
  };
  RunResult install = RunInstall(game, Over(primitives));
  EXPECT_EQ(install.error, 0) << install.description;
  EXPECT_EQ(install.log, kFreshLog);
  ExpectPlantedAsTheyWere(4);
  for (const stdfs::path& at : planted) stdfs::remove(at);
  ExpectInstalled(game, before);

  // Another mod's line after ours: the uninstall rewrites tech1.tt.
  const std::string other = "Hornet.odf 1            //Other mod\r\n";
  WriteBytes(game / "techtree/tech1.tt", ReadBytes(game / "techtree/tech1.tt") + other);
  planted.clear();
  attempts = 0;
  RunResult uninstall = RunUninstall(game, Over(primitives));
  EXPECT_EQ(uninstall.error, 0) << uninstall.description;
  ExpectPlantedAsTheyWere(1);
  EXPECT_EQ(ReadBytes(game / "techtree/tech1.tt"), before.at("techtree/tech1.tt") + other);
}

INSTANTIATE_TEST_SUITE_P(Planted, TakenTemporaryName,
                         ::testing::Values(PlantedCase{"AFile", Planted::kFile},
                                           PlantedCase{"ALinkToAFile", Planted::kLinkToAFile},
                                           PlantedCase{"ALinkToNothing", Planted::kLinkToNothing}),
                         [](const auto& info) { return std::string(info.param.name); });

// A system that cannot copy a range itself (an older kernel, two file
// systems): the copies go on with reads and writes at the new file's offset,
// from where the refused call stopped. The uninstall's rewrite copies two
// kept ranges into one new file, the second after the first.
TEST(NoCopyInsideTheSystem, CopiesAndRewritesAreMadeWithReadsAndWrites) {
  TempDir temp;
  const stdfs::path game = temp.path() / "game";
  LaySampleGame(game);
  Snapshot before = TakeSnapshot(game);
  auto refused = [] {
    auto primitives = std::make_shared<FaultyPrimitives>();
    primitives->failNext = "CopyRange";
    primitives->failNextCause = Cause::kNotSupported;
    return primitives;
  };
  RunResult install = RunInstall(game, Over(refused()));
  EXPECT_EQ(install.error, 0) << install.description;
  ExpectInstalled(game, before);
  const std::string other = "Hornet.odf 1            //Other mod\r\n";
  WriteBytes(game / "techtree/tech1.tt", ReadBytes(game / "techtree/tech1.tt") + other);
  RunResult uninstall = RunUninstall(game, Over(refused()));
  EXPECT_EQ(uninstall.error, 0) << uninstall.description;
  EXPECT_EQ(ReadBytes(game / "techtree/tech1.tt"), before.at("techtree/tech1.tt") + other);
}

// Which folder flush stands behind which line. A fresh install flushes the
// game folder once, for the backup folder it made, and the backup folder
// after each backup renamed into it (each before its copy counts as made); a
// run that finds all done flushes each folder on the way to what it found
// once: the game folder, the backup folder, the tech tree's and the
// sprites' folders.
TEST(FolderFlushes, EachStandsBehindALineAndAFoundFolderIsFlushedOnce) {
  TempDir temp;
  const stdfs::path game = temp.path() / "game";
  LaySampleGame(game);
  const std::string root = Utf8(game), backups = Utf8(game / kBackupFolderName);
  auto Count = [](const std::vector<std::string>& flushes, const std::string& folder) {
    return std::count_if(flushes.begin(), flushes.end(),
                         [&](const std::string& f) { return stdfs::path(stdfs::u8path(f)) == stdfs::u8path(folder); });
  };
  auto fresh = std::make_shared<FaultyPrimitives>();
  ASSERT_EQ(RunInstall(game, Over(fresh)).error, 0);
  EXPECT_EQ(fresh->folderFlushes.size(), 5u);
  EXPECT_EQ(Count(fresh->folderFlushes, root), 1);
  EXPECT_EQ(Count(fresh->folderFlushes, backups), 4);

  auto again = std::make_shared<FaultyPrimitives>();
  ASSERT_EQ(RunInstall(game, Over(again)).error, 0);
  EXPECT_EQ(again->folderFlushes.size(), 4u);
  for (const std::string& folder : {root, backups, Utf8(game / "techtree"), Utf8(game / "sprites")})
    EXPECT_EQ(Count(again->folderFlushes, folder), 1) << folder;
}

// The uninstall's files: ours last (a cut-back), another mod's line after
// ours (a rewrite), the same with tech1.tt a link into another folder; each
// walked once with a failure before and after every call, and once with a
// death and a power cut at every call.
struct UninstallFaults {
  const char* name;
  bool otherModAfter, linked;
  bool deaths;  // else failures
};
void PrintTo(const UninstallFaults& c, std::ostream* os) { *os << c.name; }

class FaultInjectionUninstall : public ::testing::TestWithParam<UninstallFaults> {};

TEST_P(FaultInjectionUninstall, AFailureADeathOrAPowerCutAtAnyCallLeavesFilesWhole) {
  const UninstallFaults& c = GetParam();
#ifdef _WIN32
  if (c.linked) GTEST_SKIP() << "Wine makes no symbolic links";
#endif
  std::vector<std::string> calls;
  {
    UninstallTrial clean(FaultPlan{}, false, c.otherModAfter, c.linked);
    ASSERT_EQ(clean.result.error, 0) << clean.result.description;
    calls = clean.primitives->calls();
  }
  ASSERT_GE(calls.size(), 20u);
  for (int mode = c.deaths ? 2 : 0; mode < (c.deaths ? 4 : 2); ++mode) {
    for (size_t k = 0; k <= calls.size(); ++k) {
      if (mode < 2 && k == calls.size()) continue;
      SCOPED_TRACE(::testing::Message() << "call " << k << " (" << (k < calls.size() ? calls[k] : "after the run")
                                        << "): " << (mode == 0 ? "fails before" : mode == 1 ? "fails after" : mode == 2 ? "dies" : "power cut"));
      FaultPlan plan;
      if (mode < 2) {
        plan = {static_cast<int>(k), mode == 0 ? Fault::kBefore : Fault::kAfter};
      } else {
        plan.crashAt = static_cast<int>(k);
      }
      UninstallTrial trial(plan, mode == 3, c.otherModAfter, c.linked);
      trial.ExpectWhole();
      trial.ExpectRerunFinishes();
      if (::testing::Test::HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Uninstalls, FaultInjectionUninstall,
                         ::testing::Values(UninstallFaults{"OursLastFailures", false, false, false},
                                           UninstallFaults{"OursLastDeathsAndPowerCuts", false, false, true},
                                           UninstallFaults{"AnotherModAfterOursFailures", true, false, false},
                                           UninstallFaults{"AnotherModAfterOursDeathsAndPowerCuts", true, false, true},
                                           UninstallFaults{"LinkedElsewhereFailures", true, true, false},
                                           UninstallFaults{"LinkedElsewhereDeathsAndPowerCuts", true, true, true}),
                         [](const ::testing::TestParamInfo<UninstallFaults>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kolvex::testing
