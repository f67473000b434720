// Start of the Linux program: with a command (--install, --uninstall,
// --help, --version) it runs it and needs no display; with anything else it
// opens Form1 and runs the event loop; closing the window ends the program.
#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/x.H>

#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "fs/file_system.h"
#include "install/command_line.h"
#include "window/fltk_form.h"

int main(int argc, char** argv) {
  // Before any file is opened: closed standard descriptors, SIGPIPE (a
  // reader that goes away early, `| head -1`) and SIGXFSZ (a file size limit).
  kolvex::StartProcess();
  kolvex::ProgramFolder();  // learnt at start, before anything could change the current folder
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (kolvex::IsCommand(args)) {
    // The progress of a long copy, where standard error is a terminal.
    const kolvex::TextOutput errors = kolvex::PrintTo(stderr);
    return kolvex::RunCommand(args, kolvex::ProgramFolder, kolvex::CreateNativeFileSystem, kolvex::PrintTo(stdout),
                              errors, isatty(STDERR_FILENO) ? errors : kolvex::TextOutput{});
  }
  // FLTK would end the program with a bare "Can't open display".
  if (Display* display = XOpenDisplay(nullptr)) {
    XCloseDisplay(display);
  } else {
    std::fputs(kolvex::kNoDisplayMessage, stderr);
    return 1;
  }
  kolvex::FltkForm1 form(kolvex::DesktopDpi(), kolvex::ProgramFolder, kolvex::CreateNativeFileSystem);
  form.window()->show();
  Fl::run();
  return form.exitCode();
}
