// The Linux installer window, in process, on the X display of the test run.
#include <gtest/gtest.h>  // before the X headers, which define None

#include "support/faulty_primitives.h"  // before them too: X defines Status

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/x.H>
#include <X11/keysym.h>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Editor.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fs/file_system.h"
#include "support/form_pixels.h"
#include "support/game_folder.h"
#include "support/wm_close.h"
#include "window/fltk_form.h"

namespace kolvex::testing {
namespace {

FltkForm1 FormOn(const stdfs::path& game, int dpi = 96) {
  return FltkForm1(dpi, [game] { return Utf8(game); }, CreateNativeFileSystem);
}

// A widget's rectangle relative to the client area of its window.
PixelRect ClientRect(const Fl_Widget* widget) { return {widget->x(), widget->y(), widget->w(), widget->h()}; }

class FormAtDpi : public ::testing::TestWithParam<FormPixels> {};

TEST_P(FormAtDpi, PlacesEveryControlWhereThePixelTableSays) {
  const FormPixels& want = GetParam();
  TempDir temp;
  FltkForm1 form = FormOn(temp.path(), want.dpi);
  EXPECT_EQ(form.window()->w(), want.clientW);
  EXPECT_EQ(form.window()->h(), want.clientH);
  EXPECT_STREQ(form.window()->label(), "Form1");
  for (int i = 0; i < kControlCount; ++i) {
    SCOPED_TRACE(std::string(kControls[i].name));
    PixelRect got = ClientRect(form.control(static_cast<ControlIndex>(i)));
    EXPECT_EQ(got.x, want.controls[i].x);
    EXPECT_EQ(got.y, want.controls[i].y);
    EXPECT_EQ(got.w, want.controls[i].w);
    EXPECT_EQ(got.h, want.controls[i].h);
  }
  const char* texts[] = {"Kolvex Mod Installer", nullptr, "Begin Install", "Output:", nullptr, "Mod Installer by Dembrel41"};
  for (int i = 0; i < kControlCount; ++i) {
    if (texts[i]) {
      EXPECT_STREQ(form.control(static_cast<ControlIndex>(i))->label(), texts[i]);
    }
  }
}

// The label wraps at word boundaries: it shows the whole notice when every
// word fits its width and the wrapped lines fit its height.
TEST_P(FormAtDpi, ShowsTheWholeNoticeWithinItsLabel) {
  TempDir temp;
  FltkForm1 form = FormOn(temp.path(), GetParam().dpi);
  Fl_Widget* label = form.control(kLabel2);
  ASSERT_EQ(std::string(label->label()).size(), 297u);
  fl_font(label->labelfont(), label->labelsize());
  std::string_view notice = label->label();
  double widest = 0;
  for (size_t at = 0; at < notice.size();) {
    size_t end = notice.find(' ', at);
    if (end == std::string_view::npos) end = notice.size();
    std::string word(notice.substr(at, end - at));
    widest = std::max(widest, fl_width(word.c_str()));
    at = end + 1;
  }
  EXPECT_LE(widest, label->w()) << "a word is wider than the label";
  int w = label->w(), h = 0;
  fl_measure(label->label(), w, h, 0);
  EXPECT_LE(h, label->h());
  EXPECT_GT(h, 4 * label->labelsize()) << "the notice should wrap onto several lines";
}

INSTANTIATE_TEST_SUITE_P(Dpi, FormAtDpi, ::testing::ValuesIn(kFormPixels),
                         [](const ::testing::TestParamInfo<FormPixels>& info) { return std::to_string(info.param.dpi); });

TEST(FltkForm, StartsWithAnEmptyOutputBox) {
  TempDir temp;
  FltkForm1 form = FormOn(temp.path());
  EXPECT_EQ(form.out()->buffer()->length(), 0);
  EXPECT_EQ(form.LogText(), "");
}

class PressOn : public ::testing::TestWithParam<PressCase> {};

TEST_P(PressOn, ShowsTheRunsLogWhateverTheBoxHeld) {
  TempDir temp;
  if (GetParam().sampleGame) LaySampleGame(temp.path());
  FltkForm1 form = FormOn(temp.path());
  form.window()->show();
  form.out()->buffer()->text("typed by the player\nand a second line");

  form.control(kCommand1)->do_callback();

  EXPECT_EQ(form.LogText(), GetParam().log);
  char* shown = form.out()->buffer()->text();
  EXPECT_EQ(std::string(shown).find('\r'), std::string::npos) << "out shows stray CR glyphs";
  std::free(shown);
  EXPECT_EQ(form.exitCode(), 0);
  EXPECT_TRUE(form.window()->shown()) << "the window stays open for another press";
  EXPECT_TRUE(form.control(kCommand1)->active());
}

INSTANTIATE_TEST_SUITE_P(Folders, PressOn, ::testing::ValuesIn(kPressCases), PressCaseName);

// A log longer than the box: its last line, the one players look for, is
// in view.
TEST(FltkForm, KeepsTheNewestLineInView) {
  TempDir temp;
  LaySampleGame(temp.path());
  ASSERT_EQ(RunInstall(temp.path()).error, 0);
  FltkForm1 form = FormOn(temp.path());
  form.window()->show();
  Fl_Text_Editor* out = form.out();
  out->resize(out->x(), out->y(), out->w(), out->h() / 2);  // a lower box, so that the log surely overflows it

  form.control(kCommand1)->do_callback();
  Fl::check();

  EXPECT_EQ(form.LogText(), kAlreadyLog);
  int x = 0, y = 0;
  EXPECT_EQ(out->position_to_xy(0, &x, &y), 0) << "the log should be longer than the box";
  EXPECT_NE(out->position_to_xy(out->buffer()->length(), &x, &y), 0) << "the last line is out of view";
  // ... on the box's last row that shows whole: no empty row below it.
  fl_font(out->textfont(), out->textsize());
  const int row = fl_height(), bottom = out->y() + out->h() - Fl::box_dh(out->box()) / 2;
  EXPECT_LE(y + row, bottom) << "the last line shows only in part";
  EXPECT_GT(y + 2 * row, bottom) << "an empty row stands below the last line";
}

// Presses the question box's button of that label once the box is up.
void Answer(void* label) {
  for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w)) {
    if (!w->label() || std::string(w->label()) != kFailureTitle) continue;
    for (int i = 0; i < w->children(); ++i) {
      Fl_Widget* child = w->child(i);
      if (child->label() && std::string(child->label()) == static_cast<const char*>(label)) {
        child->do_callback();
        return;
      }
    }
  }
  Fl::repeat_timeout(0.05, Answer, label);
}

// The context menu's item asks first: Yes takes the mod out, No changes
// nothing and runs nothing.
struct Question {
  const char* answer;
  bool removes;
};
class FltkUninstallQuestion : public ::testing::TestWithParam<Question> {};

TEST_P(FltkUninstallQuestion, RunsTheUninstallOnlyOnYes) {
  TempDir temp;
  LaySampleGame(temp.path());
  Snapshot originals = TakeSnapshot(temp.path());
  ASSERT_EQ(RunInstall(temp.path()).error, 0);
  Snapshot installed = TakeSnapshot(temp.path());
  FltkForm1 form = FormOn(temp.path());
  form.window()->show();

  Fl::add_timeout(0.05, Answer, const_cast<char*>(GetParam().answer));
  form.AskUninstall();
  Fl::remove_timeout(Answer);

  if (GetParam().removes) {
    EXPECT_EQ(form.LogText(),
              "Armada2.exe is present in program folder\r\nRemoved from tech1.tt\r\nRemoved from fulltech.tt\r\n"
              "Removed from gui_global.spr\r\nRemoved from weapon.spr\r\nCompleted uninstall");
    for (const ModdedFile& target : kTargets)
      EXPECT_EQ(ReadBytes(temp.path() / target.path), originals.at(target.path));
  } else {
    EXPECT_EQ(form.LogText(), "");
    EXPECT_EQ(TakeSnapshot(temp.path()), installed);
  }
  EXPECT_EQ(form.exitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, FltkUninstallQuestion,
                         ::testing::Values(Question{"Yes", true}, Question{"No", false}),
                         [](const ::testing::TestParamInfo<Question>& info) { return std::string(info.param.answer); });

// Shows the form, presses Begin Install, and lets the window answer what
// queued meanwhile.
void ShowAndPress(FltkForm1& form) {
  form.window()->show();
  for (int i = 0; i < 100 && !form.window()->visible(); ++i) Fl::wait(0.05);
  ASSERT_TRUE(form.window()->visible());
  form.control(kCommand1)->do_callback();
  for (int i = 0; i < 10; ++i) Fl::wait(0.05);
}

// A click on Begin Install made while a run holds the window is dropped: it
// starts no second run when the window answers again.
TEST(FltkForm, AClickMadeDuringARunStartsNoSecondRun) {
  TempDir temp;
  LaySampleGame(temp.path());
  int runs = 0;
  FltkForm1* shown = nullptr;
  FltkForm1 form(96, [&temp] { return Utf8(temp.path()); }, [&] {
    // The player clicks the button again while the first run is at work.
    if (++runs > 1) return CreateNativeFileSystem();
    Fl_Widget* button = shown->control(kCommand1);
    for (int type : {ButtonPress, ButtonRelease}) {
      XEvent event{};
      event.xbutton.type = type;
      event.xbutton.display = fl_display;
      event.xbutton.window = fl_xid(shown->window());
      event.xbutton.x = button->x() + button->w() / 2;
      event.xbutton.y = button->y() + button->h() / 2;
      event.xbutton.button = Button1;
      event.xbutton.same_screen = True;
      XSendEvent(fl_display, event.xbutton.window, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask,
                 &event);
    }
    XSync(fl_display, False);
    return CreateNativeFileSystem();
  });
  shown = &form;
  ShowAndPress(form);

  EXPECT_EQ(runs, 1) << "a click queued during the run started another";
  EXPECT_EQ(form.LogText(), kFreshLog);
}

// During a long run (a slow disk: each read takes a while) the window
// answers a window manager as an idle one does: unmapped and mapped again
// it draws itself anew, a _NET_WM_PING (which WM_PROTOCOLS offers) comes
// back, and past a second its title says how far the run is; at the end
// the title is the window's own again. Another X client (the test's own
// connection) does what the window manager would.
TEST(FltkForm, DuringALongRunTheWindowIsRedrawnAnswersPingsAndShowsHowFarItIs) {
  TempDir temp;
  LaySampleGame(temp.path());
  std::string big;
  for (int k = 0; big.size() < (size_t{12} << 20); ++k) big += "// line " + std::to_string(k) + " of a big sprite file\r\n";
  WriteBytes(temp.path() / "sprites/weapon.spr", ReadBytes(temp.path() / "sprites/weapon.spr") + big);
  auto primitives = std::make_shared<FaultyPrimitives>();
  primitives->readDelay = std::chrono::milliseconds(50);
  FltkForm1 form(96, [&temp] { return Utf8(temp.path()); }, Over(primitives));
  Display* wm = XOpenDisplay(nullptr);  // the window manager's connection
  ASSERT_NE(wm, nullptr);
  const ::Window root = DefaultRootWindow(wm);
  XSelectInput(wm, root, SubstructureNotifyMask);
  ::Window xid = 0;
  bool pinged = false, ponged = false, redrawn = false;
  std::string titleDuring;
  int reads = 0;
  const auto started = std::chrono::steady_clock::now();
  primitives->onCall = [&](size_t index) {
    if (primitives->calls()[index] != "Read") return;
    ++reads;
    if (!xid) return;
    const auto now = std::chrono::steady_clock::now();
    if (!pinged && now - started > std::chrono::milliseconds(300)) {
      Atom protocols = XInternAtom(wm, "WM_PROTOCOLS", False), ping = XInternAtom(wm, "_NET_WM_PING", False);
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = xid;
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(ping);
      event.xclient.data.l[1] = CurrentTime;
      event.xclient.data.l[2] = static_cast<long>(xid);
      XSendEvent(wm, xid, False, NoEventMask, &event);
      XUnmapWindow(wm, xid);
      XSync(wm, False);
      XMapWindow(wm, xid);
      XSync(wm, False);
      pinged = true;
      return;
    }
    if (pinged && !ponged) {
      XEvent event;
      while (XCheckTypedWindowEvent(wm, root, ClientMessage, &event))
        if (event.xclient.window == root && static_cast<::Window>(event.xclient.data.l[2]) == xid) ponged = true;
    }
    if (pinged && !redrawn && now - started > std::chrono::milliseconds(1500)) {
      // Drawn again since it was mapped: its pixels are not all one colour.
      XWindowAttributes attributes;
      XGetWindowAttributes(wm, xid, &attributes);
      if (XImage* image = XGetImage(wm, xid, 0, 0, static_cast<unsigned>(attributes.width),
                                    static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap)) {
        const unsigned long first = XGetPixel(image, 0, 0);
        for (int y = 0; y < attributes.height && !redrawn; y += 3)
          for (int x = 0; x < attributes.width && !redrawn; x += 3) redrawn = XGetPixel(image, x, y) != first;
        XDestroyImage(image);
      }
      char* name = nullptr;
      if (XFetchName(wm, xid, &name) && name) {
        titleDuring = name;
        XFree(name);
      }
    }
  };
  form.window()->show();
  Fl::flush();
  XSync(fl_display, False);
  xid = fl_xid(form.window());
  form.control(kCommand1)->do_callback();
  const auto took = std::chrono::steady_clock::now() - started;
  for (int i = 0; i < 10; ++i) Fl::wait(0.02);

  ASSERT_GT(took, std::chrono::milliseconds(2500)) << "the run was too short to tell anything (" << reads << " reads)";
  EXPECT_TRUE(ponged) << "the ping went unanswered during the run";
  EXPECT_TRUE(redrawn) << "mapped again during the run, the window stayed one colour";
  EXPECT_EQ(titleDuring.rfind("Form1 - ", 0), 0u) << titleDuring;
  EXPECT_NE(titleDuring.find('%'), std::string::npos) << titleDuring;
  EXPECT_EQ(form.LogText(), kFreshLog);
  EXPECT_STREQ(form.window()->label(), "Form1");
  // WM_PROTOCOLS offers the ping beside the close.
  Atom* offered = nullptr;
  int count = 0;
  bool offersPing = false;
  if (XGetWMProtocols(wm, xid, &offered, &count)) {
    for (int i = 0; i < count; ++i) offersPing = offersPing || offered[i] == XInternAtom(wm, "_NET_WM_PING", False);
    XFree(offered);
  }
  EXPECT_TRUE(offersPing);
  XCloseDisplay(wm);
}

// A run of the sample folder is over long before a second: its title never
// changes (no progress that would flicker), at any call of the run.
TEST(FltkForm, ARunOfTheSampleFolderLeavesTheTitleAsItIs) {
  TempDir temp;
  LaySampleGame(temp.path());
  auto primitives = std::make_shared<FaultyPrimitives>();
  FltkForm1 form(96, [&temp] { return Utf8(temp.path()); }, Over(primitives));
  std::vector<std::string> titles;
  primitives->onCall = [&](size_t) { titles.emplace_back(form.window()->label()); };
  ShowAndPress(form);
  EXPECT_EQ(form.LogText(), kFreshLog);
  ASSERT_FALSE(titles.empty());
  for (const std::string& title : titles) EXPECT_EQ(title, "Form1");
}

// A close that the window manager asks for while a run holds the window is
// dropped like every other input then: the window stays, with the run's
// log, and a close asked for afterwards ends it as always.
TEST(FltkForm, ACloseAskedForDuringARunIsDropped) {
  TempDir temp;
  LaySampleGame(temp.path());
  FltkForm1* shown = nullptr;
  FltkForm1 form(96, [&temp] { return Utf8(temp.path()); }, [&] {
    AskToClose(fl_display, fl_xid(shown->window()));
    return CreateNativeFileSystem();
  });
  shown = &form;
  ShowAndPress(form);

  EXPECT_TRUE(form.window()->visible()) << "a close asked for during the run closed the window after it";
  EXPECT_EQ(form.LogText(), kFreshLog);
  AskToClose(fl_display, fl_xid(form.window()));
  for (int i = 0; i < 100 && form.window()->visible(); ++i) Fl::wait(0.05);
  EXPECT_FALSE(form.window()->visible()) << "a close asked for once the run ended did not close the window";
}

// Keys typed into out, and a close the window manager asks for, while a
// run waits for another installer change nothing: the window answers, but
// takes no input.
TEST(FltkForm, KeysAndACloseWhileTheRunWaitsChangeNothing) {
  TempDir temp;
  LaySampleGame(temp.path());
  auto other = CreateNativeFileSystem();
  std::unique_ptr<FileSystemObject::RunLock> held = other->LockGame({Utf8(temp.path()), "\\armada2.exe"});
  FltkForm1 form(96, [&temp] { return Utf8(temp.path()); }, CreateNativeFileSystem);
  form.window()->show();
  for (int i = 0; i < 100 && !form.window()->visible(); ++i) Fl::wait(0.05);
  form.out()->take_focus();
  struct Probe {
    FltkForm1* form;
    std::unique_ptr<FileSystemObject::RunLock>* held;
    std::string seen;
    int step = 0;
    bool shownWhileWaiting = false;
  } probe{&form, &held, {}, 0};
  Fl::add_timeout(
      0.6,
      [](void* data) {
        auto* p = static_cast<Probe*>(data);
        ++p->step;
        const Window window = fl_xid(p->form->window());
        for (KeySym key : {XK_x, XK_BackSpace, XK_BackSpace, XK_Return}) {
          for (int type : {KeyPress, KeyRelease}) {
            XEvent event{};
            event.xkey.type = type;
            event.xkey.display = fl_display;
            event.xkey.window = window;
            event.xkey.keycode = XKeysymToKeycode(fl_display, key);
            event.xkey.same_screen = True;
            XSendEvent(fl_display, window, False, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
          }
        }
        AskToClose(fl_display, window);
        Fl::repeat_timeout(0.4, [](void* data) {
          auto* p = static_cast<Probe*>(data);
          ++p->step;
          p->seen = p->form->LogText();
          p->shownWhileWaiting = p->form->window()->visible();
          p->held->reset();  // the other installer ends
        }, data);
      },
      &probe);

  form.Press();

  EXPECT_EQ(probe.step, 2) << "the window did not answer while the run waited";
  EXPECT_EQ(probe.seen, "Armada2.exe is present in program folder\r\nWaiting for another Kolvex Mod Installer to finish\u2026");
  EXPECT_TRUE(probe.shownWhileWaiting) << "a close asked for while the run waited closed the window";
  EXPECT_TRUE(form.window()->visible()) << "a close asked for while the run waited closed the window after it";
  EXPECT_EQ(form.LogText(), kFreshLog);
}

// While another installer holds the game, a press says so in out, keeps the
// window answering (its timers run) and takes no second press or uninstall;
// once the other lets go, the run goes on and the waiting line goes.
TEST(FltkForm, WhileAnotherInstallerIsAtWorkTheWindowSaysSoAndKeepsAnswering) {
  TempDir temp;
  LaySampleGame(temp.path());
  auto other = CreateNativeFileSystem();
  std::unique_ptr<FileSystemObject::RunLock> held = other->LockGame({Utf8(temp.path()), "\\armada2.exe"});
  int runs = 0;
  FltkForm1 form(96, [&temp] { return Utf8(temp.path()); }, [&runs] {
    ++runs;
    return CreateNativeFileSystem();
  });
  form.window()->show();
  struct Probe {
    FltkForm1* form;
    std::unique_ptr<FileSystemObject::RunLock>* held;
    std::string seen;
    bool fired = false;
  } probe{&form, &held, {}, false};
  Fl::add_timeout(
      0.6,
      [](void* data) {
        auto* p = static_cast<Probe*>(data);
        p->fired = true;
        p->seen = p->form->LogText();
        p->form->Press();      // a second press: nothing
        p->form->Uninstall();  // the uninstall item: nothing
        p->held->reset();      // the other installer ends
      },
      &probe);

  form.Press();

  EXPECT_TRUE(probe.fired) << "the window did not answer while the run waited";
  EXPECT_EQ(probe.seen, "Armada2.exe is present in program folder\r\nWaiting for another Kolvex Mod Installer to finish\u2026");
  EXPECT_EQ(runs, 1) << "a second run started while one was at work";
  EXPECT_EQ(form.LogText(), kFreshLog);
  EXPECT_EQ(form.exitCode(), 0);
}

// Collects the texts of the failure box, closes it, and tells stderr.
void CloseFailureBox(void*) {
  for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w)) {
    if (!w->label() || std::string(w->label()) != kFailureTitle) continue;
    std::string texts;
    for (int i = 0; i < w->children(); ++i)
      if (w->child(i)->label()) texts += std::string(w->child(i)->label()) + "|";
    for (char& c : texts) c = c == '\n' ? ' ' : c;  // the box wraps its lines
    std::fprintf(stderr, "box: %s\n", texts.c_str());
    w->hide();
    return;
  }
  Fl::repeat_timeout(0.05, CloseFailureBox);
}

TEST(FltkFormDeathTest, AFailedRunShowsTheBoxThenEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir temp;
  LaySampleGame(temp.path());
  stdfs::remove(temp.path() / "sprites/weapon.spr");
  EXPECT_EXIT(
      {
        FltkForm1 form = FormOn(temp.path());
        form.window()->show();
        Fl::add_timeout(0.05, CloseFailureBox);
        form.control(kCommand1)->do_callback();
        std::fprintf(stderr, "log: %s\n", form.LogText().c_str());
        std::fprintf(stderr, "open: %d\n", Fl::first_window() != nullptr);
        std::exit(form.exitCode());
      },
      ::testing::ExitedWithCode(1),
      "box: .*An error occured during installation. If your game does not work, restore the backup files under "
      "the BACKUP directory.  Error 53: File not found: [^|]*weapon.spr; no game file was changed.*\nlog: .*Starting backup\nopen: 0");
}

}  // namespace
}  // namespace kolvex::testing
