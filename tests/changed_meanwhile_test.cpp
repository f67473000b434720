// Another program (an editor, the game, a patcher) changes a game file
// between the moment a run read it and the moment the run changes it: the
// run fails before it changes anything, naming the file, and the other
// program's change stays. And a file that shrinks while it is copied makes
// no backup.
#include <gtest/gtest.h>

#include <cctype>

#include <cstring>
#include <fstream>
#include <functional>
#include <regex>

#include "support/faulty_primitives.h"
#include "support/game_folder.h"

namespace kolvex::testing {
namespace {

// The file-system object with a hook after each scan and each prepared
// change, where the other program acts.
class Meddled final : public FileSystemObject {
 public:
  Meddled(std::unique_ptr<FileSystemObject> inner, std::function<void(const GamePath&)> afterScan,
          std::function<void(const GamePath&)> afterPrepare)
      : inner_(std::move(inner)), afterScan_(std::move(afterScan)), afterPrepare_(std::move(afterPrepare)) {}
  void TakeRightsFor(const GamePath& p) override { inner_->TakeRightsFor(p); }
  void RequireOnlyRootChanges(const GamePath& p) override { inner_->RequireOnlyRootChanges(p); }
  void RequireOnlyOwnLinks(const std::vector<GamePath>& t) override { inner_->RequireOnlyOwnLinks(t); }
  std::string ElevatedRunRefusal(const GamePath& p) override { return inner_->ElevatedRunRefusal(p); }
  bool FileExists(const GamePath& p) override { return inner_->FileExists(p); }
  bool FolderExists(const GamePath& p) override { return inner_->FolderExists(p); }
  void CreateFolder(const GamePath& p) override { inner_->CreateFolder(p); }
  void CopyFile(const GamePath& s, const GamePath& d) override { inner_->CopyFile(s, d); }
  std::unique_ptr<TextStream> OpenTextFile(const GamePath& p, const FileStamp& r) override {
    auto stream = inner_->OpenTextFile(p, r);
    afterPrepare_(p);
    return stream;
  }
  std::string Shown(const GamePath& p) override { return inner_->Shown(p); }
  bool SameFile(const GamePath& a, const FileStamp& x, const GamePath& b, const FileStamp& y) override {
    return inner_->SameFile(a, x, b, y);
  }
  void RequireNoVirtualCopy(const GamePath& p) override { inner_->RequireNoVirtualCopy(p); }
  TextFileFacts ScanTextFile(const GamePath& p, std::string_view line) override {
    TextFileFacts facts = inner_->ScanTextFile(p, line);
    afterScan_(p);
    return facts;
  }
  void DiscardTemporaries(const GamePath& p) override { inner_->DiscardTemporaries(p); }
  void DiscardTemporariesBeside(const GamePath& p) override { inner_->DiscardTemporariesBeside(p); }
  std::unique_ptr<TextFileReader> ReadTextFile(const GamePath& p) override { return inner_->ReadTextFile(p); }
  std::unique_ptr<PreparedEdit> PrepareCutBack(const GamePath& p, std::uint64_t n, const FileStamp& r,
                                               std::uint64_t t) override {
    auto edit = inner_->PrepareCutBack(p, n, r, t);
    afterPrepare_(p);
    return edit;
  }
  std::unique_ptr<PreparedEdit> PrepareRewrite(const GamePath& p, std::unique_ptr<DropFinder> d, const FileStamp& r,
                                               std::uint64_t t, const std::string& s) override {
    auto edit = inner_->PrepareRewrite(p, std::move(d), r, t, s);
    afterPrepare_(p);
    return edit;
  }
  std::unique_ptr<RunLock> LockGame(const GamePath& p, const std::function<void()>& w) override {
    return inner_->LockGame(p, w);
  }
  void MakeDurable(const GamePath& p) override { inner_->MakeDurable(p); }

 private:
  std::unique_ptr<FileSystemObject> inner_;
  std::function<void(const GamePath&)> afterScan_, afterPrepare_;
};

const char kTheirLine[] = "Other.odf 1           //Another program\r\n";
// The file with its first letter changed: another version, of the same size.
std::string TheSameSizeChanged(std::string bytes) {
  bytes[0] = bytes[0] == '#' ? '%' : '#';
  return bytes;
}
// Another mod's entry of the very length of the mod's own, which another
// program writes in place of it.
const char kOurEntry[] = "Kolvex.odf 0           //Kolvex";
const char kTheirEntry[] = "Hornet.odf 1           //Hornet";
static_assert(sizeof kOurEntry == sizeof kTheirEntry);

enum class When { kAfterScan, kAfterPrepare };
enum class How {
  kAppends,
  kReplacesTheFile,
  kReplacesItAtTheSameSize,  // a file of the same size renamed over it: only its identity tells
  // Written in place, the file's identity and size kept:
  kChangesItsFirstByte,      // only the change time tells
  kChangesItsLastByte,       // an LF becomes a letter: what an install's joint rests on
  kPutsTheirEntryForOurs,    // another mod's entry of the same length where the mod's was
  kChangesItsLastLettersCase,  // the last byte, a letter, in the other case: the mod's line as the rule reads it
};

struct Case {
  const char* name;
  bool uninstall;  // else an install
  When when;
  How how;
  const char* file = "techtree/tech1.tt";  // what the other program changes
  bool otherModAfter = false;  // another mod's line follows ours in it: an uninstall rewrites it
  bool noChangeTime = false;   // the file system keeps no change time: only the bytes tell
  // It keeps one, but the other program's write leaves it as it was (within
  // a tick of the clock; FAT's 2 s, exFAT's 10 ms): only the bytes tell.
  bool changeTimeUnmoved = false;
  // The mod's entry first as well, and the file's last line break taken
  // away: an uninstall rewrites it (two places), and what it takes out last
  // ends the file.
  bool entryFirstTooNoFinalBreak = false;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// On Windows no other program can write a file while the run holds it open
// (it shares reading only): there a change can only come between the scan
// and the open.
const Case kCases[] = {
    {"InstallAfterTheScanAnotherProgramAppends", false, When::kAfterScan, How::kAppends},
    // Only the size tells at the open: no change time, and their line ends
    // in the very byte the joint rests on.
    {"InstallAfterTheScanAnotherProgramAppendsNoChangeTime", false, When::kAfterScan, How::kAppends,
     "techtree/tech1.tt", false, true},
    {"InstallAfterTheScanAnotherProgramChangesAByteInPlace", false, When::kAfterScan, How::kChangesItsFirstByte},
    {"InstallAfterTheScanTheLastByteChangesInPlaceNoChangeTime", false, When::kAfterScan, How::kChangesItsLastByte,
     "sprites/gui_global.spr", false, true},
    {"InstallAfterTheScanTheLastByteChangesInPlaceChangeTimeUnmoved", false, When::kAfterScan,
     How::kChangesItsLastByte, "sprites/gui_global.spr", false, false, true},
#ifndef _WIN32
    {"InstallAfterTheOpenAnotherProgramAppends", false, When::kAfterPrepare, How::kAppends},
    {"InstallAfterTheOpenAnotherProgramReplacesIt", false, When::kAfterPrepare, How::kReplacesTheFile},
    {"UninstallAfterTheOpenAnotherProgramAppends", true, When::kAfterPrepare, How::kAppends},
    {"UninstallAfterTheOpenAnotherProgramReplacesIt", true, When::kAfterPrepare, How::kReplacesTheFile},
    {"InstallAfterTheOpenAFileOfTheSameSizeReplacesIt", false, When::kAfterPrepare, How::kReplacesItAtTheSameSize},
    {"UninstallAfterTheOpenAFileOfTheSameSizeReplacesIt", true, When::kAfterPrepare, How::kReplacesItAtTheSameSize},
    // The last file the run changes: the three before it are changed by then.
    {"InstallTheLastFileChangedAfterItsOpen", false, When::kAfterPrepare, How::kAppends, "sprites/weapon.spr"},
    {"UninstallTheLastFileChangedAfterItsOpen", true, When::kAfterPrepare, How::kAppends, "sprites/weapon.spr"},
    // In place, after the open: the check at commit reads back what it
    // rests on, and looks at the change time.
    {"InstallAfterTheOpenAnotherProgramChangesAByteInPlace", false, When::kAfterPrepare, How::kChangesItsFirstByte},
    {"UninstallAfterTheOpenAnotherProgramChangesAByteInPlace", true, When::kAfterPrepare, How::kChangesItsFirstByte,
     "techtree/fulltech.tt"},
    {"InstallAfterTheOpenTheLastFilesLastByteChangesInPlace", false, When::kAfterPrepare, How::kChangesItsLastByte,
     "sprites/weapon.spr"},
    {"InstallAfterTheOpenTheLastFilesLastByteChangesInPlaceNoChangeTime", false, When::kAfterPrepare,
     How::kChangesItsLastByte, "sprites/weapon.spr", false, true},
    {"InstallAfterTheOpenTheLastFilesLastByteChangesInPlaceChangeTimeUnmoved", false, When::kAfterPrepare,
     How::kChangesItsLastByte, "sprites/weapon.spr", false, false, true},
    {"UninstallCutBackAfterTheOpenTheirEntryInPlaceOfOurs", true, When::kAfterPrepare, How::kPutsTheirEntryForOurs,
     "techtree/fulltech.tt"},
    {"UninstallCutBackAfterTheOpenTheirEntryInPlaceOfOursNoChangeTime", true, When::kAfterPrepare,
     How::kPutsTheirEntryForOurs, "techtree/fulltech.tt", false, true},
    {"UninstallCutBackAfterTheOpenTheirEntryInPlaceOfOursChangeTimeUnmoved", true, When::kAfterPrepare,
     How::kPutsTheirEntryForOurs, "techtree/fulltech.tt", false, false, true},
    {"UninstallRewriteAfterTheOpenTheirEntryInPlaceOfOurs", true, When::kAfterPrepare, How::kPutsTheirEntryForOurs,
     "techtree/tech1.tt", true},
    // Saved anew by rename (as editors save) while the rewrite is prepared:
    // the rename over it would lose the line they saved.
    {"UninstallRewriteAfterTheOpenAnotherProgramSavesItAnewByRename", true, When::kAfterPrepare,
     How::kReplacesTheFile, "techtree/tech1.tt", true},
    {"UninstallRewriteAfterTheOpenAFileOfTheSameSizeIsSavedByRename", true, When::kAfterPrepare,
     How::kReplacesItAtTheSameSize, "techtree/tech1.tt", true, true},
    {"UninstallRewriteAfterTheOpenTheirEntryInPlaceOfOursNoChangeTime", true, When::kAfterPrepare,
     How::kPutsTheirEntryForOurs, "techtree/tech1.tt", true, true},
    {"UninstallRewriteAfterTheOpenTheirEntryInPlaceOfOursChangeTimeUnmoved", true, When::kAfterPrepare,
     How::kPutsTheirEntryForOurs, "techtree/tech1.tt", true, false, true},
    // The first and the last byte each digest covers: the cut-back's (what
    // it takes out ends with the file's last LF) and the rewrite's (a range
    // that ends the file without a line break).
    {"UninstallCutBackAfterTheOpenTheLastByteChangesInPlaceNoChangeTime", true, When::kAfterPrepare,
     How::kChangesItsLastByte, "techtree/fulltech.tt", false, true},
    {"UninstallRewriteAfterTheOpenTheLastLettersCaseChangesNoFinalBreakNoChangeTime", true, When::kAfterPrepare,
     How::kChangesItsLastLettersCase, "techtree/tech1.tt", false, true, false, true},
#endif
};

// The targets in the order the runs change them.
const char* const kEditOrder[] = {"techtree/tech1.tt", "techtree/fulltech.tt", "sprites/gui_global.spr",
                                  "sprites/weapon.spr"};

// Writes `bytes` over the file's own from `offset` on, in place.
void WriteInPlace(const stdfs::path& file, std::uint64_t offset, const std::string& bytes) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << file;
}

// The primitives of a file system that keeps no change time (FAT, say).
std::shared_ptr<Primitives> WithoutChangeTimes() {
  auto primitives = std::make_shared<FaultyPrimitives>();
  primitives->restate = [](const std::string&, NodeStatus& status) { status.changed = 0; };
  return primitives;
}
// Every change time kept, and the same whatever is written.
std::shared_ptr<Primitives> WithUnmovedChangeTimes() {
  auto primitives = std::make_shared<FaultyPrimitives>();
  primitives->restate = [](const std::string&, NodeStatus& status) { status.changed = 1'700'000'000'000'000'000; };
  return primitives;
}

class ChangedMeanwhile : public ::testing::TestWithParam<Case> {};

TEST_P(ChangedMeanwhile, TheRunFailsBeforeAnyChangeNamingTheFile) {
  const Case& c = GetParam();
  TempDir temp;
  const stdfs::path game = temp.path() / "game";
  LaySampleGame(game);
  const stdfs::path changedFile = game / c.file;
  const std::string relative = "\\" + std::regex_replace(std::string(c.file), std::regex("/"), "\\");
  if (c.uninstall) {
    ASSERT_EQ(RunInstall(game).error, 0);
  }
  if (c.otherModAfter) WriteBytes(changedFile, ReadBytes(changedFile) + "Hornet.odf 1            //Other mod\r\n");
  if (c.entryFirstTooNoFinalBreak) {
    std::string bytes = std::string(kOurEntry) + "\r\n" + ReadBytes(changedFile);
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
    WriteBytes(changedFile, bytes);
  }
  Snapshot before = TakeSnapshot(game);

  bool done = false;
  std::string theirs;  // the file as the other program left it
  auto meddle = [&](When when) {
    return [&, when](const GamePath& path) {
      if (done || when != c.when || path.relative != relative) return;
      done = true;
      const std::string now = ReadBytes(changedFile);
      switch (c.how) {
        case How::kAppends:
          theirs = now + kTheirLine;
          WriteBytes(changedFile, theirs);
          return;
        case How::kReplacesTheFile:
        case How::kReplacesItAtTheSameSize:  // as editors save: a new file renamed over the old
          theirs = c.how == How::kReplacesTheFile ? now + kTheirLine : TheSameSizeChanged(now);
          WriteBytes(changedFile.string() + ".new", theirs);
          stdfs::rename(changedFile.string() + ".new", changedFile);
          return;
        case How::kChangesItsFirstByte:
          theirs = TheSameSizeChanged(now);
          WriteInPlace(changedFile, 0, theirs.substr(0, 1));
          return;
        case How::kChangesItsLastByte:
          theirs = now.substr(0, now.size() - 1) + "x";
          WriteInPlace(changedFile, now.size() - 1, "x");
          return;
        case How::kChangesItsLastLettersCase: {
          const char last = now.back();
          ASSERT_TRUE(std::isalpha(static_cast<unsigned char>(last)));
          const std::string other(1, static_cast<char>(std::islower(static_cast<unsigned char>(last)) ? std::toupper(last)
                                                                                                      : std::tolower(last)));
          theirs = now.substr(0, now.size() - 1) + other;
          WriteInPlace(changedFile, now.size() - 1, other);
          return;
        }
        case How::kPutsTheirEntryForOurs: {
          const size_t at = now.find(kOurEntry);
          ASSERT_NE(at, std::string::npos);
          theirs = now;
          theirs.replace(at, std::strlen(kTheirEntry), kTheirEntry);
          WriteInPlace(changedFile, at, kTheirEntry);
          return;
        }
      }
    };
  };
  FileSystemFactory factory = [&] {
    return std::make_unique<Meddled>(c.noChangeTime        ? CreateFileSystem(WithoutChangeTimes())
                                     : c.changeTimeUnmoved ? CreateFileSystem(WithUnmovedChangeTimes())
                                                           : CreateNativeFileSystem(),
                                     meddle(When::kAfterScan), meddle(When::kAfterPrepare));
  };
  RunResult result = c.uninstall ? RunUninstall(game, factory) : RunInstall(game, factory);

  ASSERT_TRUE(done);
  EXPECT_EQ(result.error, kPathFileAccessError) << result.description;
  const std::string name = stdfs::path(c.file).filename().string();
  EXPECT_NE(result.description.find(name + " (another program changed it"), std::string::npos) << result.description;
  EXPECT_EQ(ReadBytes(changedFile), theirs) << "not as the other program left it";
  // The files changed before this one: those the run edits first, once it
  // has begun its changes (every file is opened before the first).
  std::string changed, unchanged;
  // (A change after the scan is seen at the open, where the change time
  // tells; without one, at that file's commit.)
  bool reached = c.when == When::kAfterScan && !c.noChangeTime && !c.changeTimeUnmoved;
  for (const char* path : kEditOrder) {
    reached = reached || path == std::string(c.file);
    std::string& list = reached ? unchanged : changed;
    list += (list.empty() ? "" : ", ") + stdfs::path(path).filename().string();
  }
  // What the message says was changed, and what not, is so on disk.
  EXPECT_EQ(result.description.find("nothing was changed"), std::string::npos) << result.description;
  if (!changed.empty()) {
    EXPECT_NE(result.description.find("; changed before that: " + changed + "; not changed: " + unchanged),
              std::string::npos)
        << result.description;
  } else {
    EXPECT_EQ(result.description.find("changed before that"), std::string::npos) << result.description;
  }
  for (const ModdedFile& target : kTargets) {
    if (std::string(target.path) == c.file) continue;
    std::string want = before.at(target.path);
    const bool edited = changed.find(stdfs::path(target.path).filename().string()) != std::string::npos;
    if (edited && !c.uninstall) want += target.block;
    if (edited && c.uninstall) want.erase(want.size() - std::string(target.block).size());
    EXPECT_EQ(ReadBytes(game / target.path), want) << target.path;
  }
  EXPECT_FALSE(HoldsPartialCopy(game / "techtree"));
  EXPECT_FALSE(HoldsPartialCopy(game / "sprites"));
}

INSTANTIATE_TEST_SUITE_P(Games, ChangedMeanwhile, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A rewrite reads the file once more at its commit, after its look at it:
// another program that cuts the file shorter in between (here its last
// line, another mod's, which the rewrite keeps) leaves the rewrite short of
// the size it checked, and it fails, renaming nothing over the file.
TEST(ChangedWhileRewritten, AFileCutShorterAfterTheCommitsLookIsLeftAsTheOtherProgramLeftIt) {
#ifdef _WIN32
  GTEST_SKIP() << "on Windows no other program can write a file that the run holds open";
#endif
  TempDir temp;
  const stdfs::path game = temp.path() / "game";
  LaySampleGame(game);
  ASSERT_EQ(RunInstall(game).error, 0);
  const stdfs::path tech1 = game / "techtree/tech1.tt";
  const std::string installed = ReadBytes(tech1);
  WriteBytes(tech1, installed + "Hornet.odf 1            //Other mod\r\n");  // rewritten, not cut back
  auto primitives = std::make_shared<FaultyPrimitives>();
  bool prepared = false, cut = false;
  primitives->onCall = [&](size_t index) {
    const std::string& call = primitives->calls()[index];
    prepared = prepared || call == "CreateTemporary";  // the rewrite's new file: every change is prepared
    // The first read after that is the commit's, after its look.
    if (!prepared || cut || call != "Read") return;
    cut = true;
    stdfs::resize_file(tech1, installed.size());
  };
  const RunResult result = RunUninstall(game, Over(primitives));
  ASSERT_TRUE(cut);
  EXPECT_EQ(result.error, kPathFileAccessError) << result.description;
  EXPECT_NE(result.description.find("tech1.tt (another program changed it"), std::string::npos) << result.description;
  EXPECT_EQ(ReadBytes(tech1), installed) << "not as the other program left it";
  EXPECT_FALSE(HoldsPartialCopy(game / "techtree"));
}

// Another program deletes a target after the run read and copied it (here
// at the last scan, before the edits): the run makes no
// file of that name (an empty one would then be copied over the backup of
// the original by the next press), fails naming it, and the next run,
// finding it missing, keeps the backup.
TEST(TargetDeletedMeanwhile, NoRunMakesItAndItsBackupStaysTheOriginal) {
  for (const char* file : {"techtree/tech1.tt", "sprites/weapon.spr"}) {
    SCOPED_TRACE(file);
    TempDir temp;
    const stdfs::path game = temp.path() / "game";
    LaySampleGame(game);
    const Snapshot before = TakeSnapshot(game);
    bool done = false;
    FileSystemFactory factory = [&] {
      return std::make_unique<Meddled>(
          CreateNativeFileSystem(),
          [&](const GamePath& path) {  // at the last scan: every other copy is made
            if (done || path.relative != "\\techtree\\fulltech.tt") return;
            done = true;
            stdfs::remove(game / file);
          },
          [](const GamePath&) {});
    };
    const RunResult result = RunInstall(game, factory);
    ASSERT_TRUE(done);
    EXPECT_EQ(result.error, kPathFileAccessError) << result.description;
    const std::string name = stdfs::path(file).filename().string();
    EXPECT_NE(result.description.find(name + " (another program changed it"), std::string::npos) << result.description;
    EXPECT_FALSE(stdfs::exists(game / file)) << "the run made " << file;
    const stdfs::path backup = game / kBackupFolderName / name;
    EXPECT_EQ(ReadBytes(backup), before.at(file));
    ExpectTargetsUnchanged(game, before);

    const RunResult next = RunInstall(game);
    EXPECT_EQ(next.error, kFileNotFound) << next.description;
    EXPECT_FALSE(stdfs::exists(game / file));
    EXPECT_EQ(ReadBytes(backup), before.at(file)) << "the next run replaced the backup of the original";
  }
}

// The uninstall's rewrite opens its target without making it: a target
// another program removes between the run's look at where it leads and
// that open stays removed, and the run stops, naming it, before any change.
TEST(TargetDeletedMeanwhile, TheUninstallsRewriteMakesNoFileWhereItsTargetWent) {
  TempDir temp;
  const stdfs::path game = temp.path() / "game";
  LaySampleGame(game);
  ASSERT_EQ(RunInstall(game).error, 0);
  const stdfs::path weapon = game / "sprites/weapon.spr";
  // Another mod's sprite after ours: only a rewrite takes ours out.
  WriteBytes(weapon, ReadBytes(weapon) + "#Plasma\r\nPlasma      plasbeam    0   0   128 32\r\n");
  const Snapshot before = TakeSnapshot(game);
  auto primitives = std::make_shared<FaultyPrimitives>();
  std::string removed;
  primitives->beforeOpen = [&removed](const std::string& path, OpenFor how) {
    if (how != OpenFor::kReplacing || !removed.empty()) return;
    removed = path;
    std::error_code error;
    stdfs::remove(stdfs::path(path), error);
    if (error) removed += " (not removed: " + error.message() + ")";
  };
  const RunResult result = RunUninstall(game, Over(primitives));
  ASSERT_EQ(stdfs::path(removed).filename(), "weapon.spr") << removed;
  EXPECT_EQ(result.error, kPathFileAccessError) << result.description;
  EXPECT_NE(result.description.find("weapon.spr (another program changed it"), std::string::npos)
      << result.description;
  EXPECT_FALSE(stdfs::exists(weapon)) << "the rewrite made weapon.spr";
  EXPECT_FALSE(HoldsPartialCopy(game / "sprites"));
  for (const char* other : {"techtree/tech1.tt", "techtree/fulltech.tt", "sprites/gui_global.spr"})
    EXPECT_EQ(ReadBytes(game / other), before.at(other)) << other;
}

// A file that shrinks while it is copied (truncated by another program)
// makes no backup: the run fails naming it, the older backup stays.
TEST(ChangedWhileCopied, AFileThatShrinksMakesNoBackupAndTheOlderOneStays) {
#ifdef _WIN32
  GTEST_SKIP() << "on Windows no other program can write a file that the copy holds open";
#endif
  TempDir temp;
  const stdfs::path game = temp.path() / "game";
  LaySampleGame(game);
  const stdfs::path gui = game / "sprites/gui_global.spr";
  const std::string original = ReadBytes(gui);
  stdfs::create_directory(game / kBackupFolderName);
  WriteBytes(game / kBackupFolderName / "gui_global.spr", "an older backup\r\n");
  WriteBytes(gui, original + std::string(200000, 'x') + "\r\n");  // more than one chunk of any copy
  auto primitives = std::make_shared<FaultyPrimitives>();
  bool cut = false;
  primitives->onCall = [&](size_t index) {
    // Once the copy's temporary file is there, the other program cuts the file.
    if (cut || index == 0 || primitives->calls()[index - 1] != "CreateTemporary") return;
    cut = true;
    WriteBytes(gui, original);
  };
  RunResult result = RunInstall(game, Over(primitives));
  ASSERT_TRUE(cut);
  EXPECT_EQ(result.error, kPathFileAccessError) << result.description;
  EXPECT_NE(result.description.find("gui_global.spr"), std::string::npos) << result.description;
  EXPECT_EQ(ReadBytes(game / kBackupFolderName / "gui_global.spr"), "an older backup\r\n");
  EXPECT_FALSE(HoldsPartialCopy(game / kBackupFolderName));
  EXPECT_TRUE(ReadBytes(gui) == original) << "gui_global.spr changed";
}

}  // namespace
}  // namespace kolvex::testing
