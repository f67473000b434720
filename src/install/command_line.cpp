#include "install/command_line.h"

#include <algorithm>
#include <chrono>

#include "install/uninstall_run.h"

namespace kolvex {
namespace {

constexpr const char kUsage[] =
    "Usage: kolvex-installer --install [GAME_FOLDER]\n"
    "       kolvex-installer --uninstall [GAME_FOLDER]\n"
    "       kolvex-installer --help | -h | --version\n"
    "\n"
    "  --install    back up the four game files and add the Kolvex mod's lines to them\n"
    "  --uninstall  take the mod's lines out again, keeping every other change\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "\n"
    "GAME_FOLDER is the folder of armada2.exe; it defaults to the program's own.\n"
    "Options may stand before or after it; after --, a GAME_FOLDER may begin with -.\n"
    "With no argument, or one that is no option (a file), the installer's window opens.\n"
    "Exit status: 0 done, 1 failed, 2 usage error, 3 armada2.exe not found, 130 stopped by Ctrl+C.\n";

std::string Printable(std::string_view text);

// The output log as lines on a stream, each as it happens; a wait for
// another installer or for another program's hold on a file, and its end,
// on the error stream (a script's log shows
// why a run takes long, and its output stays the run's own lines).
class StreamLog final : public OutputLog {
 public:
  StreamLog(const TextOutput& out, const TextOutput& err, const TextOutput& progress)
      : out_(out), err_(err), progress_(progress) {}
  ~StreamLog() override { ClearProgress(); }
  void Replace(std::string_view message) override { Line(message); }
  void Append(std::string_view message) override { Line(message); }
  // On a terminal, a read or copy of one file that goes on for more than
  // two seconds shows how far it is, on one line rewritten in place, gone
  // again before the next line.
  void Working(std::string_view path, std::uint64_t done, std::uint64_t size) override {
    if (!progress_ || size == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (path != working_) {
      working_ = std::string(path);
      since_ = now;
    }
    if (now - since_ < std::chrono::seconds(2)) return;
    const unsigned percent = static_cast<unsigned>(std::min(done, size) * 100 / size);
    if (!shown_.empty() && percent == shownPercent_) return;
    shownPercent_ = percent;
    std::string line = "\rkolvex-installer: " + Printable(FileNameOf(path));
    line += ' ';
    line += std::to_string(percent);
    line += '%';
    if (line.size() < shown_.size()) line.append(shown_.size() - line.size(), ' ');
    progress_(line);
    shown_ = std::move(line);
  }
  void Waiting() override {
    ClearProgress();
    if (waiting_) return;
    waiting_ = true;
    static_assert(kLockWait == std::chrono::seconds(30), "the line below says how long a run waits");
    err_("kolvex-installer: another Kolvex Mod Installer is at work on this game folder; waiting for it to finish (up "
         "to 30 seconds)\n");
  }
  void WaitOver() override { err_("kolvex-installer: the other installer has finished; going on\n"); }
  void Held(std::string_view path) override {
    ClearProgress();
    if (held_ == path) return;
    held_ = std::string(path);
    static_assert(kHoldWait == std::chrono::seconds(10), "the line below says how long a run waits");
    err_("kolvex-installer: another program holds " + Printable(path) +
         " (an antivirus, an indexer, a sync client, or the game); waiting for it to let go (up to 10 seconds)\n");
  }
  void HeldOver() override {
    if (held_.empty()) return;
    err_("kolvex-installer: " + Printable(held_) + " is free again; going on\n");
    held_.clear();
  }

 private:
  void Line(std::string_view message) {
    ClearProgress();
    if (message.empty()) return;  // the run's first step empties the box
    out_(std::string(message) + "\n");
  }
  void ClearProgress() {
    if (shown_.empty()) return;
    progress_(std::string(shown_).replace(1, std::string::npos, shown_.size() - 1, ' ') + "\r");
    shown_.clear();
  }
  const TextOutput& out_;
  const TextOutput& err_;
  const TextOutput& progress_;
  std::string working_;  // the file the work is on
  std::chrono::steady_clock::time_point since_;
  std::string shown_;  // the progress line on the terminal, after its CR
  unsigned shownPercent_ = 0;
  bool waiting_ = false;
  std::string held_;  // the file another program holds, while the run waits
};

// `text` as a terminal shows it and no more: every control byte (and a
// UTF-8 C1 control) as an escape, as GNU tools print a name (`ls -b`), so
// that a folder's name never recolours or retitles the terminal, nor
// splits an error's one line. Backslashes stay as they are (Windows paths).
std::string Printable(std::string_view text) {
  std::string shown;
  auto octal = [&shown](unsigned char b) {
    const char digits[] = {'\\', static_cast<char>('0' + (b >> 6)), static_cast<char>('0' + ((b >> 3) & 7)),
                           static_cast<char>('0' + (b & 7))};
    shown.append(digits, sizeof digits);
  };
  for (size_t k = 0; k < text.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(text[k]);
    const unsigned char next = k + 1 < text.size() ? static_cast<unsigned char>(text[k + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080 to U+009F
      octal(c);
      octal(next);
      ++k;
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      octal(c);
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

}  // namespace

TextOutput PrintTo(std::FILE* stream) {
  return [stream](std::string_view text) {
    // A failed write (the reader went away) is let go; the next one tries again.
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0)
      std::clearerr(stream);
  };
}

#ifdef _WIN32
constexpr bool kSlashOptions = true;  // "/?" as Windows programs take it
#else
constexpr bool kSlashOptions = false;  // a path: a file dropped on the program
#endif

static bool IsOption(const std::string& arg) {
  return !arg.empty() && (arg[0] == '-' || (kSlashOptions && arg[0] == '/'));
}

bool IsCommand(const std::vector<std::string>& args) {
  for (const std::string& arg : args)
    if (IsOption(arg)) return true;  // `--` too
  return false;
}

int RunCommand(const std::vector<std::string>& args, const std::function<std::string()>& programFolder,
               const FileSystemFactory& createFileSystem, const TextOutput& out, const TextOutput& err,
               const TextOutput& progress) {
  std::string option;  // the action
  std::vector<std::string> folders;
  bool help = false, version = false, optionsEnded = false;
  for (const std::string& arg : args) {
    if (optionsEnded || !IsOption(arg)) {
      folders.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h" || (kSlashOptions && arg == "/?")) {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "--install" || arg == "--uninstall") {
      if (!option.empty()) {
        err("kolvex-installer: one action at a time: --install or --uninstall (see --help)\n");
        return kCommandUsage;
      }
      option = arg;
    } else {
      err("kolvex-installer: unknown option " + Printable(arg) + " (see --help)\n" + kUsage);
      return kCommandUsage;
    }
  }
  if (help) {
    out(kUsage);
    return kCommandDone;
  }
  if (version) {
    out("Kolvex Mod Installer " KOLVEX_VERSION "\n");
    return kCommandDone;
  }
  if (option.empty()) {
    err("kolvex-installer: no action: --install or --uninstall (see --help)\n");
    return kCommandUsage;
  }
  if (folders.size() > 1) {
    err("kolvex-installer: " + option + " takes at most one GAME_FOLDER (see --help)\n");
    return kCommandUsage;
  }
  // An empty argument is a script's empty variable, never "here".
  if (folders.size() == 1 && folders[0].empty()) {
    err("kolvex-installer: " + option + " takes a GAME_FOLDER that is not empty (see --help)\n");
    return kCommandUsage;
  }
  std::string folder;
  try {
    if (folders.size() == 1) {
      std::string given = folders[0];
      // cmd.exe hands "C:\Games\Armada 2\" over as C:\Games\Armada 2" (the
      // backslash escapes the closing quote): that is the folder meant.
      if (kSlashOptions && !given.empty() && given.back() == '"') given.pop_back();
      folder = AbsolutePath(given);
      // Only the platform's separators: on Linux a backslash is a letter.
      while (folder.size() > 1 && (folder.back() == '/' || (kSlashOptions && folder.back() == '\\'))) folder.pop_back();
      if (!createFileSystem()->FolderExists({folder, {}})) {
        err("kolvex-installer: no such folder: " + Printable(folders[0]) + "\n");
        return kCommandUsage;
      }
    } else {
      folder = programFolder();
    }
    StreamLog log(out, err, progress);
    const RunOutcome outcome =
        option == "--install" ? InstallRun(log, folder, createFileSystem) : UninstallRun(log, folder, createFileSystem);
    return outcome == RunOutcome::kNoGame ? kCommandNoGame : kCommandDone;
  } catch (const FileSystemError& error) {
    err("Error " + std::to_string(error.number()) + ": " + Printable(error.description()) + "\n");
    // The command line never elevates itself (no prompt, no new process):
    // it says how, where the player can be.
    if (error.refusedAccess() && !error.changedGameFiles() && CanElevate())
      err("kolvex-installer: Windows lets only an administrator change this game folder: run the command again "
          "from a command prompt started as administrator (right-click it, Run as administrator)\n");
  } catch (const std::exception& error) {
    err("Error: " + Printable(error.what()) + "\n");
  }
  return kCommandFailed;
}

}  // namespace kolvex
