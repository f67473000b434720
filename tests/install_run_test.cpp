// Install runs on real game folders laid out in a temporary directory.
#include <gtest/gtest.h>

#include <functional>

#include "install/game_start.h"
#include "support/faulty_primitives.h"
#include "support/game_folder.h"
#include "support/string_log.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kolvex::testing {
namespace {

// Expected logs are put together from these pieces. The log has no line break at its end, so the
// later pieces start with one, and the log of a run that fails during its copies is just kPresent
// + kCreated + kStarting.
const std::string kPresent = "Armada2.exe is present in program folder";
const std::string kCreated = "\r\nCreated backup folder";
const std::string kStarting = "\r\nStarting backup";

using Prepare = std::function<void(const stdfs::path& game)>;
using Check = std::function<void(const stdfs::path& game, const Snapshot& before)>;

// One row of the table below. InstallScenario lays a fresh sample folder, calls prepare, presses
// the given number of times and compares the last result with log, error and describes before
// check looks at the files.
struct Scenario {
  const char* name;
  Prepare prepare;            // changes to a fresh copy of the sample folder
  int presses;                // the last one is checked
  std::string log;            // exactly, after the last press
  int error;                  // the number the last press failed with, 0 for none
  // Null skips this comparison. Otherwise a substring is enough, so the rest of the message may
  // change without breaking the row.
  const char* describes;      // a part of the error's description
  Check check;
  // The default lets rows leave the field out. The text is taken as UTF-8 and may name nested
  // folders.
  const char* folder = "game";  // where the game folder sits in the temp dir
};

void Nothing(const stdfs::path&) {}

// `pairs` ASCII letters as UTF-16 gives them, low byte first.
std::string Utf16Pairs(size_t pairs) {
  std::string bytes;
  for (size_t k = 0; k < pairs; ++k) bytes += std::string("x\0", 2);
  return bytes;
}

// Takes off the whole run of trailing CR and LF characters, not just one break: "a\r\n\r\n"
// becomes "a". An empty file stays empty.
void StripFinalLineBreak(const stdfs::path& file) {
  std::string bytes = ReadBytes(file);
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
  WriteBytes(file, bytes);
}

void ToLfOnly(const stdfs::path& file) {
  std::string bytes = ReadBytes(file), out;
  for (char c : bytes)
    if (c != '\r') out += c;
  WriteBytes(file, out);
}

// For runs that stop before the backup begins. It fits only a row whose prepare made no backup
// folder, since the second check wants none there.
void ExpectNothingChanged(const stdfs::path& game, const Snapshot& before) {
  EXPECT_EQ(TakeSnapshot(game), before);
  EXPECT_FALSE(stdfs::exists(game / kBackupFolderName));
}

// The backup folder holds just these files, each equal to its original.
Check BackupHoldsOnly(std::vector<std::string> paths) {
  // The paths are captured by copy because the returned check is kept in the table and runs long
  // after the argument is gone.
  return [paths](const stdfs::path& game, const Snapshot& before) {
    ExpectTargetsUnchanged(game, before);
    // Keys here are bare file names, while `before` is keyed by the path within the game folder:
    // "sprites/weapon.spr" there is "weapon.spr" here. Hence the filename() call in the loop.
    Snapshot backup = TakeSnapshot(game / kBackupFolderName);
    // The size is compared before the loop, because operator[] below adds an empty entry for a
    // name that is missing. With an empty list this line alone demands an empty backup folder.
    EXPECT_EQ(backup.size(), paths.size());
    for (const std::string& path : paths)
      EXPECT_EQ(backup[stdfs::path(path).filename().string()], before.at(path)) << path;
  };
}


// The log of a run on an installed game in which only tech1.tt is written
// again (its mod line no longer counts as the mod's).
const std::string kTech1AgainLog =
    "Armada2.exe is present in program folder\r\nStarting backup\r\nCompleted backup\r\nWritten to tech1.tt\r\n"
    "Already written to fulltech.tt\r\nAlready written to gui_global.spr\r\nAlready written to weapon.spr";
// A fresh install where fulltech.tt is tech1.tt under another name.
const std::string kOneTechTreeLog =
    "Armada2.exe is present in program folder\r\nCreated backup folder\r\nStarting backup\r\nCompleted backup\r\n"
    "Written to tech1.tt\r\nAlready written to fulltech.tt\r\nWritten to gui_global.spr\r\nWritten to weapon.spr";
// Must stay below the three pieces it joins: objects at namespace scope in one file are
// initialized in the order they are defined.
const std::string kUpToBackup = kPresent + kCreated + kStarting + "\r\nCompleted backup";

// A fatal assertion leaves only the function it stands in, so after a failure here the caller
// still goes on, with the failure recorded.
void Install(const stdfs::path& game) { ASSERT_EQ(RunInstall(game).error, 0); }

// Replaces `text` in a file by `with` (once).
void Edit(const stdfs::path& file, const std::string& text, const std::string& with) {
  std::string bytes = ReadBytes(file);
  size_t at = bytes.find(text);
  // Without this check a change in the mod's text would turn an edit into no edit, and the
  // scenario could pass without testing anything. Only the first place where the text occurs is
  // replaced.
  ASSERT_NE(at, std::string::npos) << file;
  WriteBytes(file, bytes.replace(at, text.size(), with));
}

// For rows whose prepare already installed the mod: the backup folder is part of `before` and must
// stay as it is, where ExpectNothingChanged would demand that there is none.
void ExpectNothingChangedAtAll(const stdfs::path& game, const Snapshot& before) { EXPECT_EQ(TakeSnapshot(game), before); }

// tech1.tt and fulltech.tt are one file: it holds the block once, and both
// backups hold its original.
void ExpectOneTechTreeInstalled(const stdfs::path& game, const Snapshot& before) {
  // Both names led to this one content when the snapshot was taken, so it is the expected original
  // for both.
  const std::string& original = before.at("techtree/tech1.tt");
  // Both names are read, though they lead to one file. A run that treated them as two files would
  // append twice, and each read would then show original + block + block.
  EXPECT_EQ(ReadBytes(game / "techtree/tech1.tt"), original + kTechTreeBlock);
  EXPECT_EQ(ReadBytes(game / "techtree/fulltech.tt"), original + kTechTreeBlock);
  EXPECT_EQ(ReadBytes(game / kBackupFolderName / "tech1.tt"), original);
  EXPECT_EQ(ReadBytes(game / kBackupFolderName / "fulltech.tt"), original);
  // Shows that the run went on past the shared file to the last target.
  EXPECT_EQ(ReadBytes(game / "sprites/weapon.spr"), before.at("sprites/weapon.spr") + kWeaponBlock);
}

// GoogleTest finds this function through the namespace of Scenario, so it has to stay in the same
// one. Without it a failing row would be printed as raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

class InstallScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(InstallScenario, LeavesTheFolderAsExpected) {
  const Scenario& scenario = GetParam();
  TempDir temp;
  // u8path reads the bytes as UTF-8 on every platform. A plain path constructor would use the
  // local code page on Windows and garble the non-ASCII folder name.
  stdfs::path game = temp.path() / stdfs::u8path(scenario.folder);
  LaySampleGame(game);
  scenario.prepare(game);
  // Taken after prepare, so `before` means the folder as the checked presses find it, not the
  // untouched sample. For a row that installs in prepare it already holds the mod's blocks and the
  // backups.
  Snapshot before = TakeSnapshot(game);

  RunResult result;
  // Each press overwrites the result, so SecondRun sees only the log of its second press. A row
  // needs at least one press, or a default result would be checked.
  for (int press = 0; press < scenario.presses; ++press) result = RunInstall(game);

  EXPECT_EQ(result.log, scenario.log);
  EXPECT_EQ(result.error, scenario.error) << result.description;
  // The description is added to the failure messages because a wrong error number says little on
  // its own.
  if (scenario.describes) {
    EXPECT_NE(result.description.find(scenario.describes), std::string::npos) << result.description;
  }
  scenario.check(game, before);
}

const Scenario kScenarios[] = {
    {"FreshFolder", Nothing, 1, kFreshLog, 0, nullptr, ExpectInstalled},
    {"BackupFolderAlreadyThere",
     [](const stdfs::path& game) { stdfs::create_directory(game / kBackupFolderName); }, 1, kBackupThereLog, 0,
     nullptr, ExpectInstalled},
    {"NoGameExecutable", [](const stdfs::path& game) { stdfs::remove(game / "armada2.exe"); }, 1, kAbortLog, 0,
     nullptr, ExpectNothingChanged},
    {"NoGameExecutableNorAnythingElse",
     [](const stdfs::path& game) {
       stdfs::remove_all(game);
       stdfs::create_directory(game);
     },
     1, kAbortLog, 0, nullptr, ExpectNothingChanged},
    {"WeaponSpriteMissing", [](const stdfs::path& game) { stdfs::remove(game / "sprites/weapon.spr"); }, 1,
     kPresent + kCreated + kStarting, kFileNotFound, "weapon.spr", BackupHoldsOnly({"sprites/gui_global.spr"})},
    {"SpritesFolderMissing", [](const stdfs::path& game) { stdfs::remove_all(game / "sprites"); }, 1,
     kPresent + kCreated + kStarting, kPathNotFound, "sprites", BackupHoldsOnly({})},
    {"SecondRun", Nothing, 2, kAlreadyLog, 0, nullptr, ExpectInstalled},
    {"ThirdRun", Nothing, 3, kAlreadyLog, 0, nullptr, ExpectInstalled},
    {"SpritesWithoutFinalLineBreak",
     [](const stdfs::path& game) {
       StripFinalLineBreak(game / "sprites/gui_global.spr");
       StripFinalLineBreak(game / "sprites/weapon.spr");
     },
     1, kFreshLog, 0, nullptr, ExpectInstalled},
    {"TechTreeWithoutFinalLineBreak",
     [](const stdfs::path& game) { StripFinalLineBreak(game / "techtree/tech1.tt"); }, 1, kFreshLog, 0, nullptr,
     ExpectInstalled},
    {"EmptyTargetFiles",
     [](const stdfs::path& game) {
       for (const ModdedFile& target : kTargets) WriteBytes(game / target.path, "");
     },
     1, kFreshLog, 0, nullptr, ExpectInstalled},
    {"LfOnlyFiles",
     [](const stdfs::path& game) {
       for (const ModdedFile& target : kTargets) ToLfOnly(game / target.path);
     },
     1, kFreshLog, 0, nullptr, ExpectInstalled},
    {"ModLineAddedByHandInLfFile",
     [](const stdfs::path& game) {
       WriteBytes(game / "techtree/tech1.tt", "Outpost.odf 0           //Outpost\nKolvex.odf 0           //Kolvex\n"
                                             "Scout.odf 0             //Scout\n");
     },
     1,
     kPresent + kCreated + kStarting +
         "\r\nCompleted backup\r\nAlready written to tech1.tt\r\nWritten to fulltech.tt\r\nWritten to "
         "gui_global.spr\r\nWritten to weapon.spr",
     0, nullptr,
     [](const stdfs::path& game, const Snapshot& before) {
       EXPECT_EQ(ReadBytes(game / "techtree/tech1.tt"), before.at("techtree/tech1.tt"));
       EXPECT_FALSE(stdfs::exists(game / kBackupFolderName / "tech1.tt")) << "a file holding the mod is no original";
       for (const ModdedFile& target : kTargets) {
         if (std::string(target.path) == "techtree/tech1.tt") continue;
         EXPECT_EQ(ReadBytes(game / target.path), Installed(target, before.at(target.path))) << target.path;
       }
     }},
    {"PartialCopyLeftByKilledRun",
     [](const stdfs::path& game) {
       stdfs::create_directory(game / kBackupFolderName);
       WriteBytes(game / kBackupFolderName / "~Kolvex partial copy.tmp", "#Outpo");
     },
     1, kBackupThereLog, 0, nullptr, ExpectInstalled},
    // A player's own files whose names only begin like a temporary file's
    // are theirs: only a name of the form a run gives its files goes.
    {"PlayersFilesNamedLikeATemporaryOneStay",
     [](const stdfs::path& game) {
       stdfs::create_directory(game / kBackupFolderName);
       for (const char* folder : {"sprites", "techtree", kBackupFolderName}) {
         WriteBytes(game / folder / "~Kolvex partial copy notes.txt", "my notes\r\n");
         WriteBytes(game / folder / "~Kolvex partial copy 5a5a.tmp.bak", "kept\r\n");
         WriteBytes(game / folder / "~Kolvex partial copy 5a5a.tmp", "#Outpo");
       }
     },
     1, kBackupThereLog, 0, nullptr,
     [](const stdfs::path& game, const Snapshot&) {
       for (const char* folder : {"sprites", "techtree", kBackupFolderName}) {
         EXPECT_EQ(ReadBytes(game / folder / "~Kolvex partial copy notes.txt"), "my notes\r\n") << folder;
         EXPECT_EQ(ReadBytes(game / folder / "~Kolvex partial copy 5a5a.tmp.bak"), "kept\r\n") << folder;
         EXPECT_FALSE(stdfs::exists(game / folder / "~Kolvex partial copy 5a5a.tmp")) << folder;
       }
     }},
    // No copy is made to replace the leftover: it must be removed for itself.
    {"PartialCopyLeftWhereTheModIsInstalled",
     [](const stdfs::path& game) {
       ASSERT_EQ(RunInstall(game).error, 0);
       WriteBytes(game / kBackupFolderName / "~Kolvex partial copy.tmp", "#Outpo");
     },
     1, kAlreadyLog, 0, nullptr,
     [](const stdfs::path& game, const Snapshot& before) {
       ExpectTargetsUnchanged(game, before);
       EXPECT_FALSE(HoldsPartialCopy(game / kBackupFolderName));
     }},
    // The player's edits of the mod's last lines after an install: a blank,
    // a tab, other letter case. The lines still count as the mod's.
    {"ModLinesEditedByThePlayer",
     [](const stdfs::path& game) {
       Install(game);
       Edit(game / "sprites/weapon.spr", "@anim=tex1x4\r\n", "@anim=tex1x4 \r\n");
       Edit(game / "techtree/tech1.tt", "//Kolvex\r\n", "//Kolvex\t\r\n");
       Edit(game / "sprites/gui_global.spr", "b_Kolvex   gbKolvex    0   0   64  64", "B_KOLVEX   GBKOLVEX    0   0   64  64");
     },
     1, kAlreadyLog, 0, nullptr, ExpectNothingChangedAtAll},
    // A mod line changed past the rule: the block goes in again, but the
    // backup, older than the file, stays the original.
    {"ModLineChangedBeyondTheRule",
     [](const stdfs::path& game) {
       Install(game);
       Edit(game / "techtree/tech1.tt", "Kolvex.odf 0 ", "Kolvex.odf 1 ");
     },
     1, kTech1AgainLog, 0, nullptr,
     [](const stdfs::path& game, const Snapshot& before) {
       EXPECT_EQ(ReadBytes(game / "techtree/tech1.tt"), before.at("techtree/tech1.tt") + kTechTreeBlock);
       EXPECT_EQ(ReadBytes(game / kBackupFolderName / "tech1.tt"), before.at("Kolvex Mod Backup/tech1.tt"));
     }},
    {"SpritesEndingInABareCarriageReturn",
     [](const stdfs::path& game) {
       for (const char* path : {"sprites/gui_global.spr", "sprites/weapon.spr"}) {
         std::string bytes = ReadBytes(game / path);
         ASSERT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
         WriteBytes(game / path, bytes.substr(0, bytes.size() - 1));
       }
     },
     1, kFreshLog, 0, nullptr,
     [](const stdfs::path& game, const Snapshot& before) {
       EXPECT_EQ(ReadBytes(game / "sprites/weapon.spr"), before.at("sprites/weapon.spr") + "\n" + kWeaponBlock);
       EXPECT_EQ(ReadBytes(game / "sprites/gui_global.spr"), before.at("sprites/gui_global.spr") + "\n" + kGuiGlobalBlock);
     }},
    {"TechTreesHardLinked",
     [](const stdfs::path& game) {
       stdfs::remove(game / "techtree/fulltech.tt");
       stdfs::create_hard_link(game / "techtree/tech1.tt", game / "techtree/fulltech.tt");
     },
     1, kOneTechTreeLog, 0, nullptr, ExpectOneTechTreeInstalled},
#ifdef _WIN32
    {"ReadOnlyWeaponSprite",
     [](const stdfs::path& game) {
       stdfs::permissions(game / "sprites/weapon.spr", stdfs::perms::owner_write, stdfs::perm_options::remove);
     },
     1, kUpToBackup, kPermissionDenied, "the file is read-only; clear Read-only in its Properties", ExpectTargetsUnchanged},
#endif
    {"NonAsciiFolderName", Nothing, 1, kFreshLog, 0, nullptr, ExpectInstalled,
     "Spiele/\xc3\x84rmada 2 \xe2\x80\x93 Gold \xc3\x89" "dition"},
    {"FolderInPlaceOfWeaponSprite",
     [](const stdfs::path& game) {
       stdfs::remove(game / "sprites/weapon.spr");
       stdfs::create_directory(game / "sprites/weapon.spr");
     },
     1, kPresent + kCreated + kStarting, kPathFileAccessError, "weapon.spr", BackupHoldsOnly({"sprites/gui_global.spr"})},
    {"FileNamedLikeTheBackupFolder",
     [](const stdfs::path& game) { WriteBytes(game / kBackupFolderName, "not a folder"); }, 1, kPresent,
     kFileAlreadyExists, "Kolvex Mod Backup", ExpectTargetsUnchanged},
#ifndef _WIN32
    {"PipeInPlaceOfWeaponSprite",
     [](const stdfs::path& game) {
       stdfs::remove(game / "sprites/weapon.spr");
       ASSERT_EQ(mkfifo((game / "sprites/weapon.spr").c_str(), 0644), 0);
     },
     1, kPresent + kCreated + kStarting, kPathFileAccessError, "pipe", BackupHoldsOnly({"sprites/gui_global.spr"})},
    {"EndlessDeviceInPlaceOfTechTree",
     [](const stdfs::path& game) {
       stdfs::remove(game / "techtree/tech1.tt");
       stdfs::create_symlink("/dev/zero", game / "techtree/tech1.tt");
     },
     1, kPresent + kCreated + kStarting, kPathFileAccessError, "device",
     BackupHoldsOnly({"sprites/gui_global.spr", "sprites/weapon.spr"})},
    {"BackslashInFolderName", Nothing, 1, kFreshLog, 0, nullptr, ExpectInstalled, "Games\\Armada 2"},
    {"TechTreesSymlinked",
     [](const stdfs::path& game) {
       stdfs::remove(game / "techtree/fulltech.tt");
       stdfs::create_symlink("tech1.tt", game / "techtree/fulltech.tt");
     },
     1, kOneTechTreeLog, 0, nullptr, ExpectOneTechTreeInstalled},
    // A player "restored" weapon.spr as a link to its own backup.
    {"TargetLinkedToItsBackup",
     [](const stdfs::path& game) {
       Install(game);
       stdfs::remove(game / "sprites/weapon.spr");
       stdfs::create_symlink(game / kBackupFolderName / "weapon.spr", game / "sprites/weapon.spr");
     },
     1, kPresent + kStarting, kPathFileAccessError, "same file as its backup", ExpectNothingChangedAtAll},
    {"DanglingLinkNamedLikeTheBackupFolder",
     [](const stdfs::path& game) { stdfs::create_symlink("nowhere", game / kBackupFolderName); }, 1, kPresent,
     kFileAlreadyExists, "points nowhere", ExpectTargetsUnchanged},
    {"WeaponSpriteADanglingLink",
     [](const stdfs::path& game) {
       stdfs::remove(game / "sprites/weapon.spr");
       stdfs::create_symlink("../mods/weapon.spr", game / "sprites/weapon.spr");
     },
     1, kPresent + kCreated + kStarting, kFileNotFound, "weapon.spr (a link that points nowhere",
     BackupHoldsOnly({"sprites/gui_global.spr"})},
#endif
    // Installed, then every line end made a bare CR (a converter): the mod
    // is there, lines ending at CR where the file has no LF.
    {"BareCrFilesThatHoldTheMod",
     [](const stdfs::path& game) {
       ASSERT_EQ(RunInstall(game).error, 0);
       for (const char* file : {"techtree/tech1.tt", "techtree/fulltech.tt", "sprites/gui_global.spr", "sprites/weapon.spr"})
         WriteBytes(game / file, WithBareCr(ReadBytes(game / file)));
     },
     1, kAlreadyLog, 0, nullptr, ExpectTargetsUnchanged},
    // Saved as UTF-16 by an editor: the game reads single-byte text, and
    // ASCII lines added to it would be neither.
    {"TechTreeInUtf16LittleEndian",
     [](const stdfs::path& game) { WriteBytes(game / "techtree/tech1.tt", std::string("\xFF\xFE/\0/\0 \0T\0\r\0\n\0", 12)); },
     1, kPresent + kCreated + kStarting, kPathFileAccessError, "tech1.tt (it is UTF-16 text",
     BackupHoldsOnly({"sprites/gui_global.spr", "sprites/weapon.spr"})},
    {"SpritesInUtf16BigEndian",
     [](const stdfs::path& game) { WriteBytes(game / "sprites/gui_global.spr", std::string("\xFE\xFF\0#\0x", 6)); },
     1, kPresent + kCreated + kStarting, kPathFileAccessError, "gui_global.spr (it is UTF-16 text",
     BackupHoldsOnly({})},
    // UTF-16 by its bytes, without a byte-order mark: every other byte of
    // the first line NUL, in either byte order.
    {"TechTreeInUtf16LittleEndianWithoutAMark",
     [](const stdfs::path& game) { WriteBytes(game / "techtree/tech1.tt", std::string("/\0/\0 \0T\0\r\0\n\0x\0", 14)); },
     1, kPresent + kCreated + kStarting, kPathFileAccessError, "tech1.tt (it is UTF-16 text",
     BackupHoldsOnly({"sprites/gui_global.spr", "sprites/weapon.spr"})},
    {"WeaponSpriteInUtf16BigEndianWithoutAMark",
     [](const stdfs::path& game) { WriteBytes(game / "sprites/weapon.spr", std::string("\0#\0L\0\r\0\n", 8)); },
     1, kPresent + kCreated + kStarting, kPathFileAccessError, "weapon.spr (it is UTF-16 text",
     BackupHoldsOnly({"sprites/gui_global.spr"})},
    // The last byte before the first line's end decides too: one byte
    // short of the pattern, or a NUL or two in single-byte text, is text.
    {"ANulInSingleByteTextIsText",
     [](const stdfs::path& game) { WriteBytes(game / "sprites/weapon.spr", std::string("#a\0b c\0\r\n", 9)); }, 1,
     kFreshLog, 0, nullptr, ExpectInstalled},
    {"Utf16ButTheFirstLinesFirstPairIsText",
     [](const stdfs::path& game) { WriteBytes(game / "sprites/weapon.spr", std::string("ab#\0L\0\r\n", 8)); }, 1,
     kFreshLog, 0, nullptr, ExpectInstalled},
    {"Utf16ButTheFirstLinesLastPairIsText",
     [](const stdfs::path& game) { WriteBytes(game / "sprites/weapon.spr", std::string("#\0L\0ab\r\n", 8)); }, 1,
     kFreshLog, 0, nullptr, ExpectInstalled},
    // Only the first 512 bytes of a long first line tell: UTF-16 through
    // all of them is UTF-16, whatever follows; text in their last pair is text.
    {"Utf16ThroughTheFirst512Bytes",
     [](const stdfs::path& game) { WriteBytes(game / "sprites/weapon.spr", Utf16Pairs(256) + "ab\r\n"); }, 1,
     kPresent + kCreated + kStarting, kPathFileAccessError, "weapon.spr (it is UTF-16 text",
     BackupHoldsOnly({"sprites/gui_global.spr"})},
    {"Utf16ButTheLastPairOfTheFirst512BytesIsText",
     [](const stdfs::path& game) { WriteBytes(game / "sprites/weapon.spr", Utf16Pairs(255) + "ab\r\n"); }, 1,
     kFreshLog, 0, nullptr, ExpectInstalled},
    // A first line of one pair is too short to tell: text.
    {"OnePairOfUtf16IsText",
     [](const stdfs::path& game) { WriteBytes(game / "sprites/weapon.spr", std::string("#\0\r\nx\0y\0\r\n", 10)); }, 1,
     kFreshLog, 0, nullptr, ExpectInstalled},
    // Lines of bare CR: the first 256 KiB read of tech1.tt ends in the
    // mod's line and one blank, and the next read's first byte, no blank
    // and no CR, makes that line another: the mod is not there yet.
    {"BareCrTechTreeWhoseFirstReadEndsInTheLineAndABlank",
     [](const stdfs::path& game) {
       WriteBytes(game / "techtree/tech1.tt", std::string(262111, 'x') + "\rKolvex.odf 0           //Kolvex X\r" +
                                                  std::string(180, 'y'));
     },
     1, kFreshLog, 0, nullptr, ExpectInstalled},
};

// The name becomes part of the test's name, as in
// Folders/InstallScenario.LeavesTheFolderAsExpected/FreshFolder. It must therefore be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Folders, InstallScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(InstallRun, FinishesTheJobAfterAFailedRun) {
  TempDir temp;
  stdfs::path game = temp.path() / "game";
  LaySampleGame(game);
  // Taken while weapon.spr is still in place, so the final check compares with the complete
  // folder.
  Snapshot before = TakeSnapshot(game);
  stdfs::path weapon = game / "sprites/weapon.spr";
  // Moved out of the game folder but kept in the same temporary directory, so it can come back
  // with its bytes unchanged.
  stdfs::rename(weapon, temp.path() / "weapon.spr");

  EXPECT_EQ(RunInstall(game).error, kFileNotFound);
  stdfs::rename(temp.path() / "weapon.spr", weapon);
  RunResult second = RunInstall(game);

  EXPECT_EQ(second.error, 0) << second.description;
  // The failed run left its backup folder behind, so the second log lacks the line about creating
  // it but reports all four files as written.
  EXPECT_EQ(second.log, kBackupThereLog);
  ExpectInstalled(game, before);
}

// A run that fails in its edits (the disk full at the third file's write)
// leaves the first two written and says so; the next press finds them
// written and finishes the other two.
TEST(InstallRun, FinishesTheJobAfterARunThatFailedInItsEdits) {
  TempDir temp;
  stdfs::path game = temp.path() / "game";
  LaySampleGame(game);
  Snapshot before = TakeSnapshot(game);
  // Index of the third WriteAt among all recorded calls; -1 means not found yet.
  int third = -1;
  {
    // The trial run gets its own folder with the same sample. The index fits the real run only if
    // both make the same calls up to that point, and `game` must still be untouched by then.
    TempDir clean;
    LaySampleGame(clean.path());
    auto primitives = std::make_shared<FaultyPrimitives>();
    ASSERT_EQ(RunInstall(clean.path(), Over(primitives)).error, 0);
    int writes = 0;
    // k counts calls of every kind, `writes` only WriteAt. If the calls were Open, WriteAt, Close,
    // WriteAt, WriteAt, the result would be 4. The loop ends as soon as the index is set.
    for (size_t k = 0; k < primitives->calls().size() && third < 0; ++k)
      if (primitives->calls()[k] == "WriteAt" && ++writes == 3) third = static_cast<int>(k);
    ASSERT_GE(third, 0);
  }
  RunResult failed = RunInstall(game, Over(std::make_shared<FaultyPrimitives>(FaultPlan{third, Fault::kBefore})));
  EXPECT_EQ(failed.error, kDiskFull) << failed.description;
  // The fresh log cut off just before the line break that leads to gui_global.spr, so it ends with
  // "Written to fulltech.tt".
  EXPECT_EQ(failed.log, kFreshLog.substr(0, kFreshLog.find("\r\nWritten to gui_global.spr")));
  EXPECT_NE(failed.description.find("; changed before that: tech1.tt, fulltech.tt; not changed: gui_global.spr, weapon.spr"),
            std::string::npos)
      << failed.description;

  RunResult second = RunInstall(game);
  EXPECT_EQ(second.error, 0) << second.description;
  EXPECT_EQ(second.log,
            "Armada2.exe is present in program folder\r\nStarting backup\r\nCompleted backup\r\n"
            "Already written to tech1.tt\r\nAlready written to fulltech.tt\r\nWritten to gui_global.spr\r\n"
            "Written to weapon.spr");
  // Compared with the snapshot from before both runs, so a second block in tech1.tt or fulltech.tt
  // would show here.
  ExpectInstalled(game, before);
}

// A failure during the backups says once that no game file changed: where
// its own words say so already (a UTF-16 target), nothing is added; else
// "no game file was changed" is.
TEST(InstallRun, AFailureDuringTheBackupsSaysOnceThatNothingChanged) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> lay;
    const char* ending;
  };
  const Case cases[] = {
      {"a UTF-16 sprite file",
       [](const stdfs::path& game) { WriteBytes(game / "sprites/weapon.spr", std::string("\xFF\xFEx\0y\0", 6)); },
       "(in Notepad: Save As, Encoding ANSI), then press again; nothing was changed)"},
      {"a folder in place of a sprite file",
       [](const stdfs::path& game) {
         stdfs::remove(game / "sprites/weapon.spr");
         stdfs::create_directory(game / "sprites/weapon.spr");
       },
       "; no game file was changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    LaySampleGame(temp.path());
    c.lay(temp.path());
    const RunResult result = RunInstall(temp.path());
    EXPECT_EQ(result.error, kPathFileAccessError) << result.description;
    const std::string& text = result.description;
    const std::string ending = c.ending;
    EXPECT_TRUE(text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0)
        << text;
    const size_t said = text.find("changed");
    EXPECT_EQ(text.find("changed", said + 1), std::string::npos) << "said twice: " << text;
  }
}

// What a run says of its changes at a failure: nothing added while none was
// made; after one, which files were changed and which not, and never that
// nothing was (words an error made before the change may still hold).
TEST(RunChanges, AFailureAfterAChangeSaysWhatChangedAndNeverThatNothingDid) {
  const std::string path = "C:\\Games\\Armada 2\\techtree\\fulltech.tt";
  for (const bool madeBefore : {false, true}) {
    SCOPED_TRACE(madeBefore ? "made saying nothing was changed" : "made plain");
    const FileSystemError error = madeBefore ? MakeUnchangedError(kPermissionDenied, path, "no permission to write")
                                             : MakeError(kPermissionDenied, path, "no permission to write");
    EXPECT_EQ(error.description(),
              "Permission denied: C:\\Games\\Armada 2\\techtree\\fulltech.tt (no permission to write" +
                  std::string(madeBefore ? "; nothing was changed)" : ")"));
    Changes changes;
    for (const char* name : {"tech1.tt", "fulltech.tt", "weapon.spr"}) changes.Planned(name);
    EXPECT_EQ(changes.Told(error).description(), error.description());
    changes.Done("tech1.tt");
    const FileSystemError told = changes.Told(error);
    EXPECT_EQ(
        told.description(),
        "Permission denied: C:\\Games\\Armada 2\\techtree\\fulltech.tt (no permission to write); changed before that: "
        "tech1.tt; not changed: fulltech.tt, weapon.spr");
    EXPECT_TRUE(told.changedGameFiles());
    EXPECT_FALSE(told.saysNothingChanged());
  }
}

#ifndef _WIN32
// The two sprite files are one file (a hard link), whose blocks differ:
// one file is never taken for the other's block, so it ends with both, each
// once. (The first press stops at weapon.spr, which its own write to
// gui_global.spr grew after the scan; the next press finishes. On Windows
// the run's own open of gui_global.spr, which shares no writing, keeps
// weapon.spr from opening: each press waits, then stops before any change.)
TEST(InstallRun, TwoSpriteFilesThatAreOneFileTakeBothBlocks) {
  TempDir temp;
  LaySampleGame(temp.path());
  const stdfs::path gui = temp.path() / "sprites/gui_global.spr";
  const std::string original = ReadBytes(gui);
  stdfs::remove(temp.path() / "sprites/weapon.spr");
  stdfs::create_hard_link(gui, temp.path() / "sprites/weapon.spr");

  const RunResult first = RunInstall(temp.path());
  EXPECT_EQ(first.log.find("Already written to weapon.spr"), std::string::npos) << first.log;
  EXPECT_NE(first.error, 0) << first.log;
  EXPECT_EQ(RunInstall(temp.path()).error, 0);
  EXPECT_EQ(ReadBytes(gui), original + kGuiGlobalBlock + kWeaponBlock);
  EXPECT_EQ(ReadBytes(temp.path() / kBackupFolderName / "weapon.spr"), original);
}
#endif

// Game files copied from Windows often come with other letter case.
TEST(InstallRun, FindsNamesInOtherLetterCase) {
  TempDir temp;
  stdfs::path game = temp.path() / "game";
  LaySampleGame(game);
  Snapshot before = TakeSnapshot(game);
  // Through another name: some file systems ignore a rename in case only.
  auto recase = [&game](const char* from, const char* to) {
    // The target name is given relative to the game folder, so recasing a file in a subfolder
    // moves it up into the game folder for a moment.
    stdfs::rename(game / from, game / "recase.tmp");
    stdfs::rename(game / "recase.tmp", game / to);
  };
  recase("armada2.exe", "Armada2.EXE");
  recase("sprites/weapon.spr", "Weapon.spr");
  // Puts the file back under its new name. This has to come before the folder is recased, since
  // the path still says "sprites".
  stdfs::rename(game / "Weapon.spr", game / "sprites/Weapon.spr");
  recase("sprites", "Sprites");
  recase("techtree/tech1.tt", "TECH1.TT");
  stdfs::rename(game / "TECH1.TT", game / "techtree/TECH1.TT");
  stdfs::create_directory(game / "kolvex mod backup");

  RunResult result = RunInstall(game);

  EXPECT_EQ(result.error, 0) << result.description;
  // The log is the usual one to the byte: it names the targets in their standard spelling,
  // whatever the disk says.
  EXPECT_EQ(result.log, kBackupThereLog);
  EXPECT_EQ(ReadBytes(game / "Sprites/Weapon.spr"), before.at("sprites/weapon.spr") + kWeaponBlock);
  EXPECT_EQ(ReadBytes(game / "techtree/TECH1.TT"), before.at("techtree/tech1.tt") + kTechTreeBlock);
  Snapshot backup = TakeSnapshot(game / "kolvex mod backup");
  // The backups, in contrast, take the spelling found on disk, such as TECH1.TT. Comparing the
  // whole snapshot also rules out extra files.
  EXPECT_EQ(backup, (Snapshot{{"Weapon.spr", before.at("sprites/weapon.spr")},
                              {"gui_global.spr", before.at("sprites/gui_global.spr")},
                              {"TECH1.TT", before.at("techtree/tech1.tt")},
                              {"fulltech.tt", before.at("techtree/fulltech.tt")}}));
  // Where letter case matters, a second folder in the standard spelling must not appear. Where it
  // does not, both names exist but lead to the same folder. equivalent is asked only once the
  // first name is known to exist.
  EXPECT_FALSE(stdfs::exists(game / kBackupFolderName) && !stdfs::equivalent(game / kBackupFolderName, game / "kolvex mod backup"));
}

#ifndef _WIN32
// A folder name too long for the system cannot be checked: that is an
// error naming it, not "armada2.exe is not there".
TEST(InstallRun, APathThatCannotBeCheckedIsAnErrorNotAnAbsence) {
  TempDir temp;
  // Common file systems allow 255 bytes for one name, so looking up 300 fails with an error other
  // than "no such file".
  const std::string name(300, 'a');
  RunResult result = RunInstall(temp.path() / name);
  EXPECT_NE(result.error, 0);
  EXPECT_NE(result.description.find(name), std::string::npos) << result.description;
  // Neither the line that the game is present nor the abort text may appear, because the check
  // gave no answer.
  EXPECT_EQ(result.log, "");
}
#endif

// Text typed into the box before a press never survives it.
TEST(InstallRun, EmptiesTheLogFirst) {
  TempDir temp;
  StringLog log;
  log.Replace("typed by the player");
  // Called directly rather than through RunInstall, so that the test can pass in a log that
  // already holds text. The folder is empty, so the run ends with the abort text, and the exact
  // comparison shows that nothing typed is left in front of it.
  InstallRun(log, Utf8(temp.path()), CreateNativeFileSystem);
  EXPECT_EQ(log.text(), kAbortLog);
}

}  // namespace
}  // namespace kolvex::testing
