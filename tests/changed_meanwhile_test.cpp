// Another program (an editor, the game, a patcher) changes a game file
// between the moment a run read it and the moment the run changes it: the
// run fails before it changes anything, naming the file, and the other
// program's change stays. And a file that shrinks while it is copied makes
// no backup.
#include <gtest/gtest.h>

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
  bool FileExists(const GamePath& p) override { return inner_->FileExists(p); }
  bool FolderExists(const GamePath& p) override { return inner_->FolderExists(p); }
  void CreateFolder(const GamePath& p) override { inner_->CreateFolder(p); }
  void CopyFile(const GamePath& s, const GamePath& d) override { inner_->CopyFile(s, d); }
  std::unique_ptr<TextStream> OpenTextFile(const GamePath& p, IoMode m, bool c, const FileStamp* r) override {
    auto stream = inner_->OpenTextFile(p, m, c, r);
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
  std::unique_ptr<PreparedEdit> PrepareCutBack(const GamePath& p, std::uint64_t n, const FileStamp& r) override {
    auto edit = inner_->PrepareCutBack(p, n, r);
    afterPrepare_(p);
    return edit;
  }
  std::unique_ptr<PreparedEdit> PrepareRewrite(const GamePath& p, std::unique_ptr<DropFinder> d,
                                               const FileStamp& r) override {
    auto edit = inner_->PrepareRewrite(p, std::move(d), r);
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

enum class When { kAfterScan, kAfterPrepare };
enum class How {
  kAppends,
  kReplacesTheFile,
  kReplacesItAtTheSameSize,  // a file of the same size renamed over it: only its identity tells
};

struct Case {
  const char* name;
  bool uninstall;  // else an install
  When when;
  How how;
  const char* file = "techtree/tech1.tt";  // what the other program changes: the first one the run changes, or the last
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// On Windows no other program can write a file while the run holds it open
// (it shares reading only): there a change can only come between the scan
// and the open.
const Case kCases[] = {
    {"InstallAfterTheScanAnotherProgramAppends", false, When::kAfterScan, How::kAppends},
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
#endif
};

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
  Snapshot before = TakeSnapshot(game);

  bool done = false;
  auto meddle = [&](When when) {
    return [&, when](const GamePath& path) {
      if (done || when != c.when || path.relative != relative) return;
      done = true;
      std::string changed = ReadBytes(changedFile) + kTheirLine;
      if (c.how == How::kReplacesItAtTheSameSize) changed = TheSameSizeChanged(ReadBytes(changedFile));
      if (c.how == How::kAppends) {
        WriteBytes(changedFile, changed);
      } else {  // as editors save: a new file renamed over the old
        WriteBytes(changedFile.string() + ".new", changed);
        stdfs::rename(changedFile.string() + ".new", changedFile);
      }
    };
  };
  FileSystemFactory factory = [&] {
    return std::make_unique<Meddled>(CreateNativeFileSystem(), meddle(When::kAfterScan), meddle(When::kAfterPrepare));
  };
  RunResult result = c.uninstall ? RunUninstall(game, factory) : RunInstall(game, factory);

  ASSERT_TRUE(done);
  EXPECT_EQ(result.error, kPathFileAccessError) << result.description;
  const std::string name = stdfs::path(c.file).filename().string();
  EXPECT_NE(result.description.find(name + " (another program changed it"), std::string::npos) << result.description;
  EXPECT_EQ(ReadBytes(changedFile), c.how == How::kReplacesItAtTheSameSize ? TheSameSizeChanged(before.at(c.file))
                                                                            : before.at(c.file) + kTheirLine);
  const bool last = name == "weapon.spr";
  // What the message says was changed, and what not, is so on disk.
  EXPECT_EQ(result.description.find("nothing was changed"), std::string::npos) << result.description;
  if (last) {
    EXPECT_NE(result.description.find("; changed before that: tech1.tt, fulltech.tt, gui_global.spr; "
                                      "not changed: weapon.spr"),
              std::string::npos)
        << result.description;
  } else {
    EXPECT_EQ(result.description.find("changed before that"), std::string::npos) << result.description;
  }
  for (const ModdedFile& target : kTargets) {
    if (std::string(target.path) == c.file) continue;
    std::string want = before.at(target.path);
    if (last && !c.uninstall) want += target.block;
    if (last && c.uninstall) want.erase(want.size() - std::string(target.block).size());
    EXPECT_EQ(ReadBytes(game / target.path), want) << target.path;
  }
  EXPECT_FALSE(HoldsPartialCopy(game / "techtree"));
  EXPECT_FALSE(HoldsPartialCopy(game / "sprites"));
}

INSTANTIATE_TEST_SUITE_P(Games, ChangedMeanwhile, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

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
