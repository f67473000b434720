// A run killed at any moment, and a disk that really fills up: the player's
// files are never torn, backups are whole originals, and a later run with
// room finishes the install with every block once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "support/faulty_file_system.h"
#include "support/game_folder.h"

namespace kolvex::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Compares files chunk by chunk: `file` must hold `original`'s bytes, then
// exactly `tail`.
bool HoldsOriginalThen(const stdfs::path& file, const stdfs::path& original, const std::string& tail) {
  std::error_code ec;
  if (stdfs::file_size(file, ec) != stdfs::file_size(original) + tail.size() || ec) return false;
  int a = open(file.c_str(), O_RDONLY), b = open(original.c_str(), O_RDONLY);
  std::vector<char> x(1 << 20), y(1 << 20);
  bool same = a >= 0 && b >= 0;
  for (ssize_t n; same && (n = read(b, y.data(), y.size())) > 0;)
    same = read(a, x.data(), static_cast<size_t>(n)) == n && std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) == 0;
  if (same && !tail.empty()) same = read(a, x.data(), tail.size()) == static_cast<ssize_t>(tail.size()) &&
                                    std::memcmp(x.data(), tail.data(), tail.size()) == 0;
  if (a >= 0) close(a);
  if (b >= 0) close(b);
  return same;
}

// Valid tech-tree or sprite text of `bytes` bytes (whole CR LF lines).
std::string Text(bool techTree, size_t bytes) {
  std::string out;
  char line[96];
  for (int i = 0; out.size() < bytes; ++i) {
    int n = techTree ? std::snprintf(line, sizeof line, "Unit%06d.odf %d           //Unit %d\r\n", i, i % 4, i)
                     : std::snprintf(line, sizeof line, "#Unit %d\r\nb_U%06d   gbU%06d    0   0   64  64\r\n", i, i, i);
    out.append(line, static_cast<size_t>(n));
  }
  out.resize(bytes - 2);
  return out + "\r\n";
}

// A game folder with targets of `bytes` bytes each, and a copy of its
// originals beside it to compare with.
struct BigGame {
  stdfs::path game, originals;
  BigGame(stdfs::path gameAt, stdfs::path originalsAt, size_t bytes)
      : game(std::move(gameAt)), originals(std::move(originalsAt)) {
    for (const stdfs::path& root : {game, originals}) {
      stdfs::create_directories(root / "sprites");
      stdfs::create_directories(root / "techtree");
      for (const Target& target : kTargets) WriteBytes(root / target.path, Text(!target.sprite, bytes));
    }
    WriteBytes(game / "armada2.exe", "MZ stand-in\r\n");
  }
  // Puts the targets back as they were (valid once the invariant held) and
  // drops the backup folder.
  void Reset() const {
    for (const Target& target : kTargets) stdfs::resize_file(game / target.path, stdfs::file_size(originals / target.path));
    stdfs::remove_all(game / kBackupFolderName);
  }
  // Every target as it was or with its block once; every copy whole.
  void ExpectSafe() const {
    for (const Target& target : kTargets) {
      bool as = HoldsOriginalThen(game / target.path, originals / target.path, "");
      bool plus = HoldsOriginalThen(game / target.path, originals / target.path, target.block);
      EXPECT_TRUE(as || plus) << target.path << " is torn";
      stdfs::path copy = game / kBackupFolderName / stdfs::path(target.path).filename();
      if (stdfs::exists(copy)) {
        EXPECT_TRUE(HoldsOriginalThen(copy, originals / target.path, "")) << "backup of " << target.path;
      }
    }
  }
  void ExpectInstalled() const {
    for (const Target& target : kTargets) {
      EXPECT_TRUE(HoldsOriginalThen(game / target.path, originals / target.path, target.block)) << target.path;
      EXPECT_TRUE(HoldsOriginalThen(game / kBackupFolderName / stdfs::path(target.path).filename(),
                                    originals / target.path, ""))
          << "backup of " << target.path;
    }
    EXPECT_FALSE(stdfs::exists(game / kBackupFolderName / std::string(kPartialCopyName)));
  }
};

// Where big files are cheap: tmpfs when there is one.
stdfs::path ScratchBase() { return stdfs::is_directory("/dev/shm") ? stdfs::path("/dev/shm") : stdfs::temp_directory_path(); }

// Starts a run in a child process that reports each file-system call, as
// it starts, with one byte on `pipeFd[0]`.
pid_t StartTracedRun(const stdfs::path& game, int pipeFd[2]) {
  EXPECT_EQ(pipe(pipeFd), 0);
  pid_t child = fork();
  if (child == 0) {
    close(pipeFd[0]);
    auto state = std::make_shared<FaultyFileSystem::State>();
    int out = pipeFd[1];
    state->onCall = [out](size_t) { (void)!write(out, "c", 1); };
    RunResult result = RunInstall(game, Faulty(state));
    _exit(result.error == 0 ? 0 : 3);
  }
  close(pipeFd[1]);
  return child;
}

TEST(Crash, AKillAtAnyMomentLeavesNothingTornAndARerunFinishes) {
  TempDir temp;  // for the folder's name only
  stdfs::path where = ScratchBase() / temp.path().filename();
  struct Remove {
    stdfs::path p;
    ~Remove() { stdfs::remove_all(p); }
  } removeLater{where};
  BigGame big(where / "game", where / "originals", size_t{64} << 20);

  // A run once through, to learn when each call starts.
  std::vector<double> starts;
  int fds[2];
  auto begin = Clock::now();
  pid_t child = StartTracedRun(big.game, fds);
  for (char c; read(fds[0], &c, 1) == 1;) starts.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
  int status = 0;
  waitpid(child, &status, 0);
  starts.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
  close(fds[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  big.ExpectInstalled();
  const size_t calls = starts.size() - 1;
  ASSERT_GE(calls, 20u);

  // Then kill runs: each round picks a call in turn (so every phase is hit:
  // scans, copies and their renames, appends) and a random moment within it.
  std::mt19937 random(20261222);
  const size_t rounds = std::max<size_t>(60, 2 * calls);
  for (size_t round = 0; round < rounds; ++round) {
    const size_t call = round % calls;
    const double span = starts[call + 1] - starts[call];
    const auto delay = std::chrono::duration<double>(std::uniform_real_distribution<double>(0, span)(random));
    SCOPED_TRACE(::testing::Message() << "round " << round << ": killed " << delay.count() * 1e3 << " ms into call "
                                      << call);
    big.Reset();
    child = StartTracedRun(big.game, fds);
    size_t seen = 0;
    for (char c; seen <= call && read(fds[0], &c, 1) == 1;) ++seen;
    auto until = Clock::now() + delay;
    while (Clock::now() < until) {
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    close(fds[0]);

    big.ExpectSafe();
    RunResult rerun = RunInstall(big.game);
    EXPECT_EQ(rerun.error, 0) << rerun.description;
    big.ExpectInstalled();
    if (::testing::Test::HasFailure()) break;
  }
}

// A small tmpfs of our own, mounted for the test (root only).
class SmallDisk {
 public:
  SmallDisk(const stdfs::path& at, size_t bytes) : at_(at) {
    stdfs::create_directories(at);
    mounted_ = mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool Grow(size_t bytes) {
    return mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + std::to_string(bytes)).c_str()) == 0;
  }

 private:
  stdfs::path at_;
  bool mounted_ = false;
};

struct DiskFullCase {
  const char* name;
  size_t fileBytes;  // each target, a whole number of pages
  size_t diskBytes;  // room on the disk, in all
  std::string log;   // where the run stops
};
void PrintTo(const DiskFullCase& c, std::ostream* os) { *os << c.name; }

class DiskFull : public ::testing::TestWithParam<DiskFullCase> {};

TEST_P(DiskFull, StopsWithError61AndLosesNothing) {
  TempDir temp;
  SmallDisk disk(temp.path() / "disk", GetParam().diskBytes);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root; RLIMIT_FSIZE tests cover this case";
  BigGame big(temp.path() / "disk" / "game", temp.path() / "originals", GetParam().fileBytes);

  RunResult failed = RunInstall(big.game);

  EXPECT_EQ(failed.error, kDiskFull) << failed.description;
  EXPECT_EQ(failed.log, GetParam().log);
  big.ExpectSafe();
  EXPECT_FALSE(stdfs::exists(big.game / kBackupFolderName / std::string(kPartialCopyName)));
  ASSERT_TRUE(disk.Grow(GetParam().diskBytes * 4));
  RunResult rerun = RunInstall(big.game);
  EXPECT_EQ(rerun.error, 0) << rerun.description;
  big.ExpectInstalled();
}

constexpr size_t kPage = 4096;
const std::string kUpToBackup = "Armada2.exe is present in program folder\r\nCreated backup folder\r\nStarting backup";

INSTANTIATE_TEST_SUITE_P(
    Tmpfs, DiskFull,
    ::testing::Values(
        // The four originals fill the disk but for room for two copies.
        DiskFullCase{"DuringTheBackup", 64 * kPage, (4 * 64 + 1 + 2 * 64 + 8) * kPage, kUpToBackup},
        // Room for the originals, the exe and the four copies, to the page:
        // the first block finds no room.
        DiskFullCase{"DuringTheAppends", 16 * kPage, (8 * 16 + 1) * kPage, kUpToBackup + "\r\nCompleted backup"}),
    [](const ::testing::TestParamInfo<DiskFullCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kolvex::testing
