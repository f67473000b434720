// Generated tests against the model of the game folder: random folders and
// random sequences of what players, patches, other mods and power cuts do to
// them, each run through the real program on a real folder, in process (with
// faults, deaths and power cuts at the primitives) and through its command
// line (the Linux program, or the Windows console twin under Wine), and
// compared with what the model says, byte for byte. A failure prints the
// seed and the shrunk sequence (RC_PARAMS="seed=N" replays it).
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "model/folder_model.h"
#include "support/faulty_primitives.h"
#include "support/game_folder.h"

namespace kolvex::model {

// Under CI (CI set, as scripts/test is run there) every batch takes a fixed
// seed, where RC_PARAMS names none: a submission passes or fails by its
// code, not by the draw. Elsewhere each batch draws its own, which
// RapidCheck prints ("Using configuration: seed=N"), and a failure prints
// its RC_PARAMS="reproduce=..." too; either replays it, in CI or not.
// (Set here, before main: RapidCheck reads RC_PARAMS at its first check.)
constexpr const char kCiSeed[] = "seed=20270105";
[[maybe_unused]] const bool kSeedChosen = [] {
  const char* ci = std::getenv("CI");
  const std::string params = std::getenv("RC_PARAMS") ? std::getenv("RC_PARAMS") : "";
  if (!ci || !*ci || params.find("seed=") != std::string::npos || params.find("reproduce=") != std::string::npos)
    return false;
  setenv("RC_PARAMS", (params.empty() ? std::string(kCiSeed) : params + " " + kCiSeed).c_str(), 1);
  return true;
}();

// One thing that happens to the folder. `target` and `param` pick what it
// does to which file; both shrink towards 0.
struct Action {
  int kind;
  int target;
  int param;
};

enum Kind : int {
  kInstall,
  kUninstall,
  kEditStart,    // the player puts a line first
  kEditMiddle,   // ... after the first line
  kEditEnd,      // ... text at the very end
  kLineEnds,     // LF only, CR LF, bare CR only, or no final line break
  kOtherMod,     // another mod's lines appended
  kPatch,        // a patch rewrites the file
  kDeleteBackup,
  kLinkTechTrees,  // fulltech.tt becomes tech1.tt, by a hard or symbolic link
  kEditModLine,    // the player edits one of the mod's lines
  kStaleTemporary, // an interrupted run's temporary file
  kDieInInstall,   // the program dies at some call; the power goes then, or after the next runs, or never
  kDieInUninstall,
  kLinkElsewhere,  // a sprite file becomes a link to a file in another folder
  kTogether,       // two runs at once: of one build, or (under Wine) the twin beside the Linux program
  kPowerCut,       // the power goes, after a death and the runs since
  kSaveAsUtf16,    // an editor saves the file as UTF-16, with or without a byte-order mark
  kKindCount,
};

const char* const kKindNames[] = {"Install", "Uninstall", "EditStart", "EditMiddle", "EditEnd", "LineEnds",
                                  "OtherMod", "Patch", "DeleteBackup", "LinkTechTrees", "EditModLine",
                                  "StaleTemporary", "DieInInstall", "DieInUninstall", "LinkElsewhere", "Together",
                                  "PowerCut", "SaveAsUtf16"};

void showValue(const Action& a, std::ostream& os) {
  os << kKindNames[a.kind] << "(" << kName[a.target] << ", " << a.param << ")";
}

namespace {

namespace stdfs = std::filesystem;
using kolvex::testing::ReadBytes;
using kolvex::testing::WriteBytes;

// Lines the generated files are made of: game lines, blanks, and now and
// then one of the mod's own lines (a file a player edited by hand).
const char* const kLinePool[] = {
    "// Armada techtree",
    "Ship.odf 1",
    "Base.odf 0           //Base",
    "#Fighter",
    "@reference=32",
    "fighter   fgtex   0   0   32  32",
    "",
    "  ",
    "\t",
    "Kolvex.odf 0           //Kolvex",
    "#Kolvex",
    "b_Kolvex   gbKolvex    0   0   64  64",
    "Lightning   weldbeam    0   0   128 32  @anim=tex1x4",
};
const char* const kEndings[] = {"\r\n", "\r\n", "\r\n", "\n", "", "\r"};

std::string LineFrom(int pick) { return kLinePool[static_cast<size_t>(pick) % std::size(kLinePool)]; }

// A file's bytes from a list of picks: each a line and its ending.
std::string FileFrom(const std::vector<int>& picks) {
  std::string bytes;
  for (int pick : picks) bytes += LineFrom(pick / 8) + kEndings[static_cast<size_t>(pick) % std::size(kEndings)];
  return bytes;
}

// What an edit does to a file's bytes: the same on the model and on disk.
std::string Edited(const Action& a, std::string bytes) {
  const int p = a.param;
  switch (a.kind) {
    case kEditStart: return LineFrom(p) + "\r\n" + bytes;
    case kEditMiddle: {
      size_t lf = bytes.find('\n');
      return lf == std::string::npos ? LineFrom(p) + "\r\n" + bytes
                                     : bytes.insert(lf + 1, LineFrom(p) + "\r\n");
    }
    case kEditEnd: {
      const char* const tails[] = {"x\r\n", "x", "\r\n", "\n", "\r", "Ship.odf 2\r\n"};
      return bytes + tails[static_cast<size_t>(p) % std::size(tails)];
    }
    case kLineEnds: {
      std::string out;
      switch (p % 4) {
        case 3: return testing::WithBareCr(bytes);  // bare CR only, as some converters leave a file
        case 0:  // LF only
          for (char c : bytes)
            if (c != '\r') out += c;
          return out;
        case 1:  // CR LF throughout
          for (size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) out += '\r';
            out += bytes[i];
          }
          return out;
        default:  // no final line break
          while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
          return bytes;
      }
    }
    case kOtherMod:
      return bytes + (kSprite[a.target] ? "#Plasma\r\nPlasma      plasbeam    0   0   128 32\r\n"
                                        : "Hornet.odf 1            //Other mod\r\n");
    case kPatch: {
      std::vector<int> picks;
      for (int k = 0, seed = p; k < 1 + p % 4; ++k, seed = seed * 7 + 3) picks.push_back(seed % 104);
      return FileFrom(picks);
    }
    case kEditModLine: {
      // The first of the mod's lines in the file, with a blank after it, in
      // capitals, or changed beyond the marker rule.
      for (const std::string& line : BlockLines(a.target)) {
        if (line.empty()) continue;
        size_t at = bytes.find(line);
        if (at == std::string::npos) continue;
        std::string edited = line;
        switch (p % 3) {
          case 0: edited += " "; break;
          case 1:
            for (char& c : edited)
              if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            break;
          default: edited.replace(edited.size() - 1, 1, "9"); break;
        }
        return bytes.replace(at, line.size(), edited);
      }
      return bytes;
    }
    case kSaveAsUtf16: {
      // Each byte as a UTF-16 unit, little or big end first, with a mark or
      // without.
      const bool big = p % 2 == 1;
      std::string out = p % 4 >= 2 ? (big ? "\xFE\xFF" : "\xFF\xFE") : "";
      for (char c : bytes) {
        if (big) out += '\0';
        out += c;
        if (!big) out += '\0';
      }
      return out;
    }
    default: return bytes;
  }
}

bool EditsAFile(int kind) {
  return kind == kEditStart || kind == kEditMiddle || kind == kEditEnd || kind == kLineEnds || kind == kOtherMod ||
         kind == kPatch || kind == kEditModLine || kind == kSaveAsUtf16;
}

// What a run did, however it was run.
struct Ran {
  std::vector<std::string> log;
  int error = 0;
  std::string description;
  bool died = false;
  int exitStatus = -1;  // through the command line only
  bool logUnseen = false;  // stdout and stderr were closed
};

std::vector<std::string> SplitLog(const std::string& text, const std::string& separator) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(separator, at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + separator.size();
  }
  return lines;
}

// How a run is made.
// What surrounds a run of the shipped program (the command line only): what
// it starts with, its user against the files' owner, the rights on a
// folder, the path it is handed.
enum class Around {
  kPlain,
  kClosedDescriptors,     // stdin, stdout and stderr closed
  kFileSizeLimit,         // RLIMIT_FSIZE
  kOpenFileLimit,         // RLIMIT_NOFILE, small
  kAsPlayer,              // the player's own user, on the player's files
  kRootOverPlayersFiles,  // root, on the player's files
  kUnwritableFolder,      // the player, a folder of the game without write access
  kDotDotPath,            // the game folder handed over as LINK/../game, LINK a symlinked folder
  kRootOverPlayersFolder, // root, on its own game, a folder of which (and its links) the player made
  kRootOverGroupFolder,   // root, on its own game, a folder of which the player's group may write
  kRootWhilePlayerSwaps,  // root, on the player's files, while the player swaps tech1.tt for a link
  kRootUmask,             // root, on its own game, with umask 000 or 002
  kNamespaceRoot,         // root of a user namespace the player made (unshare -r), on the player's files
  kCount,
};
const char* const kAroundNames[] = {"plain", "closed descriptors", "file size limit", "open file limit",
                                    "as the player", "root over the player's files", "a folder without write access",
                                    "a path through a symlinked folder and ..",
                                    "root over a folder the player made", "root over a folder a group may write",
                                    "root while the player swaps names", "root's umask", "root of a user namespace"};

// KOLVEX_MODEL_OPEN_DRIVE: the game lies on a drive mounted for everyone
// (exFAT, uid=0, umask=0000: every file root's, every mode fixed and open to
// all, no links): every run is the player's, and no run or edit makes a link.
bool OnAnOpenDrive() { return std::getenv("KOLVEX_MODEL_OPEN_DRIVE") != nullptr; }

struct RunFaults {
  std::optional<int> readOnly;
  std::vector<int> readOnlyNames;  // its names
  // The run dies at the call of this name, the dieAtNth of its kind (from 0).
  std::string dieAt;
  int dieAtNth = 0;
  Around around = Around::kPlain;
  std::uint64_t limit = 0;  // for the limits
  bool asPlayer = false;    // run as kPlayer
  std::optional<model::Place> changedByOthers;  // the folder of kRootOver...Folder
};

// The user made for these runs, the player whose game it is.
constexpr const char kPlayer[] = "kolvex-player";

class Runner {
 public:
  virtual ~Runner() = default;
  virtual Ran Run(bool install, const stdfs::path& game, const RunFaults& faults) = 0;
  // Two runs started at once, plainly. `noLock`: on primitives that have
  // no lock (in process only), the second run made whole during one of the
  // first's calls, picked by `meet` (after the first, where it makes no
  // such call); `other`: the second by the other build, where there is one.
  virtual std::pair<Ran, Ran> RunTogether(bool installA, bool installB, const stdfs::path& game, bool noLock,
                                          int meet, bool other) = 0;
  virtual bool InjectsFaults() const = 0;
  virtual bool Offers(Around around) const { return around == Around::kPlain; }
  // Where faults are injected: from now on what reaches the disk is kept
  // track of, across the runs that follow, until the power is cut (the
  // folder then as a power cut leaves it) or the tracking stops (the system
  // wrote everything out meanwhile).
  virtual void Track(const stdfs::path&) {}
  virtual bool Tracking() const { return false; }
  virtual void CutPower(bool /*namesKept*/) {}
  virtual void StopTracking() {}
};

// In this process, over the fault-injecting primitives.
class InProcess final : public Runner {
 public:
  Ran Run(bool install, const stdfs::path& game, const RunFaults& faults) override {
    auto primitives = tracked_ ? tracked_ : std::make_shared<kolvex::testing::FaultyPrimitives>();
    if (tracked_) {
      tracked_->Revive();  // the same disk, a program started again
      tracked_->refuseWritesTo.clear();
    }
    int seen = 0;
    if (!faults.dieAt.empty())
      primitives->onCall = [p = primitives.get(), &faults, &seen](size_t call) {
        if (p->calls()[call] == faults.dieAt && seen++ == faults.dieAtNth) p->CrashHere();
      };
    // A read-only mark is on the file, whatever name it is opened by (a
    // linked file's rewrite opens it by its own path).
    for (int name : faults.readOnlyNames) {
      primitives->refuseWritesTo.push_back(kolvex::testing::Utf8(game / kPath[name]));
      primitives->refuseWritesTo.push_back(kolvex::testing::Utf8(stdfs::canonical(game / kPath[name])));
    }
    kolvex::testing::RunResult r = install ? kolvex::testing::RunInstall(game, kolvex::testing::Over(primitives))
                                           : kolvex::testing::RunUninstall(game, kolvex::testing::Over(primitives));
    primitives->onCall = {};
    return {SplitLog(r.log, "\r\n"), r.error, r.description, r.crashed || primitives->crashed()};
  }
  void Track(const stdfs::path& game) override {
    if (tracked_) return;
    tracked_ = std::make_shared<kolvex::testing::FaultyPrimitives>();
    tracked_->TrackDurability(kolvex::testing::Utf8(game));
  }
  bool Tracking() const override { return tracked_ != nullptr; }
  void CutPower(bool namesKept) override {
    if (tracked_) tracked_->PowerCut(namesKept);
    tracked_.reset();
  }
  void StopTracking() override { tracked_.reset(); }
  // Where two runs meet without a lock: the second runs during the first's
  // n-th call of a kind (its copy written, not yet renamed; its end checked,
  // not yet written; ...). Met at a write, the first's flush after it fails
  // too: its cut-back then must not take the second run's bytes.
  static constexpr const char* kMeetings[] = {"Rename", "WriteAt", "Flush", "Truncate", "CreateTemporary", "Open"};
  std::pair<Ran, Ran> RunTogether(bool installA, bool installB, const stdfs::path& game, bool noLock, int meet,
                                  bool) override {
    auto one = [&game, noLock](bool install,
                               std::function<void(kolvex::testing::FaultyPrimitives&, size_t)> onCall = {}) {
      auto primitives = std::make_shared<kolvex::testing::FaultyPrimitives>();
      primitives->noLocks = noLock;
      if (onCall) primitives->onCall = [p = primitives.get(), onCall](size_t call) { onCall(*p, call); };
      kolvex::testing::RunResult r = install ? kolvex::testing::RunInstall(game, kolvex::testing::Over(primitives))
                                             : kolvex::testing::RunUninstall(game, kolvex::testing::Over(primitives));
      primitives->onCall = {};
      return Ran{SplitLog(r.log, "\r\n"), r.error, r.description, false};
    };
    Ran a, b;
    if (noLock) {
      const std::string kind = kMeetings[static_cast<size_t>(meet) % std::size(kMeetings)];
      const int nth = (meet / 6) % 3;
      int seen = 0;
      bool met = false;
      a = one(installA, [&](kolvex::testing::FaultyPrimitives& first, size_t call) {
        if (met || first.calls()[call] != kind || seen++ != nth) return;
        met = true;
        b = one(installB);
        if (kind == "WriteAt") first.failNext = "Flush";
      });
      if (!met) b = one(installB);
      return {a, b};
    }
    std::thread first([&] { a = one(installA); });
    std::thread second([&] { b = one(installB); });
    first.join();
    second.join();
    return {a, b};
  }
  bool InjectsFaults() const override { return true; }

 private:
  std::shared_ptr<kolvex::testing::FaultyPrimitives> tracked_;
};

bool InLowerLayer();

// Through the command line of a built program: KOLVEX_MODEL_PROGRAM, run
// by KOLVEX_MODEL_WRAPPER (wine) when set, the game folder's path prefixed
// with KOLVEX_MODEL_DRIVE (Z:) when set.
class CommandLine final : public Runner {
 public:
  // As root, the Linux program runs from a copy that every user may reach:
  // runs as the player start it, and root's runs on the player's files take
  // the player's rights before their end.
  CommandLine(std::string program, std::string wrapper, std::string drive, std::string other)
      : program_(std::move(program)), wrapper_(std::move(wrapper)), drive_(std::move(drive)), other_(std::move(other)) {
    if (wrapper_.empty() && geteuid() == 0) program_ = ReachableCopy(program_);
    // Every run on a drive for everyone is the player's.
    if (OnAnOpenDrive() && !PlayerExists()) throw std::runtime_error("no player to run as on the drive for everyone");
  }

  // Both at once, each in the background of one shell, which waits for both.
  std::pair<Ran, Ran> RunTogether(bool installA, bool installB, const stdfs::path& game, bool, int,
                                  bool other) override {
    const stdfs::path base = game.parent_path();
    auto command = [&](bool install, bool byOther, const std::string& tag) {
      const bool otherBuild = byOther && !other_.empty();
      std::string c = otherBuild ? "'" + other_ + "'" : (wrapper_.empty() ? "" : wrapper_ + " ") + "'" + program_ + "'";
      if (OnAnOpenDrive()) c = std::string("runuser -u ") + kPlayer + " -- " + c;
      c += install ? " --install '" : " --uninstall '";
      c += (otherBuild ? "" : drive_) + game.string() + "'";
      return "{ env --default-signal=XFSZ,PIPE " + c + " </dev/null >'" + (base / ("out" + tag)).string() + "' 2>'" +
             (base / ("err" + tag)).string() + "'; echo $? >'" + (base / ("status" + tag)).string() + "'; } & ";
    };
    const std::string both = command(installA, false, "A") + command(installB, other, "B") + "wait";
    RC_ASSERT(std::system(both.c_str()) == 0);
    auto parsed = [&](const std::string& tag) {
      return Parsed(base / ("out" + tag), base / ("err" + tag), std::atoi(ReadBytes(base / ("status" + tag)).c_str()));
    };
    return {parsed("A"), parsed("B")};
  }
  Ran Run(bool install, const stdfs::path& game, const RunFaults& faults) override {
    const stdfs::path out = game.parent_path() / "stdout", err = game.parent_path() / "stderr";
    stdfs::remove(out);
    stdfs::remove(err);
    // The program's own start, never this process's: SIGXFSZ and SIGPIPE
    // at their defaults whatever this test inherited.
    std::string command;
    if (faults.around == Around::kRootUmask) command += faults.limit == 0 ? "umask 000; " : "umask 002; ";
    if (faults.asPlayer || OnAnOpenDrive()) command += std::string("runuser -u ") + kPlayer + " -- ";
    if (faults.around == Around::kNamespaceRoot) command += "unshare -r ";
    if (faults.around == Around::kFileSizeLimit) command += "prlimit --fsize=" + std::to_string(faults.limit) + " ";
    if (faults.around == Around::kOpenFileLimit) command += "prlimit --nofile=" + std::to_string(faults.limit) + " ";
    command += "env --default-signal=XFSZ,PIPE ";
    command += wrapper_.empty() ? "" : wrapper_ + " ";
    const std::string folder = faults.around == Around::kDotDotPath
                                   ? (game.parent_path() / "via/lnk/../" / game.filename()).string()
                                   : game.string();
    command += "'" + program_ + "' " + (install ? "--install" : "--uninstall") + " '" + drive_ + folder + "'";
    const stdfs::path statusFile = game.parent_path() / "status";
    if (faults.around == Around::kClosedDescriptors) {
      // (Wine starts nothing with stdin and stdout both closed, and with
      // stdout and stderr both closed its loader ends in "Protocol error",
      // status 0, whatever the program did: there stdout alone is closed.)
      command += wrapper_.empty() ? " <&- >&- 2>&-" : " </dev/null >&- 2>'" + err.string() + "'";
    } else if (faults.around == Around::kFileSizeLimit) {
      // The limit would cut a log file too: the output goes through pipes to
      // programs that have none.
      command = "{ { " + command + " </dev/null; echo $? >'" + statusFile.string() + "'; } 2>&1 >&3 3>&- | cat >'" +
                err.string() + "'; } 3>&1 | cat >'" + out.string() + "'";
    } else {
      command += " </dev/null >'" + out.string() + "' 2>'" + err.string() + "'";
    }
    if (faults.readOnly) chmod((game / kPath[*faults.readOnly]).c_str(), 0444);
    int status = std::system(command.c_str());
    if (faults.around == Around::kFileSizeLimit) status = std::atoi(ReadBytes(statusFile).c_str()) << 8;
    if (faults.readOnly) chmod((game / kPath[*faults.readOnly]).c_str(), 0644);
    if (faults.around == Around::kClosedDescriptors) {
      Ran ran;
      ran.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      ran.logUnseen = true;
      return ran;
    }
    return Parsed(out, err, WIFEXITED(status) ? WEXITSTATUS(status) : 128);
  }

  // What a run printed to `out` and `err`, and how it ended.
  static Ran Parsed(const stdfs::path& out, const stdfs::path& err, int exitStatus) {
    Ran ran;
    ran.exitStatus = exitStatus;
    std::string text = ReadBytes(out);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    for (std::string& line : SplitLog(text, "\n")) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      ran.log.push_back(line);
    }
    std::string errors;
    // (A run that waited for another says so first, and when it went on.)
    for (const std::string& line : SplitLog(ReadBytes(err), "\n")) {
      const bool waited = line.find("; waiting for it to finish (up to ") != std::string::npos ||
                          line.find("the other installer has finished; going on") != std::string::npos;
      if (!waited) errors += line + "\n";
    }
    if (errors.rfind("Error ", 0) == 0) {
      ran.error = std::atoi(errors.c_str() + 6);
      ran.description = errors.substr(errors.find(':') + 1);
    } else if (!errors.empty()) {
      ran.description = errors;
    }
    return ran;
  }
  // Read-only files only where the system refuses a root's writes to them
  // (under Wine, the read-only attribute).
  bool InjectsFaults() const override { return false; }
  // (A drive that keeps no modes makes no file read-only.)
  bool ReadOnlyWorks() const { return (!wrapper_.empty() || geteuid() != 0) && !OnAnOpenDrive(); }
  // What this runner can set up around a run: users and folder rights need
  // root; ".." is the system's to resolve on Linux only (Windows takes it
  // out as written). Under Wine only closed descriptors: a limit would bind
  // Wine's own server and its registry writes too, and Wine runs in root's
  // own prefix.
  bool Offers(Around around) const override {
    if (!wrapper_.empty()) return around == Around::kPlain || around == Around::kClosedDescriptors;
    // (On a drive for everyone every run is the player's, and no mode or
    // owner can be set.)
    if (OnAnOpenDrive())
      return around == Around::kPlain || around == Around::kClosedDescriptors || around == Around::kFileSizeLimit ||
             around == Around::kOpenFileLimit;
    // (A copy-up out of a lower layer is a write under the limit too.)
    if (InLowerLayer() && around == Around::kFileSizeLimit) return false;
    switch (around) {
#if defined(__SANITIZE_ADDRESS__)
      // The sanitizers' own checks need descriptors (UBSan tells readable
      // memory through a pipe) and end a program that has none left with a
      // false report, half-way through its run: not the program's doing.
      case Around::kOpenFileLimit: return false;
#endif
      case Around::kAsPlayer:
      case Around::kRootOverPlayersFiles:
      case Around::kUnwritableFolder:
      case Around::kRootOverPlayersFolder:
      case Around::kRootOverGroupFolder:
      case Around::kRootWhilePlayerSwaps:
      case Around::kRootUmask: return geteuid() == 0 && PlayerExists();
      case Around::kNamespaceRoot: return geteuid() == 0 && PlayerExists() && NamespacesWork();
      default: return true;
    }
  }
  // A user may make a user namespace of its own here.
  static bool NamespacesWork() {
    static const bool work =
        std::system((std::string("runuser -u ") + kPlayer + " -- unshare -r true >/dev/null 2>&1").c_str()) == 0;
    return work;
  }
  static bool PlayerExists() {
    // (Other tests make it too, maybe at this moment: then useradd fails,
    // or finds the user database locked, and the user is there soon.)
    static const bool made =
        std::system((std::string("for i in $(seq 50); do id ") + kPlayer + " >/dev/null 2>&1 && exit 0; useradd --system "
                     "--no-create-home --shell /usr/sbin/nologin " + kPlayer + " 2>/dev/null || sleep 0.2; done; exit 1")
                        .c_str()) == 0;
    return made;
  }

  // The program where the player may run it: a copy outside the checkout
  // (which may lie where only its owner may enter), with the sanitizers'
  // suppressions beside it, LSAN_OPTIONS pointed there for every run.
  std::string ReachableCopy(const std::string& original) {
    static int made = 0;
    const stdfs::path bin =
        stdfs::temp_directory_path() / ("kolvex-model-bin-" + std::to_string(getpid()) + "-" + std::to_string(++made));
    stdfs::create_directories(bin);
    chmod(bin.c_str(), 0755);
    const stdfs::path program = bin / stdfs::path(original).filename();
    stdfs::copy_file(original, program, stdfs::copy_options::overwrite_existing);
    chmod(program.c_str(), 0755);
    if (const char* options = std::getenv("LSAN_OPTIONS")) {
      lsanOptions_ = options;
      std::string text = options;
      const std::string key = "suppressions=";
      if (size_t at = text.find(key); at != std::string::npos) {
        at += key.size();
        const bool quoted = at < text.size() && (text[at] == '\'' || text[at] == '"');
        const size_t end = quoted ? text.find(text[at], at + 1) + 1 : std::min(text.find(':', at), text.size());
        const std::string file = text.substr(at + (quoted ? 1 : 0), end - at - (quoted ? 2 : 0));
        stdfs::copy_file(file, bin / "lsan.supp", stdfs::copy_options::overwrite_existing);
        chmod((bin / "lsan.supp").c_str(), 0644);
        text.replace(at, end - at, "'" + (bin / "lsan.supp").string() + "'");
        setenv("LSAN_OPTIONS", text.c_str(), 1);
      }
    }
    bin_ = bin;
    return program.string();
  }
  ~CommandLine() override {
    if (lsanOptions_) setenv("LSAN_OPTIONS", lsanOptions_->c_str(), 1);
    std::error_code ignored;
    if (!bin_.empty()) stdfs::remove_all(bin_, ignored);
  }

 private:
  std::string program_, wrapper_, drive_, other_;
  stdfs::path bin_;
  std::optional<std::string> lsanOptions_;  // as they were before
};

// KOLVEX_MODEL_NO_HARD_LINKS: the file system does not show one file's
// bytes alike through two hard-linked names (ntfs-3g keeps a cache for each
// name), so the folder gets symbolic links instead.
bool NoHardLinks() { return std::getenv("KOLVEX_MODEL_NO_HARD_LINKS") != nullptr; }

// KOLVEX_MODEL_LOWER_LAYER: each game starts in the lower layer of an
// overlay of its own (root), as in a container image, its tech trees one
// file there (a hard link) now and then. The first write through a name,
// or a run, which reads every target, copies a file up: a hard link of the
// lower layer splits then, by the overlay's own rule.
bool InLowerLayer() { return std::getenv("KOLVEX_MODEL_LOWER_LAYER") != nullptr; }

// A real game folder kept beside its model.
class Game {
 public:
  // `linkedBelow`: with the game in a lower layer, its tech trees are one
  // file there.
  Game(const Folder& start, const stdfs::path& where, bool linkedBelow = false)
      : game_((InLowerLayer() ? where / "mnt" : where) / "game"), model_(start) {
    const stdfs::path laid = InLowerLayer() ? where / "lower" : where;
    // where/via/lnk is where/sub: where/via/lnk/../game is the game as the
    // system resolves it, where/via/game (nothing there) as text would.
    stdfs::create_directories(laid / "via");
    stdfs::create_directories(laid / "sub");
    if (!OnAnOpenDrive()) stdfs::create_directory_symlink("../sub", laid / "via/lnk");
    stdfs::create_directories(laid / "game/techtree");
    stdfs::create_directories(laid / "game/sprites");
    WriteBytes(laid / "game/armada2.exe", "MZ stand-in\r\n");
    for (int i = 0; i < kTargetCount; ++i) WriteBytes(laid / "game" / kPath[i], start.files[i]);
    if (!InLowerLayer()) return;
    if (linkedBelow) {
      stdfs::remove(laid / "game" / kPath[kFulltech]);
      stdfs::create_hard_link(laid / "game" / kPath[kTech1], laid / "game" / kPath[kFulltech]);
      model_.files[kFulltech] = model_.files[kTech1];
      model_.link = Link::kHard;
      linkedBelow_ = true;
    }
    for (const char* folder : {"upper", "work", "mnt"}) stdfs::create_directories(where / folder);
    const std::string options = "lowerdir=" + laid.string() + ",upperdir=" + (where / "upper").string() +
                                ",workdir=" + (where / "work").string();
    RC_ASSERT(mount("overlay", (where / "mnt").c_str(), "overlay", 0, options.c_str()) == 0);
    mounted_ = where / "mnt";
    // (The runs as the player must reach the game.)
    chmod(mounted_.c_str(), 0755);
  }
  ~Game() {
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
  }
  Game(const Game&) = delete;
  Game& operator=(const Game&) = delete;

  // Does `a` to the model and to the real folder, and checks that they agree.
  void Do(const Action& a, Runner& runner, bool readOnlyWorks) {
    // A run reads every target (and copies each up); an edit writes its file.
    // (A run splits it only once it gets to the tech trees: one refused, or
    // stopped before, leaves them one file in the lower layer.)
    const bool run = a.kind == kInstall || a.kind == kUninstall || a.kind == kTogether || a.kind == kDieInInstall ||
                     a.kind == kDieInUninstall;
    const bool wasLinkedBelow = linkedBelow_;
    // Anything but a plain run or the power cut takes a while: by then the
    // system has written out whatever the runs left.
    if (runner.Tracking() && a.kind != kInstall && a.kind != kUninstall && a.kind != kDieInInstall &&
        a.kind != kDieInUninstall && a.kind != kPowerCut) {
      runner.StopTracking();
      since_.clear();
    }
    // An install stops at a sprite file saved as UTF-16 before it reads the
    // tech trees (the sprites come first in the backup order).
    const bool stopsAtASprite = Utf16(model_.files[kGui]) || Utf16(model_.files[kWeapon]);
    const bool installsOnly = a.kind == kInstall || a.kind == kDieInInstall ||
                              (a.kind == kTogether && (a.param % 2 == 0 || TogetherAtAWrite(a, runner)) &&
                               ((a.param / 2) % 2 == 0 || TogetherAtAWrite(a, runner)));
    const bool readsTheTechTrees = !(stopsAtASprite && installsOnly);
    if (linkedBelow_ && ((run && readsTheTechTrees) ||
                         (EditsAFile(a.kind) && (a.target == kTech1 || a.target == kFulltech)))) {
      linkedBelow_ = false;
      model_.link = Link::kNone;  // the overlay splits the lower layer's hard link
    }
    switch (a.kind) {
      case kInstall:
      case kUninstall: {
        const bool install = a.kind == kInstall;
        RunFaults faults;
        model::Surroundings around;
        Surround(a, runner, faults, around);

        if (faults.around == Around::kPlain && a.param % 3 == 1 && readOnlyWorks) faults.readOnly = a.target;
        faults.readOnlyNames = ReadOnlyNames(model_, faults.readOnly);
        SetUp(faults, around);
        // Refused before it reads a file, the run splits nothing; the set-up
        // may have (a change of a file's owner copies it up).
        if (wasLinkedBelow && around.othersCanChange) {
          model_.link = Read().link;
          linkedBelow_ = model_.link == Link::kHard;
        }
        // A run on the player's files starts with their owner changed: the
        // overlay has copied each file up, one at a time, and the lower
        // layer's hard link is split before the run reads anything, also
        // where the run stops before the tech trees.
        if (linkedBelow_ && OnPlayersFiles(faults) && Read().link == Link::kNone) {
          model_.link = Link::kNone;
          linkedBelow_ = false;
        }
        const std::set<stdfs::path> leftovers = Temporaries();
        const Folder beforeRun = model_;
        const Ran ran = runner.Run(install, game_, faults);
        TearDown(faults, around);
        if (wasLinkedBelow && around.othersCanChange) {
          model_.link = Read().link;
          linkedBelow_ = model_.link == Link::kHard;
        }
        if (faults.around == Around::kRootWhilePlayerSwaps) {
          // Each run finds tech1.tt the player's file throughout, or stops
          // where it met the link (no right to it: 70) or a file other
          // than the one it read (75); either way every file is whole.
          RC_ASSERT(ran.exitStatus == 0 || ran.exitStatus == 1);
          RC_ASSERT(ran.error == 0 || ran.error == 70 || ran.error == 75);
          const Folder before = model_;
          Partly(install, ran, before, install ? Install(before) : Uninstall(before));
          ExpectNoTemporary();
        } else if (faults.around == Around::kOpenFileLimit) {
          // Which call runs out of descriptors is the system's business: the
          // run finishes or fails, and either way leaves every file whole.
          RC_ASSERT(ran.exitStatus == 0 || ran.exitStatus == 1);
          const Folder before = model_;
          const Outcome done = install ? Install(before) : Uninstall(before);
          if (ran.exitStatus == 0) RC_ASSERT(ran.log == done.log);
          Partly(install, ran, before, done);
          // One that fails before it gets to them leaves the leftovers of
          // others, never one of its own.
          if (ran.exitStatus == 0) {
            ExpectNoTemporary();
          } else {
            for (const stdfs::path& left : Temporaries()) RC_ASSERT(leftovers.count(left) == 1);
          }
        } else {
          Finished(install, ran, faults.readOnly, around);
          if (runner.Tracking()) since_.push_back({install, ran.log, beforeRun, model_});
        }
        break;
      }
      case kDeleteBackup:
        stdfs::remove(Backup(a.target));
        if (model_.backupFolder) model_.backups[a.target].reset();
        break;
      case kLinkTechTrees:
        if (model_.link != Link::kNone || OnAnOpenDrive()) break;
        stdfs::remove(game_ / kPath[kFulltech]);
        switch (a.param % 3 == 0 && NoHardLinks() ? 1 : a.param % 3) {
          case 0:
            stdfs::create_hard_link(game_ / kPath[kTech1], game_ / kPath[kFulltech]);
            model_.link = Link::kHard;
            break;
          case 1:
            stdfs::create_symlink("tech1.tt", game_ / kPath[kFulltech]);
            model_.link = Link::kSymbolic;
            break;
          default:  // the other way round: tech1.tt points to fulltech.tt
            stdfs::rename(game_ / kPath[kTech1], game_ / kPath[kFulltech]);
            stdfs::create_symlink("fulltech.tt", game_ / kPath[kTech1]);
            model_.link = Link::kSymbolic;
            break;
        }
        model_.files[kFulltech] = model_.files[kTech1];
        break;
      case kLinkElsewhere: {
        // Sprites only: the tech trees have links of their own (LinkTechTrees).
        const int target = kSprite[a.target] ? a.target : kWeapon;
        const stdfs::path name = game_ / kPath[target], there = Elsewhere() / stdfs::path(kPath[target]).filename();
        if (stdfs::is_symlink(name) || OnAnOpenDrive()) break;
        stdfs::create_directories(Elsewhere());
        stdfs::rename(name, there);
        stdfs::create_symlink(stdfs::path("../mods") / there.filename(), name);
        model_.elsewhere[target] = true;
        break;
      }
      case kStaleTemporary: {
        const stdfs::path folders[] = {game_ / kolvex::testing::kBackupFolderName, game_ / "techtree",
                                       game_ / "sprites", Elsewhere()};
        const stdfs::path& folder = folders[a.param % 4];
        // (Runs write in mods only while a sprite file links there.)
        if (folder == Elsewhere() && !model_.elsewhere[kGui] && !model_.elsewhere[kWeapon]) break;
        if (!stdfs::is_directory(folder)) break;
        WriteBytes(folder / ("~Kolvex partial copy " + std::to_string(1000 + a.param) + ".tmp"), "half a cop");
        break;
      }
      case kDieInInstall:
      case kDieInUninstall:
        if (runner.InjectsFaults()) Died(a.kind == kDieInInstall, a.param, runner);
        break;
      case kPowerCut:
        if (runner.Tracking()) CutPower(a.param % 2 == 1, runner);
        break;
      case kTogether: {
        const bool noLock = runner.InjectsFaults() && (a.param / 4) % 2 == 1;
        const bool atAWrite = TogetherAtAWrite(a, runner);
        Together(atAWrite || a.param % 2 == 0, atAWrite || (a.param / 2) % 2 == 0, noLock, a.param / 16,
                 (a.param / 8) % 2 == 1, runner);
        break;
      }
      default: {
        RC_ASSERT(EditsAFile(a.kind));
        const std::string bytes = Edited(a, model_.files[a.target]);
        WriteBytes(game_ / kPath[a.target], bytes);  // in place: a link stays a link
        model_.files[a.target] = bytes;
        if (model_.link != Link::kNone && (a.target == kTech1 || a.target == kFulltech))
          model_.files[kTech1] = model_.files[kFulltech] = bytes;
        break;
      }
    }
    // A run that may have stopped anywhere (model_ is what it left) may not
    // have got to the tech trees.
    if (wasLinkedBelow && model_.link == Link::kHard) linkedBelow_ = true;
    ExpectOnDisk(model_);
  }

 private:
  // Where linked sprite files lie: a folder of the game's that no run
  // writes in but for a rewrite of such a file.
  stdfs::path Elsewhere() const { return game_ / "mods"; }

  stdfs::path Backup(int target) const {
    return game_ / kolvex::testing::kBackupFolderName / stdfs::path(kPath[target]).filename();
  }

  // Picks what surrounds a run from the action (shrinking towards none), as
  // far as the runner can set it up; `around` is what the model must know.
  void Surround(const Action& a, const Runner& runner, RunFaults& faults, model::Surroundings& around) {
    const int pick = (a.param / 3) % 16;
    const Around chosen = pick < static_cast<int>(Around::kCount) ? static_cast<Around>(pick) : Around::kPlain;
    if (!runner.Offers(chosen)) return;
    faults.around = chosen;
    switch (chosen) {
      case Around::kFileSizeLimit:
        faults.limit = 64 + static_cast<std::uint64_t>(a.param) * 7919 % 700;
        around.fileSizeLimit = faults.limit;
        break;
      case Around::kOpenFileLimit: faults.limit = 5 + static_cast<std::uint64_t>(a.param) % 8; break;
      case Around::kRootUmask: faults.limit = static_cast<std::uint64_t>(a.param / 48) % 2; break;  // 000 or 002
      case Around::kNamespaceRoot: faults.asPlayer = true; break;  // whose namespace it is
      case Around::kAsPlayer: faults.asPlayer = true; break;
      case Around::kUnwritableFolder: {
        // Sprites more often: their files are changed last, after others.
        const model::Place places[] = {model::Place::kGame, model::Place::kTechtree, model::Place::kSprites,
                                       model::Place::kSprites, model::Place::kBackups};
        const model::Place place = places[(a.param / 33) % 5];
        // A leftover temporary there could not be removed: another case.
        if (!stdfs::is_directory(PathOf(place)) || kolvex::testing::HoldsPartialCopy(PathOf(place))) {
          faults.around = Around::kPlain;
          break;
        }
        faults.asPlayer = true;
        around.unwritable = place;
        break;
      }
      case Around::kRootOverPlayersFolder:
      case Around::kRootOverGroupFolder: {
        // (A refused run leaves the leftovers of others where they are.)
        if (!Temporaries().empty()) {
          faults.around = Around::kPlain;
          break;
        }
        std::vector<model::Place> places = {model::Place::kTechtree, model::Place::kSprites};
        if (chosen == Around::kRootOverGroupFolder) places.push_back(model::Place::kGame);
        if (stdfs::is_directory(PathOf(model::Place::kBackups))) places.push_back(model::Place::kBackups);
        if (model_.elsewhere[kGui] || model_.elsewhere[kWeapon]) places.push_back(model::Place::kElsewhere);
        const model::Place place = places[static_cast<size_t>(a.param / 33) % places.size()];
        faults.changedByOthers = place;
        around.othersCanChange = place;
        break;
      }
      case Around::kRootWhilePlayerSwaps:
        // tech1.tt stands alone, and may have a second name (a hard link).
        if (model_.link != Link::kNone || NoHardLinks()) faults.around = Around::kPlain;
        break;
      default: break;
    }
  }

  stdfs::path PathOf(model::Place place) const {
    switch (place) {
      case model::Place::kGame: return game_;
      case model::Place::kTechtree: return game_ / "techtree";
      case model::Place::kSprites: return game_ / "sprites";
      case model::Place::kBackups: return game_ / kolvex::testing::kBackupFolderName;
      case model::Place::kElsewhere: return Elsewhere();
    }
    return game_;
  }

  // Every file and folder of the game to `uid`:`gid` (links themselves).
  void OwnAll(uid_t uid, gid_t gid) const {
    RC_ASSERT(lchown(game_.c_str(), uid, gid) == 0);
    for (const auto& entry : stdfs::recursive_directory_iterator(game_))
      RC_ASSERT(lchown(entry.path().c_str(), uid, gid) == 0);
  }
  static const passwd& Player() {
    static const passwd player = *getpwnam(kPlayer);
    return player;
  }

  static bool OnPlayersFiles(const RunFaults& faults) {
    return faults.asPlayer || faults.around == Around::kRootOverPlayersFiles ||
           faults.around == Around::kRootWhilePlayerSwaps || faults.around == Around::kNamespaceRoot;
  }

  // A root-only file beside the game, which no run may read or change.
  stdfs::path Secret() const { return game_.parent_path() / "secret.tt"; }
  static constexpr const char kSecret[] = "root only: no run may read or change this\r\n";

  void SetUp(const RunFaults& faults, const model::Surroundings& around) {
    if (OnPlayersFiles(faults)) OwnAll(Player().pw_uid, Player().pw_gid);
    if (around.unwritable) chmod(PathOf(*around.unwritable).c_str(), 0555);
    if (faults.changedByOthers) {
      const stdfs::path folder = PathOf(*faults.changedByOthers);
      if (faults.around == Around::kRootOverPlayersFolder) {
        // The player made it and the links in it.
        RC_ASSERT(lchown(folder.c_str(), Player().pw_uid, Player().pw_gid) == 0);
        for (const auto& entry : stdfs::directory_iterator(folder))
          RC_ASSERT(lchown(entry.path().c_str(), Player().pw_uid, Player().pw_gid) == 0);
      } else {
        RC_ASSERT(chown(folder.c_str(), 0, Player().pw_gid) == 0);
        chmod(folder.c_str(), 0775);
      }
    }
    if (faults.around == Around::kRootWhilePlayerSwaps) StartSwapping();
  }

  // Puts the rights back; the files the run left, and what it made, are
  // still the player's, whoever ran it (root's run has the player's
  // rights), and no root-only file was read or changed.
  void TearDown(const RunFaults& faults, const model::Surroundings& around) {
    if (around.unwritable) chmod(PathOf(*around.unwritable).c_str(), 0755);
    if (faults.changedByOthers) {
      const stdfs::path folder = PathOf(*faults.changedByOthers);
      RC_ASSERT(lchown(folder.c_str(), 0, 0) == 0);
      // (Only what was changed: in an overlay, a change of a lower file's
      // owner copies it up.)
      if (faults.around == Around::kRootOverPlayersFolder)
        for (const auto& entry : stdfs::directory_iterator(folder)) RC_ASSERT(lchown(entry.path().c_str(), 0, 0) == 0);
      chmod(folder.c_str(), 0755);
    }
    if (faults.around == Around::kRootWhilePlayerSwaps) StopSwapping();
    if (!OnPlayersFiles(faults)) return;
    std::vector<stdfs::path> made = {game_ / kolvex::testing::kBackupFolderName};
    for (int i = 0; i < kTargetCount; ++i) made.push_back(Backup(i));
    for (const char* path : kPath) made.push_back(game_ / path);
    for (const stdfs::path& path : made) {
      struct stat st;
      if (stat(path.c_str(), &st) != 0) continue;  // a backup not made
      if (st.st_uid != Player().pw_uid) RC_FAIL(path.string() + " is not the player's");
    }
    OwnAll(0, 0);
  }

  // The player swaps tech1.tt for a link to a root-only file and back (to
  // its own file, under a second name real.tt), over and over, until told
  // to stop (or for a bounded while).
  void StartSwapping() {
    WriteBytes(Secret(), kSecret);
    chmod(Secret().c_str(), 0600);
    const stdfs::path techtree = game_ / "techtree";
    stdfs::create_hard_link(techtree / "tech1.tt", techtree / "real.tt");
    RC_ASSERT(lchown((techtree / "real.tt").c_str(), Player().pw_uid, Player().pw_gid) == 0);
    stdfs::remove(game_.parent_path() / "stop-swapping");
    const std::string script = "cd \"$0\" || exit 1; for _ in $(seq 100000); do [ -e \"$2\" ] && exit 0; "
                               "ln -sfn \"$1\" next.tt && mv -T next.tt tech1.tt; "
                               "ln -f real.tt next.tt && mv -T next.tt tech1.tt; done";
    swapper_ = fork();
    RC_ASSERT(swapper_ >= 0);
    if (swapper_ == 0) {
      const std::string stop = (game_.parent_path() / "stop-swapping").string();
      execlp("runuser", "runuser", "-u", kPlayer, "--", "bash", "-c", script.c_str(), techtree.c_str(),
             Secret().c_str(), stop.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  void StopSwapping() {
    WriteBytes(game_.parent_path() / "stop-swapping", "");
    int status = 0;
    waitpid(swapper_, &status, 0);
    RC_ASSERT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const stdfs::path techtree = game_ / "techtree";
    stdfs::remove(techtree / "next.tt");
    stdfs::remove(techtree / "tech1.tt");
    stdfs::rename(techtree / "real.tt", techtree / "tech1.tt");
    RC_ASSERT(ReadBytes(Secret()) == kSecret);
    for (int i = 0; i < kTargetCount; ++i)
      if (stdfs::exists(Backup(i))) RC_ASSERT(ReadBytes(Backup(i)) != kSecret);
    stdfs::remove(Secret());
  }

  void Finished(bool install, const Ran& ran, std::optional<int> readOnly, const model::Surroundings& around) {
    const Outcome want = install ? Install(model_, readOnly, around) : Uninstall(model_, readOnly, around);
    RC_ASSERT(!ran.died);
    if (!ran.logUnseen) {
      RC_ASSERT(ran.log == want.log);
      RC_ASSERT(ran.error == want.error);
    }
    if (want.error && !ran.logUnseen) RC_ASSERT(ran.description.find(want.errorNames) != std::string::npos);
    // Messages name paths as the platform writes them.
    RC_ASSERT(ran.description.find(game_.string() + "\\") == std::string::npos);
    if (ran.exitStatus >= 0) RC_ASSERT(ran.exitStatus == (want.error ? 1 : 0));
    model_ = want.after;
    ExpectOnDisk(model_);
    // Every run removes what interrupted ones left, and leaves nothing.
    ExpectNoTemporary();
    // The backup folder is never more open than the game folder, whatever
    // the umask of the run that made it (a drive that keeps no modes aside).
    struct stat backups, game;
    if (!OnAnOpenDrive() && stat((game_ / kolvex::testing::kBackupFolderName).c_str(), &backups) == 0 &&
        stat(game_.c_str(), &game) == 0 && (backups.st_mode & 07777 & ~game.st_mode) != 0)
      RC_FAIL("the backup folder is more open than the game folder");
  }

  // Where a run dies: at a call of each kind that changes the disk or makes
  // it keep a change, and at an open.
  static constexpr const char* kDeaths[] = {"Flush", "FlushFolder", "Rename", "WriteAt",
                                            "Truncate", "CopyRange", "MakeFolder", "Open"};

  // The run dies at a call `param` picks (or finishes, when it makes fewer
  // calls of that kind).
  // Every file is then as it was before, or as the model says the finished
  // run leaves it; each file the log said was written or cleaned is so. The
  // power goes then; or once the player has pressed again at once; or after
  // the runs that follow (a later PowerCut); or never. From the death on,
  // what reaches the disk is kept track of. The model goes on from what is
  // there.
  void Died(bool install, int param, Runner& runner) {
    RunFaults faults;
    faults.dieAt = kDeaths[param % 8];
    faults.dieAtNth = (param / 8) % 10;
    // 0: no cut; 1, 2: at once (names as last flushed, or kept); 3: after
    // the same run again; 4: later
    const int cut = (param / 80) % 5;
    if (cut != 0 && !runner.Tracking()) {
      runner.Track(game_);
      trackedFrom_ = model_;
      since_.clear();
    }
    const Folder before = model_;
    const Outcome done = install ? Install(before) : Uninstall(before);
    const Ran ran = runner.Run(install, game_, faults);
    if (!ran.died) {
      RC_ASSERT(ran.log == done.log);
      RC_ASSERT(ran.error == done.error);
    }
    Partly(install, ran, before, done);
    if (runner.Tracking()) since_.push_back({install, ran.log, before, done.after});
    if (cut == 3) {  // pressed again at once: that run finishes
      const Folder found = model_;
      const Ran again = runner.Run(install, game_, {});
      Finished(install, again, std::nullopt, {});
      since_.push_back({install, again.log, found, model_});
    }
    if (cut >= 1 && cut <= 3) CutPower(cut == 2, runner);
  }

  // A run since the tracking began: what it said, found and would leave.
  struct TrackedRun {
    bool install;
    std::vector<std::string> log;
    Folder before, after;
  };
  static bool Said(const TrackedRun& run, const std::string& line) {
    return std::find(run.log.begin(), run.log.end(), line) != run.log.end();
  }

  // The power goes. Each file is as the last run that said a word of it
  // ("Written to", "Already written to", "Removed from", "Nothing to remove
  // from") said, or as a run after that one found or left it; each backup
  // that a run reported complete is there, as that run or a later one left
  // it. What no run said anything of is as some tracked run found or left
  // it. The model goes on from what is there.
  void CutPower(bool namesKept, Runner& runner) {
    runner.CutPower(namesKept);
    RC_TAG(since_.size() > 1 ? "a power cut after a death and a later run" : "a power cut at a death");
    const Folder now = Read();
    for (int i = 0; i < kTargetCount; ++i) {
      int last = -1;
      for (size_t r = 0; r < since_.size(); ++r) {
        const std::string name = kName[i];
        const bool said = since_[r].install ? Said(since_[r], "Written to " + name) || Said(since_[r], "Already written to " + name)
                                            : Said(since_[r], "Removed from " + name) || Said(since_[r], "Nothing to remove from " + name);
        if (said) last = static_cast<int>(r);
      }
      std::vector<const std::string*> allowed;
      if (last < 0) allowed.push_back(&trackedFrom_.files[i]);
      for (size_t r = last < 0 ? 0 : static_cast<size_t>(last); r < since_.size(); ++r) {
        if (static_cast<int>(r) != last) allowed.push_back(&since_[r].before.files[i]);
        allowed.push_back(&since_[r].after.files[i]);
      }
      bool found = false;
      for (const std::string* bytes : allowed) found = found || now.files[i] == *bytes;
      if (!found)
        RC_FAIL(std::string(kName[i]) + " after the power cut holds\n" + now.files[i] +
                (last < 0 ? "\nwhich no run found or left" : "\nnot what run " + std::to_string(last) + " said of it"));
    }
    int backedUp = -1;
    for (size_t r = 0; r < since_.size(); ++r)
      if (since_[r].install && Said(since_[r], "Completed backup")) backedUp = static_cast<int>(r);
    for (int i = 0; i < kTargetCount; ++i) {
      std::vector<const std::optional<std::string>*> allowed;
      if (backedUp < 0) allowed.push_back(&trackedFrom_.backups[i]);
      for (size_t r = backedUp < 0 ? 0 : static_cast<size_t>(backedUp); r < since_.size(); ++r) {
        if (static_cast<int>(r) != backedUp) allowed.push_back(&since_[r].before.backups[i]);
        allowed.push_back(&since_[r].after.backups[i]);
      }
      bool found = false;
      for (const std::optional<std::string>* backup : allowed) found = found || now.backups[i] == *backup;
      if (!found) RC_FAIL(std::string("the backup of ") + kName[i] + " after the power cut is not what a run reported");
    }
    model_ = now;
    since_.clear();
  }

  // Two runs at once. Under the lock one waits for the other: what they
  // log and leave is what the model says of the two in one order or the
  // other. Without one (in process, on primitives that have none) each run
  // finishes or finds a file changed by the other (75), and each file and
  // backup is as it was or as one of the two, or both in either order,
  // leave it; none is torn, no temporary file stays.
  // Two runs meet at a write only as two installs (an uninstall writes only
  // a new file).
  static bool TogetherAtAWrite(const Action& a, Runner& runner) {
    const bool noLock = runner.InjectsFaults() && (a.param / 4) % 2 == 1;
    return noLock && std::string(InProcess::kMeetings[(a.param / 16) % 6]) == "WriteAt";
  }

  void Together(bool installA, bool installB, bool noLock, int meet, bool other, Runner& runner) {
    if (noLock) {
      // What interrupted runs left long ago (without the lock a run leaves
      // a fresh one to whoever may be writing it).
      for (const stdfs::path& left : Temporaries())
        stdfs::last_write_time(left, stdfs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    const Folder before = model_;
    auto run = [](bool install, const Folder& folder) { return install ? Install(folder) : Uninstall(folder); };
    const Outcome a = run(installA, before), ab = run(installB, a.after);
    const Outcome b = run(installB, before), ba = run(installA, b.after);
    if (noLock) RC_TAG(std::string("met at ") + InProcess::kMeetings[static_cast<size_t>(meet) % 6]);
    RC_TAG(noLock ? "two runs at once, no lock" : "two runs at once");
    const auto [ranA, ranB] = runner.RunTogether(installA, installB, game_, noLock, meet, other);
    for (const Ran* ran : {&ranA, &ranB})
      if (ran->exitStatus >= 0) RC_ASSERT(ran->exitStatus == (ran->error ? 1 : 0));
    if (!noLock) {
      auto same = [](const Ran& ran, const Outcome& want) { return ran.log == want.log && ran.error == want.error; };
      const bool aFirst = same(ranA, a) && same(ranB, ab), bFirst = same(ranB, b) && same(ranA, ba);
      if (!aFirst && !bFirst)
        RC_FAIL("two runs at once, in neither order: " + Joined(ranA.log) + " (" + std::to_string(ranA.error) + ") / " +
                Joined(ranB.log) + " (" + std::to_string(ranB.error) + ")");
      const Folder now = Read();
      model_ = aFirst && now.files == ab.after.files ? ab.after : bFirst ? ba.after : ab.after;
      ExpectOnDisk(model_);
    } else {
      // (57: the first run's flush made to fail.)
      for (const Ran* ran : {&ranA, &ranB}) {
        if (!(ran->error == 0 || ran->error == kPathFileAccessError || ran->error == kDeviceIoError))
          RC_FAIL("without a lock: error " + std::to_string(ran->error) + ": " + ran->description);
      }
      const Folder now = Read();
      // What a run logged as written (taken out) is so, unless the other
      // run changed it after: it is as that run, or both, leave it.
      auto logged = [&](const Ran& ran, bool install, int i, std::initializer_list<const Folder*> leaves) {
        const std::string said = std::string(install ? "Written to " : "Removed from ") + kName[i];
        if (std::find(ran.log.begin(), ran.log.end(), said) == ran.log.end()) return;
        for (const Folder* f : leaves)
          if (now.files[i] == f->files[i]) return;
        RC_FAIL(std::string(kName[i]) + " was logged \"" + said + "\", yet holds:\n" + now.files[i]);
      };
      for (int i = 0; i < kTargetCount; ++i) {
        logged(ranA, installA, i, {&a.after, &ab.after, &ba.after});
        logged(ranB, installB, i, {&b.after, &ab.after, &ba.after});
      }
      for (int i = 0; i < kTargetCount; ++i) {
        bool known = false, backupKnown = false;
        for (const Folder* f : {&before, &a.after, &b.after, &ab.after, &ba.after}) {
          known = known || now.files[i] == f->files[i];
          backupKnown = backupKnown || now.backups[i] == f->backups[i];
        }
        if (!known) RC_FAIL(std::string(kName[i]) + " left as no run leaves it:\n" + now.files[i]);
        if (!backupKnown) RC_FAIL(std::string("the backup of ") + kName[i] + " torn");
      }
      model_ = now;
    }
    ExpectNoTemporary();
  }

  static std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : " | ") + line;
    return text;
  }

  // After a run that may have stopped anywhere: every file is as it was, or
  // as the finished run leaves it; each file the log said was written or
  // cleaned is so for good. The model goes on from what is there.
  void Partly(bool install, const Ran& ran, const Folder& before, const Outcome& done) {
    Folder now = Read();
    for (int i = 0; i < kTargetCount; ++i) {
      const bool logged = std::find(ran.log.begin(), ran.log.end(),
                                    std::string(install ? "Written to " : "Removed from ") + kName[i]) != ran.log.end();
      if (logged) {
        RC_ASSERT(now.files[i] == done.after.files[i]);
      } else {
        RC_ASSERT(now.files[i] == before.files[i] || now.files[i] == done.after.files[i]);
      }
      if (now.backups[i]) {
        RC_ASSERT(now.backups[i] == before.backups[i] || now.backups[i] == done.after.backups[i]);
      } else {
        RC_ASSERT(!before.backups[i]);  // a power cut can undo only a new one
      }
    }
    model_ = now;
  }

  // The folder as it stands on disk.
  Folder Read() const {
    Folder f;
    for (int i = 0; i < kTargetCount; ++i) f.files[i] = ReadBytes(game_ / kPath[i]);
    f.backupFolder = stdfs::is_directory(game_ / kolvex::testing::kBackupFolderName);
    for (int i = 0; i < kTargetCount; ++i)
      if (stdfs::is_regular_file(Backup(i))) f.backups[i] = ReadBytes(Backup(i));
    for (int i : {kGui, kWeapon}) f.elsewhere[i] = stdfs::is_symlink(game_ / kPath[i]);
    const stdfs::path full = game_ / kPath[kFulltech];
    if (stdfs::is_symlink(full) || stdfs::is_symlink(game_ / kPath[kTech1])) {
      f.link = Link::kSymbolic;
    } else if (stdfs::equivalent(full, game_ / kPath[kTech1])) {
      f.link = Link::kHard;
    }
    return f;
  }

  void ExpectOnDisk(const Folder& want) const {
    const Folder now = Read();
    for (int i = 0; i < kTargetCount; ++i) {
      if (now.files[i] != want.files[i]) RC_FAIL(std::string(kName[i]) + " holds\n" + now.files[i] + "\nnot\n" + want.files[i]);
      RC_ASSERT(now.backups[i] == want.backups[i]);
    }
    RC_ASSERT(now.backupFolder == want.backupFolder);
    RC_ASSERT(now.link == want.link);
    // A sprite file linked elsewhere stays a link, whatever the runs did.
    RC_ASSERT(now.elsewhere == want.elsewhere);
  }

  // Every temporary file in the folders runs write in.
  std::set<stdfs::path> Temporaries() const {
    std::set<stdfs::path> found;
    for (const char* folder : {kolvex::testing::kBackupFolderName, "techtree", "sprites", "mods"}) {
      if (!stdfs::is_directory(game_ / folder)) continue;
      for (const auto& entry : stdfs::directory_iterator(game_ / folder))
        if (IsPartialCopyName(entry.path().filename().string())) found.insert(entry.path());
    }
    return found;
  }

  // (mods only while a sprite file links there: only then do runs write in it.)
  void ExpectNoTemporary() const {
    for (const char* folder : {kolvex::testing::kBackupFolderName, "techtree", "sprites", "mods"}) {
      if (std::string(folder) == "mods" && !model_.elsewhere[kGui] && !model_.elsewhere[kWeapon]) continue;
      if (stdfs::is_directory(game_ / folder)) RC_ASSERT(!kolvex::testing::HoldsPartialCopy(game_ / folder));
    }
  }

  stdfs::path game_;
  pid_t swapper_ = -1;
  Folder model_;
  // The runs since the tracking of the disk began, and the folder then.
  std::vector<TrackedRun> since_;
  Folder trackedFrom_;
  stdfs::path mounted_;       // the overlay, where the game lies in its lower layer
  bool linkedBelow_ = false;  // the tech trees are still one file there
};

// Runs come often, so that edits between them meet the rules that runs
// keep (older backups, joints, cut-backs).
rc::Gen<int> AKind(bool withDeaths) {
  std::vector<int> kinds;  // each kind as often as its weight
  for (int kind = 0; kind < kKindCount; ++kind) {
    if (!withDeaths && (kind == kDieInInstall || kind == kDieInUninstall || kind == kPowerCut)) continue;
    const int weight = kind == kInstall || kind == kUninstall ? 6
                       : kind == kEditEnd || kind == kLineEnds || kind == kTogether || kind == kPowerCut ||
                               kind == kDieInInstall || kind == kDieInUninstall
                           ? 3
                           : 1;
    kinds.insert(kinds.end(), static_cast<size_t>(weight), kind);
  }
  // (At full size whatever the test's size: inRange would otherwise keep to
  // the first kinds of the list in small cases, and under a small max_size
  // in every case.)
  return rc::gen::map(rc::gen::resize(100, rc::gen::inRange<size_t>(0, kinds.size())),
                      [kinds](size_t k) { return kinds[k]; });
}

// The kind and the target at full size (every file alike, in small cases
// too); the parameter grows with the case.
rc::Gen<Action> AnAction(bool withDeaths) {
  return rc::gen::construct<Action>(AKind(withDeaths), rc::gen::resize(100, rc::gen::inRange(0, kTargetCount)),
                                    rc::gen::inRange(0, 1000));
}

Folder AStart() {
  Folder start;
  for (std::string& file : start.files)
    file = FileFrom(*rc::gen::container<std::vector<int>>(rc::gen::inRange(0, 104)));
  return start;
}

void Sequence(Runner& runner, bool readOnlyWorks) {
  const Folder start = AStart();
  const auto actions = *rc::gen::container<std::vector<Action>>(AnAction(runner.InjectsFaults()));
  const bool linkedBelow = InLowerLayer() && *rc::gen::resize(100, rc::gen::inRange(0, 3)) == 0;
  kolvex::testing::TempDir temp;
  Game game(start, temp.path(), linkedBelow);
  for (const Action& a : actions) game.Do(a, runner, readOnlyWorks);
}

}  // namespace

RC_GTEST_PROP(FolderModel, RunsInProcessMatchTheModel, ()) {
  InProcess runner;
  Sequence(runner, true);
}

// KOLVEX_MODEL_PROGRAM names the program; without it there is nothing to run.
TEST(FolderModel, RunsThroughTheCommandLineMatchTheModel) {
  const char* program = std::getenv("KOLVEX_MODEL_PROGRAM");
  if (!program) GTEST_SKIP() << "KOLVEX_MODEL_PROGRAM is not set";
  const char* wrapper = std::getenv("KOLVEX_MODEL_WRAPPER");
  const char* drive = std::getenv("KOLVEX_MODEL_DRIVE");
  const char* other = std::getenv("KOLVEX_MODEL_OTHER");  // the other build (the Linux program beside the twin)
  CommandLine runner(program, wrapper ? wrapper : "", drive ? drive : "", other ? other : "");
  EXPECT_TRUE(rc::check("runs through the command line match the model",
                        [&runner] { Sequence(runner, runner.ReadOnlyWorks()); }));
}

// Sequences the generated tests once found wrong on overlay-lower, each
// from a folder whose tech trees are one file (a hard link) in the lower
// layer, run through the command line.
void ReplayOnALowerLayer(const std::vector<Action>& actions) {
  const char* program = std::getenv("KOLVEX_MODEL_PROGRAM");
  if (!program || !InLowerLayer() || geteuid() != 0)
    GTEST_SKIP() << "for KOLVEX_MODEL_PROGRAM with KOLVEX_MODEL_LOWER_LAYER, as root (filesystems_test.sh overlay-lower)";
  CommandLine runner(program, "", "", "");
  Folder start;
  for (std::string& file : start.files) file = FileFrom({1, 2, 3});
  try {
    kolvex::testing::TempDir temp;
    Game game(start, temp.path(), /*linkedBelow=*/true);
    for (const Action& a : actions) game.Do(a, runner, runner.ReadOnlyWorks());
  } catch (const rc::detail::CaseResult& result) {
    FAIL() << result.description;
  }
}

// A run that stops before it gets to the tech trees (out of descriptors at
// its first copy) leaves them one file in the lower layer, and the next run
// splits them, each getting its block. (The model had taken every run for
// a split.)
TEST(FolderModel, CommandLineRunStoppedBeforeTheTechTreesOfALowerLayer) {
  ReplayOnALowerLayer({{kInstall, kTech1, 136},  // 136: at most 5 open files
                       {kInstall, kTech1, 0}});
}

// Found by a seed drawn at random: a run as the player (whose files the
// test hands over with chown, a copy-up of each) that stops at a sprite file
// saved as UTF-16 never reads the tech trees, yet finds them split, by the
// change of their owner. (The model had kept the link for such a run.)
TEST(FolderModel, CommandLineRunAsThePlayerStoppedAtAUtf16SpriteOfALowerLayer) {
  ReplayOnALowerLayer({{kSaveAsUtf16, kGui, 2}, {kInstall, kTech1, 252}});  // 252: as the player
}

}  // namespace kolvex::model
