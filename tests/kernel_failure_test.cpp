// Real failures from the kernel: a disk that fills up (a small tmpfs of the
// test's own, as root) and a file size limit (RLIMIT_FSIZE), also cutting a
// block short. Each stops the run with error 61, loses nothing, and a rerun
// with room finishes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support/big_game.h"

namespace kolvex::testing {
namespace {

void ExpectRerunFinishes(const stdfs::path& game, const Snapshot& before) {
  RunResult rerun = RunInstall(game);
  EXPECT_EQ(rerun.error, 0) << rerun.description;
  ExpectInstalled(game, before);
}

// Runs the install in a child process, after `prepare` (which returns
// false when it could not do its part) has set the child up.
RunResult RunInChild(const stdfs::path& game, const std::function<bool()>& prepare) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    if (!prepare()) _exit(2);
    RunResult result = RunInstall(game);
    std::string report = std::to_string(result.error) + "\n" + result.description + "\n" + result.log;
    (void)!write(fds[1], report.data(), report.size());
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not be set up";
  RunResult result;
  size_t first = report.find('\n'), second = report.find('\n', first + 1);
  if (second == std::string::npos) return result;
  result.error = std::stoi(report.substr(0, first));
  result.description = report.substr(first + 1, second - first - 1);
  result.log = report.substr(second + 1);
  return result;
}

// The install with files that may not grow past `limit` bytes, as a full
// disk or a quota would stop it.
RunResult RunWithFileSizeLimit(const stdfs::path& game, rlim_t limit) {
  return RunInChild(game, [limit] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    return setrlimit(RLIMIT_FSIZE, &rl) == 0;
  });
}

TEST(KernelFailure, FileSizeLimitDuringTheBackupTouchesNoTarget) {
  TempDir temp;
  LaySampleGame(temp.path());
  Snapshot before = TakeSnapshot(temp.path());
  // fulltech.tt, the last copy, is the largest file: it cannot be copied.
  rlim_t limit = before.at("techtree/fulltech.tt").size() - 10;
  for (const ModdedFile& target : kTargets) {
    if (std::string(target.path) != "techtree/fulltech.tt") {
      ASSERT_LE(before.at(target.path).size(), limit);
    }
  }

  RunResult failed = RunWithFileSizeLimit(temp.path(), limit);

  EXPECT_EQ(failed.error, kDiskFull);
  EXPECT_EQ(failed.log, "Armada2.exe is present in program folder\r\nCreated backup folder\r\nStarting backup");
  ExpectTargetsUnchanged(temp.path(), before);
  ExpectSafe(temp.path(), before);
  EXPECT_FALSE(HoldsPartialCopy(temp.path() / kBackupFolderName));
  ExpectRerunFinishes(temp.path(), before);
}

TEST(KernelFailure, ShortWriteInTheMiddleOfABlockIsCutBack) {
  TempDir temp;
  LaySampleGame(temp.path());
  // Make tech1.tt, the first file edited, the largest, so that every copy
  // fits and its block is cut short by the kernel 17 bytes in.
  WriteBytes(temp.path() / "techtree/tech1.tt",
             ReadBytes(temp.path() / "techtree/tech1.tt") + std::string(200, '/') + "\r\n");
  Snapshot before = TakeSnapshot(temp.path());
  rlim_t limit = before.at("techtree/tech1.tt").size() + 17;
  for (const ModdedFile& target : kTargets) ASSERT_LE(before.at(target.path).size(), limit);

  RunResult failed = RunWithFileSizeLimit(temp.path(), limit);

  EXPECT_EQ(failed.error, kDiskFull);
  EXPECT_EQ(failed.log,
            "Armada2.exe is present in program folder\r\nCreated backup folder\r\nStarting backup\r\nCompleted backup");
  EXPECT_EQ(ReadBytes(temp.path() / "techtree/tech1.tt"), before.at("techtree/tech1.tt"));
  ExpectSafe(temp.path(), before);
  ExpectRerunFinishes(temp.path(), before);
}
// A small tmpfs of our own, mounted for the test (root only).
class SmallDisk {
 public:
  SmallDisk(const stdfs::path& at, size_t bytes) : at_(at) {
    stdfs::create_directories(at);
    mounted_ = mount("tmpfs", at.c_str(), "tmpfs", 0, ("mode=0755,size=" + std::to_string(bytes)).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool Grow(size_t bytes) {
    return mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, ("mode=0755,size=" + std::to_string(bytes)).c_str()) == 0;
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
  EXPECT_FALSE(HoldsPartialCopy(big.game / kBackupFolderName));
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


// The install as a user whom permissions stop: nobody where the test runs
// as root (whom no permission stops), else the test's own user.
RunResult RunAsAnOrdinaryUser(const stdfs::path& game) {
  if (geteuid() != 0) return RunInstall(game);
  return RunInChild(game, [] { return setgid(65534) == 0 && setuid(65534) == 0; });
}

// A game file copied from a CD keeps its read-only mark: the run stops
// before it edits anything, naming the cause.
TEST(Permissions, AReadOnlyTargetStopsTheRunBeforeAnyGameFileChanges) {
  TempDir temp;
  const stdfs::path game = temp.path() / "game";
  LaySampleGame(game);
  for (const auto& entry : stdfs::recursive_directory_iterator(temp.path()))
    chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
  chmod(game.c_str(), 0777);
  chmod(temp.path().c_str(), 0755);
  chmod((game / "sprites/weapon.spr").c_str(), 0444);
  Snapshot before = TakeSnapshot(game);

  RunResult failed = RunAsAnOrdinaryUser(game);

  EXPECT_EQ(failed.error, kPermissionDenied);
  EXPECT_NE(failed.description.find("weapon.spr (no permission to write)"), std::string::npos) << failed.description;
  EXPECT_EQ(failed.log, "Armada2.exe is present in program folder\r\nCreated backup folder\r\nStarting backup\r\n"
                        "Completed backup");
  ExpectTargetsUnchanged(game, before);
  ExpectSafe(game, before, /*crashed=*/false);
}

// A file marked append-only (chattr +a): even root may not open it for
// anything but appends, and a block that failed half-way could not be cut
// back. The run stops before any change and names the mark.
TEST(Permissions, AnAppendOnlyTargetIsNamedAsSuch) {
  TempDir temp;
  const stdfs::path game = temp.path() / "game";
  LaySampleGame(game);
  const stdfs::path weapon = game / "sprites/weapon.spr";
  auto setFlags = [&weapon](bool appendOnly) {
    const int fd = open(weapon.c_str(), O_RDONLY);
    int flags = 0;
    bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = appendOnly ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) close(fd);
    return done;
  };
  if (!setFlags(true)) GTEST_SKIP() << "no append-only mark here (needs root and a file system that has it)";
  Snapshot before = TakeSnapshot(game);

  RunResult result = RunInstall(game);
  setFlags(false);

  EXPECT_EQ(result.error, kPermissionDenied) << result.description;
  EXPECT_NE(result.description.find("weapon.spr (it is marked append-only"), std::string::npos) << result.description;
  ExpectTargetsUnchanged(game, before);
}

// An installed game on a medium that cannot be written (a read-only bind
// mount here): a press again writes nothing and says so.
TEST(ReadOnlyMedium, AnInstalledGameSaysAlreadyWritten) {
  TempDir temp;
  const stdfs::path game = temp.path() / "game", mounted = temp.path() / "mounted";
  LaySampleGame(game);
  ASSERT_EQ(RunInstall(game).error, 0);
  Snapshot installed = TakeSnapshot(game);
  stdfs::create_directory(mounted);
  if (mount(game.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "a bind mount needs root";
  struct Unmount {
    stdfs::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mounted};
  ASSERT_EQ(mount(nullptr, mounted.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

  RunResult again = RunInstall(mounted);

  EXPECT_EQ(again.error, 0) << again.description;
  EXPECT_EQ(again.log, kAlreadyLog);
  EXPECT_EQ(TakeSnapshot(game), installed);
}

// Two different files on two file systems can have the same inode number:
// a file is the device and the inode together. Here fulltech.tt is a link
// to a file on another tmpfs whose inode number is tech1.tt's: it is
// another file, and gets its own block.
TEST(KernelFailure, AFileOnAnotherDeviceWithTheSameInodeNumberIsAnotherFile) {
  TempDir temp;
  SmallDisk here(temp.path() / "here", 8 << 20), there(temp.path() / "there", 8 << 20);
  if (!here.mounted() || !there.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const stdfs::path game = temp.path() / "here" / "game";
  LaySampleGame(game);
  Snapshot before = TakeSnapshot(game);
  struct stat tech1;
  ASSERT_EQ(stat((game / "techtree/tech1.tt").c_str(), &tech1), 0);
  stdfs::path twin;
  for (int k = 0; k < 20000 && twin.empty(); ++k) {
    const stdfs::path candidate = temp.path() / "there" / ("f" + std::to_string(k));
    WriteBytes(candidate, before.at("techtree/fulltech.tt"));
    struct stat st;
    ASSERT_EQ(stat(candidate.c_str(), &st), 0);
    if (st.st_ino == tech1.st_ino) twin = candidate;
  }
  if (twin.empty()) GTEST_SKIP() << "no file on the second tmpfs got inode " << tech1.st_ino;
  stdfs::remove(game / "techtree/fulltech.tt");
  stdfs::create_symlink(twin, game / "techtree/fulltech.tt");

  RunResult result = RunInstall(game);

  EXPECT_EQ(result.error, 0) << result.description;
  EXPECT_EQ(result.log, kFreshLog);
  ExpectInstalled(game, before);
}

}  // namespace
}  // namespace kolvex::testing
