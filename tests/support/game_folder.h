// Real game folders in a temporary directory for the tests, and what a
// finished or interrupted install must leave in them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "install/install_run.h"

namespace kolvex::testing {

namespace stdfs = std::filesystem;

// The lines each target file receives, byte for byte, as a player's file
// must end up holding them.
inline constexpr const char kTechTreeBlock[] = "\r\nKolvex.odf 0           //Kolvex\r\n";
inline constexpr const char kGuiGlobalBlock[] =
    "#Kolvex\r\n@reference=64\r\n@material=interface\r\nb_Kolvex   gbKolvex    0   0   64  64\r\n";
inline constexpr const char kWeaponBlock[] = "#Lightning Beam\r\nLightning   weldbeam    0   0   128 32  @anim=tex1x4\r\n";

// A target file as the tests see it: where it is and what it receives.
struct ModdedFile {
  const char* path;   // relative to the game folder, '/'-separated
  const char* block;  // what the install appends
  bool sprite;        // sprite blocks get a CR LF first after an unended last line
};
inline constexpr ModdedFile kTargets[] = {
    {"techtree/tech1.tt", kTechTreeBlock, false},
    {"techtree/fulltech.tt", kTechTreeBlock, false},
    {"sprites/gui_global.spr", kGuiGlobalBlock, true},
    {"sprites/weapon.spr", kWeaponBlock, true},
};
inline constexpr const char kBackupFolderName[] = "Kolvex Mod Backup";

// The eight lines of a run that had to create the backup folder.
inline const std::string kFreshLog =
    "Armada2.exe is present in program folder\r\nCreated backup folder\r\nStarting backup\r\nCompleted backup\r\n"
    "Written to tech1.tt\r\nWritten to fulltech.tt\r\nWritten to gui_global.spr\r\nWritten to weapon.spr";
// The same without "Created backup folder".
inline const std::string kBackupThereLog =
    "Armada2.exe is present in program folder\r\nStarting backup\r\nCompleted backup\r\n"
    "Written to tech1.tt\r\nWritten to fulltech.tt\r\nWritten to gui_global.spr\r\nWritten to weapon.spr";
// A run on a folder where the mod is installed already.
inline const std::string kAlreadyLog =
    "Armada2.exe is present in program folder\r\nStarting backup\r\nCompleted backup\r\n"
    "Already written to tech1.tt\r\nAlready written to fulltech.tt\r\nAlready written to gui_global.spr\r\n"
    "Already written to weapon.spr";
inline const std::string kAbortLog = "Armada2.exe is not present in progrm folder. Aborting";

// A press of Begin Install in either window: on the sample game folder, or
// on an empty folder, and the exact log it must leave.
struct PressCase {
  const char* name;
  bool sampleGame;  // lay the sample game folder, else leave the folder empty
  std::string log;
};
inline const PressCase kPressCases[] = {{"SampleGame", true, kFreshLog}, {"NoGameExecutable", false, kAbortLog}};
inline void PrintTo(const PressCase& c, std::ostream* os) { *os << c.name; }
inline std::string PressCaseName(const ::testing::TestParamInfo<PressCase>& info) { return info.param.name; }

std::string ReadBytes(const stdfs::path& file);
void WriteBytes(const stdfs::path& file, const std::string& bytes);
// `bytes` with every line end (LF, CR LF) a bare CR, as some converters
// leave a file.
std::string WithBareCr(const std::string& bytes);
// The path as the install run wants it: UTF-8, no trailing separator.
std::string Utf8(const stdfs::path& path);

// Where files are cheap: tmpfs when there is one (Linux), where a flush
// costs nothing; for tests whose disk is simulated (a power cut) or whose
// files are big.
inline stdfs::path ScratchBase() {
#ifdef _WIN32
  // Under Wine, drive Z: is the Linux root, and its tmpfs is there.
  std::error_code ec;
  if (stdfs::is_directory("Z:\\dev\\shm", ec)) return "Z:\\dev\\shm";
  return stdfs::temp_directory_path();
#else
  return stdfs::is_directory("/dev/shm") ? stdfs::path("/dev/shm") : stdfs::temp_directory_path();
#endif
}

// A fresh temporary directory, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const stdfs::path& base = stdfs::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// Copies the sample game folder to `where` (created as needed).
void LaySampleGame(const stdfs::path& where);

// Every regular file below a folder, by '/'-separated relative path.
using Snapshot = std::map<std::string, std::string>;
Snapshot TakeSnapshot(const stdfs::path& root);

// What a target holding `original` holds after its block was appended once.
std::string Installed(const ModdedFile& target, const std::string& original);

struct RunResult {
  std::string log;
  int error = 0;  // the FileSystemError's number, 0 when the run ended by itself
  std::string description;
  bool crashed = false;  // the run died at a simulated crash
  // What the error says of itself: the system refused access, and no game
  // file had changed (the window then offers to go on as administrator).
  bool refusedBeforeAnyChange = false;
};
RunResult RunInstall(const stdfs::path& game, const FileSystemFactory& factory = CreateNativeFileSystem);
RunResult RunUninstall(const stdfs::path& game, const FileSystemFactory& factory = CreateNativeFileSystem);

// After any run, finished or not: each target is as it was or as it was plus
// its block once, and each backup copy is whole and equals the original.
// A leftover temporary copy is allowed only where `crashed`.
void ExpectSafe(const stdfs::path& game, const Snapshot& before, bool crashed = true);
// After a finished install: each target holds its block once and the backup
// folder holds exactly the four originals.
void ExpectInstalled(const stdfs::path& game, const Snapshot& before);
// True when the folder holds a temporary copy of some run.
bool HoldsPartialCopy(const stdfs::path& folder);
// No target changed (the backup folder may hold copies).
void ExpectTargetsUnchanged(const stdfs::path& game, const Snapshot& before);

}  // namespace kolvex::testing
