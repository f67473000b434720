// Uninstall runs on real game folders: the mod's lines come out, every
// other byte stays, the backups stay where they are.
#include <gtest/gtest.h>

#include <functional>

#include "support/faulty_primitives.h"
#include "support/game_folder.h"
#include "install/block_finder.h"

namespace kolvex::testing {
namespace {

const std::string kRemovedLog =
    "Armada2.exe is present in program folder\r\nRemoved from tech1.tt\r\nRemoved from fulltech.tt\r\n"
    "Removed from gui_global.spr\r\nRemoved from weapon.spr\r\nCompleted uninstall";
const std::string kNothingLog =
    "Armada2.exe is present in program folder\r\nNothing to remove from tech1.tt\r\nNothing to remove from fulltech.tt\r\n"
    "Nothing to remove from gui_global.spr\r\nNothing to remove from weapon.spr\r\nCompleted uninstall";

const char kOtherModTech[] = "Hornet.odf 1            //Other mod\r\n";
const char kOtherModWeapon[] = "#Plasma\r\nPlasma      plasbeam    0   0   128 32\r\n";

void StripFinalLineBreak(const stdfs::path& file) {
  std::string bytes = ReadBytes(file);
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
  WriteBytes(file, bytes);
}

void ToLfOnly(const stdfs::path& file) {
  std::string out;
  for (char c : ReadBytes(file))
    if (c != '\r') out += c;
  WriteBytes(file, out);
}

void ToBareCr(const stdfs::path& file) { WriteBytes(file, WithBareCr(ReadBytes(file))); }

void Install(const stdfs::path& game) { ASSERT_EQ(RunInstall(game).error, 0); }
void Append(const stdfs::path& file, const std::string& bytes) { WriteBytes(file, ReadBytes(file) + bytes); }

struct Case {
  const char* name;
  // Lays the originals (from the sample game), returns nothing.
  std::function<void(const stdfs::path&)> originals;
  // What happens between the originals and the uninstall.
  std::function<void(const stdfs::path&)> then;
  std::string log;
  int error;
  // The targets after the uninstall, from their originals; null: unchanged
  // since `then`.
  std::function<std::string(const ModdedFile&, const std::string& original)> expect;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string AsTheyWere(const ModdedFile&, const std::string& original) { return original; }
void Nothing(const stdfs::path&) {}

// `pairs` ASCII letters as UTF-16 gives them, low byte first.
std::string Utf16Pairs(size_t pairs) {
  std::string bytes;
  for (size_t k = 0; k < pairs; ++k) bytes += std::string("x\0", 2);
  return bytes;
}
// Puts `line` before weapon.spr's first line.
std::function<void(const stdfs::path&)> FirstLine(std::string line) {
  return [line](const stdfs::path& game) {
    WriteBytes(game / "sprites/weapon.spr", line + ReadBytes(game / "sprites/weapon.spr"));
  };
}

void InstallThenAnotherTechMod(const stdfs::path& game) {
  Install(game);
  Append(game / "techtree/tech1.tt", kOtherModTech);
}
// The mod's line edited beyond what the scan takes for it, in the file as
// installed: the player's line now.
std::string WithEdited(const std::string& installed, const std::string& line, const std::string& edited) {
  std::string bytes = installed;
  return bytes.replace(bytes.rfind(line), line.size(), edited);
}
const char kEntry[] = "Kolvex.odf 0           //Kolvex", kEditedEntry[] = "Kolvex.odf 1           //Kolvex";
const char kLightning[] = "Lightning   weldbeam    0   0   128 32  @anim=tex1x4",
           kEditedLightning[] = "Lightning   weldbeam    0   0   128 32  @anim=tex1x8";

// tech1.tt as it was, its last line ended, then the other mod's line.
std::string EndedThenOtherMod(const ModdedFile& target, const std::string& original) {
  if (std::string(target.path) == "techtree/tech1.tt") return original + "\r\n" + kOtherModTech;
  return original;
}

const Case kCases[] = {
    {"InstallThenUninstall", Nothing, Install, kRemovedLog, 0, AsTheyWere},
    {"NeverInstalled", Nothing, Nothing, kNothingLog, 0, AsTheyWere},
    {"SpritesWithoutFinalLineBreak",
     [](const stdfs::path& game) {
       StripFinalLineBreak(game / "sprites/gui_global.spr");
       StripFinalLineBreak(game / "sprites/weapon.spr");
       StripFinalLineBreak(game / "techtree/tech1.tt");
     },
     Install, kRemovedLog, 0, AsTheyWere},
    {"LfOnlyFiles",
     [](const stdfs::path& game) {
       for (const ModdedFile& target : kTargets) ToLfOnly(game / target.path);
     },
     Install, kRemovedLog, 0, AsTheyWere},
    // Files whose line ends are all bare CR: the mod's lines are lines there
    // too, and come out, every other byte kept.
    {"BareCrFilesThatHoldTheMod", Nothing,
     [](const stdfs::path& game) {
       Install(game);
       for (const ModdedFile& target : kTargets) ToBareCr(game / target.path);
     },
     kRemovedLog, 0, [](const ModdedFile&, const std::string& original) { return WithBareCr(original); }},
    // Bare CR before the install: the block once, and out again exactly.
    {"BareCrFiles",
     [](const stdfs::path& game) {
       for (const ModdedFile& target : kTargets) ToBareCr(game / target.path);
     },
     Install, kRemovedLog, 0, AsTheyWere},
    // Another mod appended after ours: ours out, theirs kept byte for byte.
    {"AnotherModAfterOurs", Nothing,
     [](const stdfs::path& game) {
       Install(game);
       Append(game / "techtree/tech1.tt", kOtherModTech);
       Append(game / "sprites/weapon.spr", kOtherModWeapon);
     },
     kRemovedLog, 0,
     [](const ModdedFile& target, const std::string& original) {
       std::string path = target.path;
       if (path == "techtree/tech1.tt") return original + kOtherModTech;
       if (path == "sprites/weapon.spr") return original + kOtherModWeapon;
       return original;
     }},
    // Lines put before and after ours by hand, no backup to go by.
    {"LinesBeforeAndAfterOursAndNoBackup", Nothing,
     [](const stdfs::path& game) {
       Install(game);
       stdfs::remove_all(game / kBackupFolderName);
       std::string tech = ReadBytes(game / "techtree/tech1.tt");
       WriteBytes(game / "techtree/tech1.tt", "// first line by hand\r\n" + tech + kOtherModTech);
     },
     kRemovedLog, 0,
     [](const ModdedFile& target, const std::string& original) {
       if (std::string(target.path) == "techtree/tech1.tt") return "// first line by hand\r\n" + original + kOtherModTech;
       return original;
     }},
    {"ModLinesEditedByThePlayer", Nothing,
     [](const stdfs::path& game) {
       Install(game);
       std::string gui = ReadBytes(game / "sprites/gui_global.spr");
       gui.replace(gui.rfind("@material=interface"), 19, "@material=glass");  // the mod's, the last one
       WriteBytes(game / "sprites/gui_global.spr", gui);
     },
     "Armada2.exe is present in program folder", kPathFileAccessError, nullptr},
    // An entry or a sprite block's last line edited beyond the rule is the
    // player's: it stays (the block's other lines with it), and that file
    // has nothing to remove.
    {"AnEditedTechTreeEntryStays", Nothing,
     [](const stdfs::path& game) {
       Install(game);
       WriteBytes(game / "techtree/fulltech.tt", WithEdited(ReadBytes(game / "techtree/fulltech.tt"), kEntry, kEditedEntry));
     },
     "Armada2.exe is present in program folder\r\nRemoved from tech1.tt\r\nNothing to remove from fulltech.tt\r\n"
     "Removed from gui_global.spr\r\nRemoved from weapon.spr\r\nCompleted uninstall",
     0,
     [](const ModdedFile& target, const std::string& original) {
       if (std::string(target.path) != "techtree/fulltech.tt") return original;
       return WithEdited(Installed(target, original), kEntry, kEditedEntry);
     }},
    {"AnEditedSpriteLastLineKeepsItsBlock", Nothing,
     [](const stdfs::path& game) {
       Install(game);
       WriteBytes(game / "sprites/weapon.spr", WithEdited(ReadBytes(game / "sprites/weapon.spr"), kLightning, kEditedLightning));
     },
     "Armada2.exe is present in program folder\r\nRemoved from tech1.tt\r\nRemoved from fulltech.tt\r\n"
     "Removed from gui_global.spr\r\nNothing to remove from weapon.spr\r\nCompleted uninstall",
     0,
     [](const ModdedFile& target, const std::string& original) {
       if (std::string(target.path) != "sprites/weapon.spr") return original;
       return WithEdited(Installed(target, original), kLightning, kEditedLightning);
     }},
    {"TrailingBlankAndOtherCaseStillOurs", Nothing,
     [](const stdfs::path& game) {
       Install(game);
       std::string weapon = ReadBytes(game / "sprites/weapon.spr");
       weapon.replace(weapon.find("#Lightning Beam\r\n"), 17, "#LIGHTNING BEAM \r\n");
       WriteBytes(game / "sprites/weapon.spr", weapon);
     },
     kRemovedLog, 0, AsTheyWere},
    {"InstallUninstallInstallUninstall", Nothing,
     [](const stdfs::path& game) {
       Install(game);
       ASSERT_EQ(RunUninstall(game).error, 0);
       Install(game);
     },
     kRemovedLog, 0, AsTheyWere},
    // An editor saved a file as UTF-16 since the install: nothing is changed.
    {"AFileSavedAsUtf16", Nothing,
     [](const stdfs::path& game) {
       Install(game);
       WriteBytes(game / "sprites/weapon.spr", std::string("\xFF\xFE#\0L\0\r\0\n\0", 10));
     },
     "Armada2.exe is present in program folder", kPathFileAccessError, nullptr},
    {"AFileSavedAsUtf16WithoutAMark", Nothing,
     [](const stdfs::path& game) {
       Install(game);
       WriteBytes(game / "sprites/weapon.spr", std::string("#\0L\0\r\0\n\0", 8));
     },
     "Armada2.exe is present in program folder", kPathFileAccessError, nullptr},
    // Where UTF-16 ends and text begins, as the install tells it: the first
    // and the last pair of the first line, a NUL or two in text, and the
    // first 512 bytes of a long first line.
    {"Utf16ThroughTheFirst512Bytes", Nothing,
     [](const stdfs::path& game) {
       Install(game);
       WriteBytes(game / "sprites/weapon.spr", Utf16Pairs(256) + "ab\r\n" + ReadBytes(game / "sprites/weapon.spr"));
     },
     "Armada2.exe is present in program folder", kPathFileAccessError, nullptr},
    {"Utf16ButTheLastPairOfTheFirst512BytesIsText", FirstLine(Utf16Pairs(255) + "ab\r\n"), Install, kRemovedLog, 0,
     AsTheyWere},
    {"Utf16ButTheFirstLinesFirstPairIsText", FirstLine(std::string("ab#\0L\0\r\n", 8)), Install, kRemovedLog, 0,
     AsTheyWere},
    {"Utf16ButTheFirstLinesLastPairIsText", FirstLine(std::string("#\0L\0ab\r\n", 8)), Install, kRemovedLog, 0,
     AsTheyWere},
    {"ANulInSingleByteTextIsText", FirstLine(std::string("#a\0b c\0\r\n", 9)), Install, kRemovedLog, 0, AsTheyWere},
    // tech1.tt's last line holds only blanks (or a tab) and no line break:
    // the install's empty line ended it, and that line is the player's. It
    // stays, ended, when lines come out where they stand.
    {"BlanksOnlyLastLineStaysEnded",
     [](const stdfs::path& game) { Append(game / "techtree/tech1.tt", "  "); }, InstallThenAnotherTechMod, kRemovedLog,
     0, EndedThenOtherMod},
    {"TabOnlyLastLineStaysEnded",
     [](const stdfs::path& game) { Append(game / "techtree/tech1.tt", "\t"); }, InstallThenAnotherTechMod,
     kRemovedLog, 0, EndedThenOtherMod},
};

class Uninstall : public ::testing::TestWithParam<Case> {};

TEST_P(Uninstall, TakesOutOnlyTheModsLines) {
  const Case& c = GetParam();
  TempDir temp;
  const stdfs::path game = temp.path() / "game";
  LaySampleGame(game);
  c.originals(game);
  Snapshot originals = TakeSnapshot(game);
  c.then(game);
  Snapshot before = TakeSnapshot(game);

  RunResult result = RunUninstall(game);

  EXPECT_EQ(result.log, c.log);
  EXPECT_EQ(result.error, c.error) << result.description;
  for (const ModdedFile& target : kTargets) {
    std::string want = c.expect ? c.expect(target, originals.at(target.path)) : before.at(target.path);
    EXPECT_EQ(ReadBytes(game / target.path), want) << target.path;
  }
  // The backups stay where they are, as they were.
  for (const auto& [name, bytes] : before) {
    if (name.rfind(kBackupFolderName, 0) == 0) {
      EXPECT_EQ(ReadBytes(game / name), bytes) << name;
    }
  }
  for (const auto& entry : stdfs::directory_iterator(game / "sprites"))
    EXPECT_FALSE(IsPartialCopyName(Utf8(entry.path().filename()))) << "stray temporary file";
}

INSTANTIATE_TEST_SUITE_P(Games, Uninstall, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

#ifndef _WIN32
// weapon.spr links to a file in another folder, where an interrupted
// rewrite left its temporary file: the next run, install or uninstall,
// removes it there too.
TEST(UninstallRun, ATemporaryBesideALinkedTargetsOwnFileIsRemovedByTheNextRun) {
  for (const bool uninstall : {false, true}) {
    TempDir temp;
    const stdfs::path game = temp.path() / "game", elsewhere = temp.path() / "mods/sprites";
    LaySampleGame(game);
    stdfs::create_directories(elsewhere);
    stdfs::rename(game / "sprites/weapon.spr", elsewhere / "weapon.spr");
    stdfs::create_symlink("../../mods/sprites/weapon.spr", game / "sprites/weapon.spr");
    if (uninstall) Install(game);
    WriteBytes(elsewhere / "~Kolvex partial copy 1f2e3d-1.tmp", "#Lightning Be");
    WriteBytes(elsewhere / "weapon notes.txt", "the player's own file\r\n");

    RunResult result = uninstall ? RunUninstall(game) : RunInstall(game);

    EXPECT_EQ(result.error, 0) << result.description;
    EXPECT_FALSE(HoldsPartialCopy(elsewhere)) << (uninstall ? "uninstall" : "install");
    EXPECT_EQ(ReadBytes(elsewhere / "weapon notes.txt"), "the player's own file\r\n");
    EXPECT_TRUE(stdfs::is_symlink(game / "sprites/weapon.spr"));
  }
}
#endif

// The tech trees are one file by a hard link, and another mod's line after
// the mod's leaves a rewrite, which would split them: refused, naming the
// other name, before any change. Where every change would be refused too,
// the link is what the run says (it is what more rights would not mend).
TEST(UninstallRun, TechTreesThatAreOneFileByAHardLinkAreNotSplitByARewrite) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "every change refused" : "every change allowed");
    TempDir temp;
    LaySampleGame(temp.path());
    const stdfs::path tech1 = temp.path() / "techtree/tech1.tt";
    stdfs::remove(temp.path() / "techtree/fulltech.tt");
    stdfs::create_hard_link(tech1, temp.path() / "techtree/fulltech.tt");
    InstallThenAnotherTechMod(temp.path());
    const Snapshot before = TakeSnapshot(temp.path());
    auto os = std::make_shared<FaultyPrimitives>();
    os->refuseEveryChange = refused;

    const RunResult result = RunUninstall(temp.path(), Over(os));

    EXPECT_EQ(result.error, kPathFileAccessError);
#ifdef _WIN32
    const std::string fulltech = Utf8(temp.path()) + "\\techtree\\fulltech.tt";
#else
    const std::string fulltech = Utf8(temp.path()) + "/techtree/fulltech.tt";
#endif
    EXPECT_NE(result.description.find("tech1.tt (it is one file with " + fulltech +
                                      " (a hard link), which taking the mod's lines out of it would split; nothing "
                                      "was changed)"),
              std::string::npos)
        << result.description;
    EXPECT_EQ(TakeSnapshot(temp.path()), before);
    EXPECT_TRUE(stdfs::equivalent(tech1, temp.path() / "techtree/fulltech.tt"));
  }
}

// The layer refuses to rewrite a file that has another name (a hard link),
// which a rename would split: with exactly two names, the fewest there are,
// and none of them given by the caller. It is asked of the file as read,
// and once more of the file opened, where a name made since shows.
TEST(FileSystemLayer, ARewriteOfAFileWithTwoNamesIsRefusedBeforeAnyChange) {
  for (const bool madeSinceTheRead : {false, true}) {
    SCOPED_TRACE(madeSinceTheRead ? "the second name made since the read" : "two names when read");
    TempDir temp;
    LaySampleGame(temp.path());
    const stdfs::path weapon = temp.path() / "sprites" / "weapon.spr";
    stdfs::create_hard_link(weapon, temp.path() / "weapon copy.spr");
    const std::string before = ReadBytes(weapon);
    auto fso = CreateNativeFileSystem();
    const GamePath path{Utf8(temp.path()), "\\sprites\\weapon.spr"};
    FileStamp stamp;
    {
      const auto read = fso->ReadTextFile(path);  // closed again, as a run closes it: Windows shares no delete
      ASSERT_EQ(read->stamp().links, 2u);
      stamp = read->stamp();
    }
    if (madeSinceTheRead) stamp.links = 1;  // what the read saw (a new name keeps size and id)

    try {
      fso->PrepareRewrite(path, FindBlock(kTargetFiles[1], "weapon.spr"), stamp, ByteDigest().value(), "");
      FAIL() << "a file with two names was prepared for a rewrite";
    } catch (const FileSystemError& error) {
      EXPECT_EQ(error.number(), kPathFileAccessError);
      EXPECT_NE(error.description().find("weapon.spr (it is one file with another name (a hard link)"),
                std::string::npos)
          << error.description();
    }
    EXPECT_EQ(ReadBytes(weapon), before);
    EXPECT_EQ(ReadBytes(temp.path() / "weapon copy.spr"), before);
    EXPECT_FALSE(HoldsPartialCopy(temp.path() / "sprites"));
  }
}

// Wine gives every file system under drive Z: one volume, so that two
// files with the same inode number on two of them have one id. Two names
// with one id, each the one name of a file in a place of its own, are two
// files: each gets the block and loses it again, and a backup is made
// though its id is its file's.
TEST(OneId, TwoFilesOfOneIdEachGetTheirOwnChange) {
  TempDir temp;
  LaySampleGame(temp.path());
  const Snapshot before = TakeSnapshot(temp.path());
  auto oneId = [] {
    auto primitives = std::make_shared<FaultyPrimitives>();
    primitives->restate = [](const std::string& path, NodeStatus& status) {
      const std::string name = stdfs::path(path).filename().string();
      if (status.kind == NodeKind::kFile && (name == "tech1.tt" || name == "fulltech.tt"))
        status.id = {7, 0, 2, true};
    };
    return primitives;
  };
  const RunResult install = RunInstall(temp.path(), Over(oneId()));
  EXPECT_EQ(install.error, 0) << install.description;
  EXPECT_EQ(install.log, kFreshLog);
  ExpectInstalled(temp.path(), before);
  const RunResult uninstall = RunUninstall(temp.path(), Over(oneId()));
  EXPECT_EQ(uninstall.error, 0) << uninstall.description;
  EXPECT_EQ(uninstall.log, kRemovedLog);
  for (const ModdedFile& target : kTargets)
    EXPECT_EQ(ReadBytes(temp.path() / target.path), before.at(target.path)) << target.path;
}

TEST(UninstallRun, WithoutTheGameExecutableAborts) {
  TempDir temp;
  RunResult result = RunUninstall(temp.path());
  EXPECT_EQ(result.log, kAbortLog);
  EXPECT_EQ(result.error, 0);
}

}  // namespace
}  // namespace kolvex::testing
