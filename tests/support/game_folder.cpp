/*
 * Lays out game folders on disk for tests, runs the install or uninstall on them, and checks the
 * bytes left behind. A test typically lays the sample game, takes a Snapshot before the run, and
 * passes that same Snapshot to the Expect functions afterwards. Expected contents are computed
 * from the snapshot through Installed(), so a snapshot taken after a run would make the checks
 * meaningless. Files are compared as raw bytes, because line ends are part of what is tested.
 */
#include "support/game_folder.h"

#include "install/uninstall_run.h"
#include "support/faulty_primitives.h"
#include "support/string_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

namespace kolvex::testing {

// An unreadable file records a test failure but does not stop the test: the caller goes on with an
// empty string.
std::string ReadBytes(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << file;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string WithBareCr(const std::string& bytes) {
  std::string out;
  for (size_t k = 0; k < bytes.size(); ++k) {
    if (bytes[k] != '\n') {
      // The CR of a CR LF is copied here, so its LF can be dropped below; only an LF without a CR
      // before it becomes a CR. "a\r\nb\nc" gives "a\rb\rc".
      out += bytes[k];
    } else if (k == 0 || bytes[k - 1] != '\r') {
      out += '\r';
    }
  }
  return out;
}

void WriteBytes(const stdfs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  // ASSERT leaves only this function; the calling test runs on unless it checks for a fatal
  // failure itself.
  ASSERT_TRUE(out.good()) << "cannot write " << file;
}

std::string Utf8(const stdfs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

TempDir::TempDir(const stdfs::path& base) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (;;) {
    path_ = base / ("kolvex-test-" + std::to_string(random()));
    // False means that the folder exists already, perhaps from a test running in parallel, so
    // another name is drawn. Other errors, such as a missing base, throw and end the loop.
    if (stdfs::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ignored;
  stdfs::remove_all(path_, ignored);
}

void LaySampleGame(const stdfs::path& where) {
  const stdfs::path sample = stdfs::u8path(KOLVEX_SAMPLE_GAME);
  stdfs::create_directories(where);
  for (const auto& entry : stdfs::recursive_directory_iterator(sample)) {
    stdfs::path to = where / entry.path().lexically_relative(sample);
    if (entry.is_directory()) {
      // The iterator gives a folder before its contents, so the parent is there already. copy_file
      // throws if the file exists, so `where` must not hold the sample's files yet.
      stdfs::create_directory(to);
    } else {
      stdfs::copy_file(entry.path(), to);
    }
  }
}

Snapshot TakeSnapshot(const stdfs::path& root) {
  Snapshot out;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // Generic form gives '/' on Windows too, so that the keys match ModdedFile::path.
    std::u8string relative = entry.path().lexically_relative(root).generic_u8string();
    out[std::string(relative.begin(), relative.end())] = ReadBytes(entry.path());
  }
  return out;
}

std::string Installed(const ModdedFile& target, const std::string& original) {
  // For a sprite target, "a" gets CR LF and then the block; "a\n" and an empty file get the block
  // alone. A file ending in a bare CR counts as unended.
  bool unended = !original.empty() && original.back() != '\n';
  return original + (target.sprite && unended ? "\r\n" : "") + target.block;
}

namespace {

template <typename Run>
RunResult RunCatching(Run run, const stdfs::path& game, const FileSystemFactory& factory) {
  StringLog log;
  RunResult result;
  try {
    run(log, Utf8(game), factory);
  } catch (const FileSystemError& error) {
    result.error = error.number();
    result.description = error.description();
    // Both must hold: a refusal after a game file had changed does not count.
    result.refusedBeforeAnyChange = error.refusedAccess() && !error.changedGameFiles();
  } catch (const SimulatedCrash&) {
    result.crashed = true;
  }
  // Read after the catch, so a failed or crashed run still returns the lines it logged until then.
  result.log = log.text();
  return result;
}

}  // namespace

RunResult RunInstall(const stdfs::path& game, const FileSystemFactory& factory) {
  return RunCatching(InstallRun, game, factory);
}

RunResult RunUninstall(const stdfs::path& game, const FileSystemFactory& factory) {
  return RunCatching(UninstallRun, game, factory);
}

namespace {

std::string FileName(const char* path) { return stdfs::path(path).filename().string(); }

// Equal bytes; on a difference, where it starts (no diff of big files,
// which would take more memory than there is).
::testing::AssertionResult SameBytes(const std::string& now, const std::string& want) {
  if (now == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < now.size() && at < want.size() && now[at] == want[at]) ++at;
  // If one string is the start of the other, `at` is the shorter length, and substr there gives an
  // empty string instead of throwing: "abc" against "abcd" differ from byte 3.
  return ::testing::AssertionFailure() << "holds " << now.size() << " bytes, not " << want.size()
                                       << "; they differ from byte " << at << ": \"" << now.substr(at, 80)
                                       << "\" instead of \"" << want.substr(at, 80) << "\"";
}

}  // namespace

void ExpectSafe(const stdfs::path& game, const Snapshot& before, bool crashed) {
  for (const ModdedFile& target : kTargets) {
    const std::string& original = before.at(target.path);
    std::string now = ReadBytes(game / target.path);
    EXPECT_TRUE(now == original || now == Installed(target, original)) << target.path << " is torn: " << now;
  }
  stdfs::path backup = game / kBackupFolderName;
  // A run may stop before it makes the backup folder.
  if (!stdfs::exists(backup)) return;
  for (const auto& entry : stdfs::directory_iterator(backup)) {
    std::string name = Utf8(entry.path().filename());
    if (IsPartialCopyName(name)) {
      EXPECT_TRUE(crashed) << "a failed copy left its temporary file behind";
      continue;  // a killed copy; the next run removes it
    }
    // Backups lie flat in one folder, so they are matched by file name alone; this relies on the
    // names in kTargets being distinct.
    const ModdedFile* match = nullptr;
    for (const ModdedFile& target : kTargets)
      if (FileName(target.path) == name) match = &target;
    ASSERT_NE(match, nullptr) << "unexpected file in the backup folder: " << name;
    EXPECT_TRUE(SameBytes(ReadBytes(entry.path()), before.at(match->path))) << "backup of " << name << " is not the original";
  }
}

void ExpectInstalled(const stdfs::path& game, const Snapshot& before) {
  for (const ModdedFile& target : kTargets) {
    EXPECT_TRUE(SameBytes(ReadBytes(game / target.path), Installed(target, before.at(target.path)))) << target.path;
  }
  Snapshot backup = TakeSnapshot(game / kBackupFolderName);
  // The count together with the lookups below proves that nothing else is in the folder.
  EXPECT_EQ(backup.size(), std::size(kTargets));
  for (const ModdedFile& target : kTargets) {
    auto copy = backup.find(FileName(target.path));
    ASSERT_NE(copy, backup.end()) << "no backup of " << target.path;
    EXPECT_TRUE(SameBytes(copy->second, before.at(target.path))) << "backup of " << target.path;
  }
}

bool HoldsPartialCopy(const stdfs::path& folder) {
  std::error_code ec;
  // With `ec`, a folder that is missing gives an empty range, hence false.
  for (const auto& entry : stdfs::directory_iterator(folder, ec))
    if (IsPartialCopyName(Utf8(entry.path().filename()))) return true;
  return false;
}

void ExpectTargetsUnchanged(const stdfs::path& game, const Snapshot& before) {
  for (const ModdedFile& target : kTargets) {
    // Only targets in the snapshot that are still regular files are compared, so this also suits
    // games laid out incompletely.
    if (!before.count(target.path)) continue;
    std::error_code ec;
    if (!stdfs::is_regular_file(game / target.path, ec)) continue;
    EXPECT_TRUE(SameBytes(ReadBytes(game / target.path), before.at(target.path))) << target.path << " was edited";
  }
}

}  // namespace kolvex::testing
