// How fast is an install, and how much memory does it take?
//  - on the sample game folder, against a floor: the same system calls the
//    run makes, written out plainly; and the shipped program started as a
//    process, as a script starts it;
//  - a second press on an installed sample game (every file found written),
//    in process and as a process;
//  - on target files of 1, 64 and 512 MiB, against what a player would
//    script instead: cp, grep -qxF, >> and sync;
//  - the peak resident memory of a whole run, in a process of its own: an
//    install, and an uninstall that must rewrite every target (another
//    mod's line follows the block).
// It runs in a folder on tmpfs (/dev/shm) when there is one, where only the
// work in memory counts, and again on a real disk (build/bench-disk, or
// KOLVEX_BENCH_DISK), where every flush waits for the device.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "install/edit_table.h"
#include "install/install_run.h"
#include "install/uninstall_run.h"
#include "support/string_log.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kTargets[] = {"sprites/gui_global.spr", "sprites/weapon.spr", "techtree/tech1.tt",
                                "techtree/fulltech.tt"};

stdfs::path MakeRoot(const stdfs::path& base) {
  stdfs::path dir = base / ("kolvex-bench-" + std::to_string(getpid()));
  stdfs::create_directories(dir);
  return dir;
}

stdfs::path MemoryRoot() {
  static const stdfs::path root =
      MakeRoot(stdfs::is_directory("/dev/shm") ? stdfs::path("/dev/shm") : stdfs::temp_directory_path());
  return root;
}

stdfs::path DiskRoot() {
  static const stdfs::path root = MakeRoot(getenv("KOLVEX_BENCH_DISK") ? stdfs::path(getenv("KOLVEX_BENCH_DISK"))
                                                                        : stdfs::current_path() / "build" / "bench-disk");
  return root;
}

// A game folder whose four targets can be put back as they were after each
// run: cut to their old length, the backup folder removed.
class Folder {
 public:
  explicit Folder(stdfs::path path) : path_(std::move(path)) {
    for (const char* t : kTargets) sizes_.push_back(stdfs::file_size(path_ / t));
  }
  const stdfs::path& path() const { return path_; }
  void Reset() const {
    for (size_t i = 0; i < sizes_.size(); ++i) stdfs::resize_file(path_ / kTargets[i], sizes_[i]);
    stdfs::remove_all(path_ / "Kolvex Mod Backup");
  }

 private:
  stdfs::path path_;
  std::vector<std::uintmax_t> sizes_;
};

Folder SampleFolder(const stdfs::path& root) {
  stdfs::path dir = root / "sample";
  stdfs::remove_all(dir);
  stdfs::copy(KOLVEX_SAMPLE_GAME, dir, stdfs::copy_options::recursive);
  return Folder(dir);
}

// A game folder with valid tech-tree and sprite text of about `mib` MiB per target.
Folder BigFolder(const stdfs::path& root, int mib) {
  stdfs::path dir = root / ("big-" + std::to_string(mib));
  if (!stdfs::exists(dir / "armada2.exe")) {
    stdfs::create_directories(dir / "sprites");
    stdfs::create_directories(dir / "techtree");
    std::ofstream(dir / "armada2.exe") << "MZ stand-in\r\n";
    std::string tech, sprite;  // one MiB of each, whole lines
    for (int i = 0; tech.size() < (1u << 20); ++i) {
      char line[128];
      std::snprintf(line, sizeof line, "Unit%06d.odf %d           //Unit %d\r\n", i, i % 4, i);
      tech += line;
    }
    for (int i = 0; sprite.size() < (1u << 20); ++i) {
      char line[128];
      std::snprintf(line, sizeof line, "#Unit %d\r\n@reference=64\r\nb_U%06d   gbU%06d    0   0   64  64\r\n", i, i, i);
      sprite += line;
    }
    for (const char* t : kTargets) {
      const std::string& chunk = std::string(t).find("techtree") != std::string::npos ? tech : sprite;
      std::ofstream out(dir / t, std::ios::binary);
      for (int m = 0; m < mib; ++m) out << chunk;
    }
  }
  return Folder(dir);
}

void RunInstallOn(const stdfs::path& game) {
  kolvex::StringLog log;
  kolvex::InstallRun(log, game.string(), kolvex::CreateNativeFileSystem);
  if (log.text().find("Written to weapon.spr") == std::string::npos) throw std::runtime_error("install failed");
}

void RunUninstallOn(const stdfs::path& game) {
  kolvex::StringLog log;
  kolvex::UninstallRun(log, game.string(), kolvex::CreateNativeFileSystem);
  if (log.text().find("Removed from weapon.spr") == std::string::npos) throw std::runtime_error("uninstall failed");
}

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// --- the shipped program, as a script starts it ---

int Spawn(std::vector<std::string> args, bool quiet = false);

void RunProgramOn(const stdfs::path& game) {
  if (Spawn({KOLVEX_PROGRAM, "--install", game.string()}, true) != 0) throw std::runtime_error("the program failed");
}

// --- the install: in this process (the run), or the shipped program as a
// process (its start and end included) ---

void BM_InstallRun(benchmark::State& state, const Folder& folder, bool process) {
  for (auto _ : state) {
    folder.Reset();
    auto start = Clock::now();
    (process ? RunProgramOn : RunInstallOn)(folder.path());
    state.SetIterationTime(Seconds(start));
  }
}

// --- a second press: the mod is there, every file is found written ---

void BM_SecondPress(benchmark::State& state, const Folder& folder, bool process) {
  folder.Reset();
  RunInstallOn(folder.path());
  for (auto _ : state) {
    auto start = Clock::now();
    if (process) {
      RunProgramOn(folder.path());
    } else {
      kolvex::StringLog log;
      kolvex::InstallRun(log, folder.path().string(), kolvex::CreateNativeFileSystem);
      if (log.text().find("Already written to weapon.spr") == std::string::npos) throw std::runtime_error("not installed");
    }
    state.SetIterationTime(Seconds(start));
  }
  folder.Reset();
}

// --- the floor: the run's system calls and nothing else (the lock, the look
// for leftovers in the three folders runs write in and beside each target's
// own file, and the look that each file is still the one read, before it is
// changed, included) ---

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void SyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  Check(fd >= 0, "open dir");
  fsync(fd);
  close(fd);
}

void FloorInstall(const std::string& game) {
  struct stat st;
  Check(stat((game + "/armada2.exe").c_str(), &st) == 0, "stat");
  int lock = open((game + "/armada2.exe").c_str(), O_RDONLY | O_NONBLOCK);  // one run at a time
  Check(lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0, "lock");
  const std::string backup = game + "/Kolvex Mod Backup";
  Check(stat(backup.c_str(), &st) != 0, "stat backup");
  Check(mkdir(backup.c_str(), 0777) == 0, "mkdir");
  SyncDir(game);
  DIR* listing = opendir(backup.c_str());  // for temporary copies left behind
  Check(listing != nullptr, "opendir");
  while (readdir(listing)) {
  }
  closedir(listing);
  for (const char* folder : {"/techtree", "/sprites"}) {  // and rewrites left behind
    Check(stat((game + folder).c_str(), &st) == 0, "stat folder");
    listing = opendir((game + folder).c_str());
    Check(listing != nullptr, "opendir");
    while (readdir(listing)) {
    }
    closedir(listing);
  }
  for (const char* target : kTargets) {  // and beside each target's own file, where a link leads elsewhere
    Check(stat((game + "/" + target).c_str(), &st) == 0, "stat target");
    char* real = realpath((game + "/" + target).c_str(), nullptr);
    Check(real != nullptr, "realpath");
    std::free(real);
  }
  static char buffer[1 << 18];
  for (std::size_t i : kolvex::kBackupOrder) {  // look at each file, then copy it whole under a temporary name
    std::string from = game + "/" + kTargets[i];
    int in = open(from.c_str(), O_RDONLY | O_NONBLOCK);
    Check(in >= 0, "open");
    Check(fstat(in, &st) == 0, "fstat");
    while (read(in, buffer, sizeof buffer) > 0) {
    }
    close(in);
    in = open(from.c_str(), O_RDONLY | O_NONBLOCK);
    Check(fstat(in, &st) == 0, "fstat");
    std::string partial = backup + "/partial", to = backup + from.substr(from.find_last_of('/'));
    int out = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Check(out >= 0, "open partial");
    while (copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0) > 0) {
    }
    fchmod(out, st.st_mode & 07777);
    fsync(out);
    close(out);
    close(in);
    Check(rename(partial.c_str(), to.c_str()) == 0, "rename");
    SyncDir(backup);
  }
  for (std::size_t i : kolvex::kAppendOrder) {  // append each block in one write, flushed
    const kolvex::TargetFile& t = kolvex::kTargetFiles[i];
    std::string block;
    for (std::string_view line : t.lines) block += std::string(line) + "\r\n";
    int fd = open((game + "/" + kTargets[i]).c_str(), O_WRONLY | O_APPEND | O_NONBLOCK);
    Check(fd >= 0, "open target");
    Check(fstat(fd, &st) == 0, "fstat");
    Check(stat((game + "/" + kTargets[i]).c_str(), &st) == 0, "stat");  // still the file it read
    Check(write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()), "write");
    fsync(fd);
    close(fd);
  }
  close(lock);
}

void BM_Floor(benchmark::State& state, const Folder& folder) {
  for (auto _ : state) {
    folder.Reset();
    auto start = Clock::now();
    FloorInstall(folder.path().string());
    state.SetIterationTime(Seconds(start));
  }
}

// --- the shell way ---

// Runs a program and waits for it; `quiet`: its output goes to /dev/null.
int Spawn(std::vector<std::string> args, bool quiet) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char kShellWay[] = R"(set -e
cd "$1"
mkdir -p "Kolvex Mod Backup"
cp sprites/gui_global.spr sprites/weapon.spr techtree/tech1.tt techtree/fulltech.tt "Kolvex Mod Backup/"
line='Kolvex.odf 0           //Kolvex'
grep -qxF "$line" techtree/tech1.tt || printf '\r\n%s\r\n' "$line" >> techtree/tech1.tt
grep -qxF "$line" techtree/fulltech.tt || printf '\r\n%s\r\n' "$line" >> techtree/fulltech.tt
grep -qxF 'b_Kolvex   gbKolvex    0   0   64  64' sprites/gui_global.spr ||
  printf '#Kolvex\r\n@reference=64\r\n@material=interface\r\nb_Kolvex   gbKolvex    0   0   64  64\r\n' >> sprites/gui_global.spr
grep -qxF 'Lightning   weldbeam    0   0   128 32  @anim=tex1x4' sprites/weapon.spr ||
  printf '#Lightning Beam\r\nLightning   weldbeam    0   0   128 32  @anim=tex1x4\r\n' >> sprites/weapon.spr
sync
)";

// The run and the shell way side by side: each iteration times both, in
// turns, on the same folder put back as it was, so that neither gains from
// going first or from the state the other left.
void BM_RunAgainstShell(benchmark::State& state, const Folder& folder) {
  double shellSeconds = 0;
  for (auto _ : state) {
    folder.Reset();
    auto start = Clock::now();
    RunInstallOn(folder.path());
    state.SetIterationTime(Seconds(start));
    folder.Reset();
    start = Clock::now();
    if (Spawn({"/bin/sh", "-c", kShellWay, "sh", folder.path().string()}) != 0) throw std::runtime_error("shell way failed");
    shellSeconds += Seconds(start);
  }
  state.counters["shell_s"] = benchmark::Counter(shellSeconds, benchmark::Counter::kAvgIterations);
}

// Peak resident memory of one whole run, in a fresh process of its own,
// which reports its own high-water mark (its parent's pages not counted).
// `uninstall`: of the mod installed, with another mod's line after its block
// in every target, so that each is rewritten.
long PeakMemoryKiB(const Folder& folder, bool uninstall = false) {
  folder.Reset();
  if (uninstall) {
    RunInstallOn(folder.path());
    for (const char* t : kTargets) std::ofstream(folder.path() / t, std::ios::app | std::ios::binary) << "#Other mod\r\n";
  }
  std::string command = "'";
  command += stdfs::read_symlink("/proc/self/exe").string();
  command += uninstall ? "' --run-uninstall '" : "' --run-install '";
  command += folder.path().string();
  command += "'";
  FILE* child = popen(command.c_str(), "r");
  if (!child) return -1;
  long kib = -1;
  if (std::fscanf(child, "%ld", &kib) != 1) kib = -1;
  const bool ok = pclose(child) == 0;
  folder.Reset();
  return ok ? kib : -1;
}

long OwnPeakMemoryKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Keeps the mean time of each benchmark, by name.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The median of the repetitions: one slow turn (the kernel reclaiming
    // memory, say) does not decide the row.
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        seconds[run.run_name.function_name] = run.GetAdjustedRealTime() / 1e9;
        auto shell = run.counters.find("shell_s");
        if (shell != run.counters.end()) seconds[run.run_name.function_name + "/shell"] = shell->second;
      }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

std::string Ms(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", seconds * 1000);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && (std::string(argv[1]) == "--run-install" || std::string(argv[1]) == "--run-uninstall")) {
    (std::string(argv[1]) == "--run-install" ? RunInstallOn : RunUninstallOn)(argv[2]);
    std::printf("%ld\n", OwnPeakMemoryKiB());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  // Where each row runs, and the sizes per file there.
  struct Place {
    const char* name;
    stdfs::path root;
    std::vector<int> sizes;
  };
  static const Place places[] = {{"tmpfs", MemoryRoot(), {1, 64, 512}}, {"disk", DiskRoot(), {256}}};
  static std::vector<Folder> samples, big;
  samples.reserve(std::size(places));
  big.reserve(8);
  for (const Place& place : places) {
    samples.push_back(SampleFolder(place.root));
    const std::string at = place.name;
    for (auto* b : {benchmark::RegisterBenchmark((at + "/sample/run").c_str(), BM_InstallRun, samples.back(), false),
                    benchmark::RegisterBenchmark((at + "/sample/floor").c_str(), BM_Floor, samples.back()),
                    benchmark::RegisterBenchmark((at + "/sample/program").c_str(), BM_InstallRun, samples.back(), true),
                    benchmark::RegisterBenchmark((at + "/sample/second-press").c_str(), BM_SecondPress, samples.back(),
                                                 false),
                    benchmark::RegisterBenchmark((at + "/sample/second-press-program").c_str(), BM_SecondPress,
                                                 samples.back(), true)})
      b->UseManualTime()->MinTime(0.2)->Repetitions(7)->ReportAggregatesOnly(true);
    for (int mib : place.sizes) {
      big.push_back(BigFolder(place.root, mib));
      int iterations = mib >= 256 ? 1 : mib >= 64 ? 2 : 20;
      benchmark::RegisterBenchmark((at + "/" + std::to_string(mib) + "MiB").c_str(), BM_RunAgainstShell, big.back())
          ->UseManualTime()
          ->Iterations(iterations)
          ->Repetitions(7)
          ->ReportAggregatesOnly(true);
    }
  }
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  std::printf("\n| where | size per file | run | program | shell way | run / shell | run / floor | peak memory | uninstall's |\n");
  std::printf("| --- | --- | --- | --- | --- | --- | --- | --- | --- |\n");
  auto& s = collector.seconds;
  size_t next = 0;
  for (size_t p = 0; p < std::size(places); ++p) {
    const std::string at = places[p].name;
    std::printf("| %s | sample (~0.3 KiB) | %s | %s | - | - | %.2f | %ld KiB | %ld KiB |\n", at.c_str(),
                Ms(s[at + "/sample/run"]).c_str(), Ms(s[at + "/sample/program"]).c_str(),
                s[at + "/sample/run"] / s[at + "/sample/floor"], PeakMemoryKiB(samples[p]),
                PeakMemoryKiB(samples[p], true));
    for (int mib : places[p].sizes) {
      std::string name = at + "/" + std::to_string(mib) + "MiB";
      double run = s[name], shell = s[name + "/shell"];
      std::printf("| %s | %d MiB | %s | - | %s | %.2f | - | %ld KiB | %ld KiB |\n", at.c_str(), mib, Ms(run).c_str(),
                  Ms(shell).c_str(), run / shell, PeakMemoryKiB(big[next]), PeakMemoryKiB(big[next], true));
      ++next;
    }
    std::printf("\n");
  }
  std::printf("| where | second press on the installed sample: run | program |\n| --- | --- | --- |\n");
  for (const Place& place : places) {
    const std::string at = place.name;
    std::printf("| %s | %s | %s |\n", at.c_str(), Ms(s[at + "/sample/second-press"]).c_str(),
                Ms(s[at + "/sample/second-press-program"]).c_str());
  }
  std::printf("\n");
  for (const Place& place : places) {
    std::printf("floor on the sample folder (%s): %s; files in %s\n", place.name, Ms(s[std::string(place.name) + "/sample/floor"]).c_str(),
                place.root.string().c_str());
  }
  for (const Place& place : places) stdfs::remove_all(place.root);
  benchmark::Shutdown();
  return 0;
}
