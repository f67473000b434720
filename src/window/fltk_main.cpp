// Start of the Linux program: opens Form1 and runs the event loop. It reads
// no command line; closing the window ends the program.
#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>

#include "fs/file_system.h"
#include "window/fltk_form.h"

int main() {
  kolvex::ProgramFolder();  // learnt at start, before anything could change the current folder
  kolvex::FltkForm1 form(kolvex::DesktopDpi(), kolvex::ProgramFolder, kolvex::CreateNativeFileSystem);
  form.window()->show();
  Fl::run();
  return form.exitCode();
}
