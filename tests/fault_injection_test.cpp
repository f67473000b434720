// Failures and crashes at every call the file-system layer makes below the
// platform's primitives, on both platforms: whatever call fails or dies, the
// player's files are never torn, the backups are whole originals, what the
// log reported done stays done through a power cut, and a rerun finishes.
#include <gtest/gtest.h>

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
bool Writes(const std::string& call) { return call == "Write" || call == "CopyRange"; }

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

TEST(FaultInjectionUninstall, AFailureADeathOrAPowerCutAtAnyCallLeavesFilesWhole) {
  struct Case {
    const char* name;
    bool otherModAfter, linked;
  };
  for (const Case& c : {Case{"ours last", false, false}, Case{"another mod's line after ours", true, false},
                        Case{"the same, tech1.tt a link into another folder", true, true}}) {
  SCOPED_TRACE(c.name);
#ifdef _WIN32
  if (c.linked) continue;  // Wine makes no symbolic links
#endif
  std::vector<std::string> calls;
  {
    UninstallTrial clean(FaultPlan{}, false, c.otherModAfter, c.linked);
    ASSERT_EQ(clean.result.error, 0) << clean.result.description;
    calls = clean.primitives->calls();
  }
  ASSERT_GE(calls.size(), 20u);
  for (int mode = 0; mode < 4; ++mode) {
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
}

}  // namespace
}  // namespace kolvex::testing
