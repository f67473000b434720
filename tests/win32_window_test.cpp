// The Windows installer window, in process (under Wine on Linux).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <oleacc.h>

#include "fs/file_system.h"
#include "support/faulty_primitives.h"
#include "support/form_pixels.h"
#include "support/game_folder.h"
#include "support/sddl_descriptor.h"
#include "window/win32_form.h"

namespace kolvex::testing {
namespace {

// Form1 on a folder, shown, destroyed at the end of the test.
class Form {
 public:
  explicit Form(const stdfs::path& game)
      : hwnd_(CreateForm1(GetModuleHandleW(nullptr), {[game] { return Utf8(game); }, CreateNativeFileSystem})) {
    // Under Wine, a prefix whose desktop came up without a display driver.
    if (!hwnd_) ADD_FAILURE() << "no window could be made (error " << GetLastError() << ")";
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    UpdateWindow(hwnd_);
  }
  ~Form() {
    if (IsWindow(hwnd_)) DestroyWindow(hwnd_);
    MSG msg;  // the quit message the form posts when it goes
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  HWND hwnd() const { return hwnd_; }
  HWND operator[](ControlIndex i) const { return Form1Control(hwnd_, i); }

 private:
  HWND hwnd_;
};

RECT ClientRectOf(HWND control, HWND form) {
  RECT r;
  GetWindowRect(control, &r);
  MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

std::wstring TextOf(HWND window) {
  wchar_t buffer[1024] = {};
  GetWindowTextW(window, buffer, 1024);
  return buffer;
}

void ExpectLaidOutAs(const Form& form, const FormPixels& want) {
  RECT client;
  GetClientRect(form.hwnd(), &client);
  EXPECT_EQ(client.right, want.clientW);
  EXPECT_EQ(client.bottom, want.clientH);
  for (int i = 0; i < kControlCount; ++i) {
    SCOPED_TRACE(std::string(kControls[i].name) + " at " + std::to_string(want.dpi) + " dpi");
    RECT got = ClientRectOf(form[static_cast<ControlIndex>(i)], form.hwnd());
    EXPECT_EQ(got.left, want.controls[i].x);
    EXPECT_EQ(got.top, want.controls[i].y);
    EXPECT_EQ(got.right - got.left, want.controls[i].w);
    EXPECT_EQ(got.bottom - got.top, want.controls[i].h);
  }
}

TEST(Win32Form, PlacesEveryControlWhereThePixelTableSaysAt96Dpi) {
  TempDir temp;
  Form form(temp.path());
  ASSERT_EQ(Form1Dpi(form.hwnd()), 96) << "the test display should be at 96 dpi";
  EXPECT_EQ(TextOf(form.hwnd()), L"Form1");
  ExpectLaidOutAs(form, kFormPixels[0]);
  const wchar_t* texts[] = {L"Kolvex Mod Installer", nullptr, L"Begin Install", L"Output:", L"", L"Mod Installer by Dembrel41"};
  for (int i = 0; i < kControlCount; ++i) {
    if (texts[i]) {
      EXPECT_EQ(TextOf(form[static_cast<ControlIndex>(i)]), texts[i]) << kControls[i].name;
    }
  }
}

// What assistive technology reads (Wine's accessibility layer, as
// Windows' oleacc): out is named after its frame, the button after its text.
std::wstring AccessibleName(HWND window) {
  IAccessible* object = nullptr;
  const HRESULT made =
      AccessibleObjectFromWindow(window, OBJID_CLIENT, IID_IAccessible, reinterpret_cast<void**>(&object));
  if (made != S_OK) return L"(no accessible object: " + std::to_wstring(static_cast<unsigned long>(made)) + L")";
  VARIANT self{};
  self.vt = VT_I4;
  self.lVal = CHILDID_SELF;
  BSTR name = nullptr;
  std::wstring read = object->get_accName(self, &name) == S_OK && name ? name : L"(no name)";
  SysFreeString(name);
  object->Release();
  return read;
}

TEST(Win32Form, AssistiveTechnologyReadsOutAsOutputAndTheButtonByItsText) {
  CoInitialize(nullptr);
  TempDir temp;
  Form form(temp.path());
  IAccessible* probe = nullptr;
  const HRESULT made =
      AccessibleObjectFromWindow(form[kCommand1], OBJID_CLIENT, IID_IAccessible, reinterpret_cast<void**>(&probe));
  if (probe) probe->Release();
  if (sizeof(void*) == 8 && made == E_NOINTERFACE) {
    CoUninitialize();
    GTEST_SKIP() << "64-bit Wine's accessibility layer gives no object for any control here (the shipped exe is 32-bit)";
  }
  EXPECT_EQ(Utf8FromWide(AccessibleName(form[kOut])), "Output:");
  EXPECT_EQ(Utf8FromWide(AccessibleName(form[kCommand1])), "Begin Install");
  CoUninitialize();
}

TEST(Win32Form, FollowsAChangeOfDpi) {
  TempDir temp;
  Form form(temp.path());
  const FormPixels& want = kFormPixels[1];
  RECT suggested{0, 0, want.clientW, want.clientH};  // what the system proposes: room for the client area
  AdjustWindowRectEx(&suggested, GetWindowLongW(form.hwnd(), GWL_STYLE), FALSE, GetWindowLongW(form.hwnd(), GWL_EXSTYLE));
  OffsetRect(&suggested, -suggested.left, -suggested.top);
  SendMessageW(form.hwnd(), WM_DPICHANGED, MAKEWPARAM(want.dpi, want.dpi), reinterpret_cast<LPARAM>(&suggested));
  EXPECT_EQ(Form1Dpi(form.hwnd()), want.dpi);
  ExpectLaidOutAs(form, want);
  LOGFONTW font{};
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(form[kLabel2], WM_GETFONT, 0, 0)), sizeof font, &font);
  EXPECT_EQ(font.lfHeight, -MulDiv(8, 192, 72)) << "the font scales with the dpi";
}

// The label wraps at word boundaries: it shows the whole notice when every
// word fits its width and the wrapped lines fit its height.
TEST(Win32Form, ShowsTheWholeNoticeWithinItsLabel) {
  TempDir temp;
  Form form(temp.path());
  HWND label = form[kLabel2];
  RECT box;
  GetClientRect(label, &box);
  HDC dc = GetDC(label);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0)));
  std::wstring notice = TextOf(label);
  LONG widest = 0;
  for (size_t at = 0; at < notice.size();) {
    size_t end = notice.find(L' ', at);
    if (end == std::wstring::npos) end = notice.size();
    SIZE size{};
    if (end > at) GetTextExtentPoint32W(dc, notice.c_str() + at, static_cast<int>(end - at), &size);
    widest = std::max(widest, size.cx);
    at = end + 1;
  }
  RECT need{0, 0, box.right, 0};
  DrawTextW(dc, notice.c_str(), -1, &need, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  SelectObject(dc, old);
  ReleaseDC(label, dc);
  EXPECT_EQ(notice.size(), 297u);
  EXPECT_LE(widest, box.right) << "a word is wider than the label";
  EXPECT_LE(need.bottom, box.bottom);
}

TEST(Win32Form, StartsWithAnEmptyOutputBox) {
  TempDir temp;
  Form form(temp.path());
  EXPECT_EQ(Form1LogText(form.hwnd()), "");
}

class Win32PressOn : public ::testing::TestWithParam<PressCase> {};

TEST_P(Win32PressOn, ShowsTheRunsExactLogWhateverTheBoxHeld) {
  TempDir temp;
  if (GetParam().sampleGame) LaySampleGame(temp.path());
  Form form(temp.path());
  SetWindowTextW(form[kOut], L"typed by the player\r\nand a second line");

  SendMessageW(form[kCommand1], BM_CLICK, 0, 0);

  EXPECT_EQ(Form1LogText(form.hwnd()), GetParam().log);
  EXPECT_TRUE(IsWindow(form.hwnd())) << "the window stays open for another press";
  EXPECT_TRUE(IsWindowEnabled(form[kCommand1]));
}

INSTANTIATE_TEST_SUITE_P(Folders, Win32PressOn, ::testing::ValuesIn(kPressCases), PressCaseName);

// The message box titled "Kolvex Mod Installer" that this thread shows, if
// any: other test programs running at the same time show theirs too.
BOOL CALLBACK FindOwnBox(HWND window, LPARAM out) {
  wchar_t type[16] = {}, title[64] = {};
  GetClassNameW(window, type, 16);
  GetWindowTextW(window, title, 64);
  if (std::wstring(type) != L"#32770" || std::wstring(title) != L"Kolvex Mod Installer") return TRUE;
  *reinterpret_cast<HWND*>(out) = window;
  return FALSE;
}
HWND OwnBox() {
  HWND found = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), FindOwnBox, reinterpret_cast<LPARAM>(&found));
  return found;
}

// How the uninstall question is answered: IDYES or IDNO.
WPARAM g_answer = IDYES;

// Answers the uninstall question once the box is up.
void CALLBACK Answer(HWND, UINT, UINT_PTR timer, DWORD) {
  HWND box = OwnBox();
  if (!box) return;
  KillTimer(nullptr, timer);
  wchar_t text[1024] = {};
  GetDlgItemTextW(box, 0xFFFF, text, 1024);
  std::fprintf(stderr, "asked: %s\n", Utf8FromWide(text).c_str());
  PostMessageW(box, WM_COMMAND, g_answer, 0);
}

// Whether out shows its last line: the first visible line and the lines
// that fit its box reach it.
void ExpectLastLineInView(HWND out) {
  const int lines = static_cast<int>(SendMessageW(out, EM_GETLINECOUNT, 0, 0));
  const int first = static_cast<int>(SendMessageW(out, EM_GETFIRSTVISIBLELINE, 0, 0));
  RECT box;
  SendMessageW(out, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&box));
  HDC dc = GetDC(out);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(out, WM_GETFONT, 0, 0)));
  TEXTMETRICW metrics;
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  ReleaseDC(out, dc);
  const int fit = (box.bottom - box.top) / metrics.tmHeight;
  EXPECT_GT(lines, fit) << "the log should be longer than the box";
  EXPECT_GE(first + fit, lines) << "the last line is out of view (first visible " << first << " of " << lines << ")";
}

// A log longer than the box: its last line, the one players look for, is
// in view.
TEST(Win32Form, KeepsTheNewestLineInView) {
  TempDir temp;
  LaySampleGame(temp.path());
  ASSERT_EQ(RunInstall(temp.path()).error, 0);
  Form form(temp.path());
  RECT r = ClientRectOf(form[kOut], form.hwnd());  // a lower box, so that the log surely overflows it
  MoveWindow(form[kOut], r.left, r.top, r.right - r.left, (r.bottom - r.top) / 2, TRUE);
  SendMessageW(form[kCommand1], BM_CLICK, 0, 0);
  EXPECT_EQ(Form1LogText(form.hwnd()), kAlreadyLog);
  ExpectLastLineInView(form[kOut]);
}

// The window menu's item (the context menu's runs the same) asks first:
// Yes takes the mod out into out, No changes nothing and runs nothing.
struct Question {
  const char* name;
  WPARAM answer;
};
class Win32UninstallQuestion : public ::testing::TestWithParam<Question> {};

TEST_P(Win32UninstallQuestion, RunsTheUninstallOnlyOnYes) {
  TempDir temp;
  LaySampleGame(temp.path());
  Snapshot originals = TakeSnapshot(temp.path());
  ASSERT_EQ(RunInstall(temp.path()).error, 0);
  Snapshot installed = TakeSnapshot(temp.path());
  Form form(temp.path());
  HMENU windowMenu = GetSystemMenu(form.hwnd(), FALSE);
  wchar_t item[64] = {};
  GetMenuStringW(windowMenu, 0x0010, item, 64, MF_BYCOMMAND);
  EXPECT_EQ(Utf8FromWide(item), "Uninstall the mod\u2026");

  g_answer = GetParam().answer;
  SetTimer(nullptr, 0, 50, Answer);
  SendMessageW(form.hwnd(), WM_SYSCOMMAND, 0x0010, 0);

  if (GetParam().answer == IDYES) {
    EXPECT_EQ(Form1LogText(form.hwnd()),
              "Armada2.exe is present in program folder\r\nRemoved from tech1.tt\r\nRemoved from fulltech.tt\r\n"
              "Removed from gui_global.spr\r\nRemoved from weapon.spr\r\nCompleted uninstall");
    for (const ModdedFile& target : kTargets)
      EXPECT_EQ(ReadBytes(temp.path() / target.path), originals.at(target.path));
  } else {
    EXPECT_EQ(Form1LogText(form.hwnd()), "");
    EXPECT_EQ(TakeSnapshot(temp.path()), installed);
  }
  EXPECT_TRUE(IsWindow(form.hwnd()));
}

INSTANTIATE_TEST_SUITE_P(Answers, Win32UninstallQuestion,
                         ::testing::Values(Question{"Yes", IDYES}, Question{"No", IDNO}),
                         [](const ::testing::TestParamInfo<Question>& info) { return std::string(info.param.name); });

// Escape does nothing (as in the Linux window): pressed on the button or in
// out, through the message loop as a player's key goes, the window stays.
TEST(Win32Form, EscapeDoesNothing) {
  TempDir temp;
  Form form(temp.path());
  for (ControlIndex at : {kCommand1, kOut}) {
    SetFocus(form[at]);
    PostMessageW(form[at], WM_KEYDOWN, VK_ESCAPE, 0x00010001);
    PostMessageW(form[at], WM_KEYUP, VK_ESCAPE, 0xC0010001);
    const DWORD until = GetTickCount() + 300;
    MSG msg;
    while (GetTickCount() < until) {
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (IsWindow(form.hwnd()) && IsDialogMessageW(form.hwnd(), &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      Sleep(10);
    }
    EXPECT_TRUE(IsWindow(form.hwnd()) && IsWindowVisible(form.hwnd())) << "Escape closed the window";
  }
}

// While another installer holds the game, a press says so in out and the
// window keeps answering: another program's message is answered at once (it
// is never "Not Responding"), timers run, and a second press or the
// uninstall item does nothing; once the other lets go, the run goes on and
// the waiting line goes.
struct WaitProbe {
  HWND form = nullptr;
  std::unique_ptr<FileSystemObject> other = CreateNativeFileSystem();  // the other installer
  std::unique_ptr<FileSystemObject::RunLock> held;
  std::string seen;
  bool fired = false;
  bool answered = false;
};
WaitProbe* g_wait = nullptr;

void CALLBACK WhileWaiting(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  g_wait->fired = true;
  g_wait->seen = Form1LogText(g_wait->form);
  SendMessageW(Form1Control(g_wait->form, kCommand1), BM_CLICK, 0, 0);  // a second press: nothing
  SendMessageW(g_wait->form, WM_SYSCOMMAND, 0x0010, 0);                   // the uninstall item: nothing
  g_wait->held.reset();                                                   // the other installer ends
}

TEST(Win32Form, WhileAnotherInstallerIsAtWorkTheWindowSaysSoAndKeepsAnswering) {
  TempDir temp;
  LaySampleGame(temp.path());
  WaitProbe probe;
  g_wait = &probe;
  probe.held = probe.other->LockGame({Utf8(temp.path()), "\\armada2.exe"});
  int runs = 0;
  HWND form = CreateForm1(GetModuleHandleW(nullptr), {[&temp] { return Utf8(temp.path()); }, [&runs] {
                            ++runs;
                            return CreateNativeFileSystem();
                          }});
  ASSERT_NE(form, nullptr) << "no window could be made (error " << GetLastError() << ")";
  ShowWindow(form, SW_SHOWNORMAL);
  probe.form = form;
  // Another program asks the window something while the run waits.
  std::thread asker([&probe, form] {
    Sleep(400);
    DWORD_PTR result = 0;
    probe.answered = SendMessageTimeoutW(form, WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, 3000, &result) != 0;
  });
  SetTimer(nullptr, 0, 1000, WhileWaiting);

  SendMessageW(Form1Control(form, kCommand1), BM_CLICK, 0, 0);
  asker.join();

  EXPECT_TRUE(probe.fired) << "the window did not answer while the run waited";
  EXPECT_TRUE(probe.answered) << "another program's message went unanswered while the run waited";
  EXPECT_EQ(probe.seen,
            "Armada2.exe is present in program folder\r\nWaiting for another Kolvex Mod Installer to finish\u2026");
  EXPECT_EQ(runs, 1) << "a second run started while one was at work";
  EXPECT_EQ(Form1LogText(form), kFreshLog);
  EXPECT_TRUE(IsWindow(form));
  DestroyWindow(form);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  g_wait = nullptr;
}

// A run that Windows refuses before any change (the backup folder may not
// be made: "Access is denied", as a game under Program Files gives a player
// who is not elevated), where the player can be elevated: the failure box
// offers to go on as administrator. Yes starts the program elevated for the
// same action, and this window ends; No, or a declined prompt, keeps the
// window with a line saying that nothing was changed.
struct OfferCase {
  const char* name;
  WPARAM answer;
  Elevated outcome;  // of the start, after a Yes
  bool windowStays;
  const char* lastLine;  // of out, where the window stays
};
const OfferCase kOffers[] = {
    {"YesStartsTheElevatedInstanceAndEnds", IDYES, Elevated::kStarted, false, ""},
    {"YesThenADeclinedPromptKeepsTheWindow", IDYES, Elevated::kDeclined, true,
     "Not run as administrator; nothing was changed"},
    {"YesThenAFailedStartKeepsTheWindow", IDYES, Elevated::kFailed, true,
     "Not run as administrator; nothing was changed (injected)"},
    {"NoKeepsTheWindow", IDNO, Elevated::kStarted, true, "Not run as administrator; nothing was changed"},
};

struct OfferProbe {
  std::wstring asked;
  int starts = 0;
  std::wstring program, parameters;
  RECT where{};
};
OfferProbe* g_offer = nullptr;

BOOL CALLBACK CollectText(HWND child, LPARAM) {
  wchar_t text[2048] = {};
  GetWindowTextW(child, text, 2048);
  g_offer->asked += std::wstring(text) + L"\n";
  return TRUE;
}

void CALLBACK AnswerOffer(HWND, UINT, UINT_PTR timer, DWORD) {
  HWND box = OwnBox();
  if (!box) return;
  KillTimer(nullptr, timer);
  // The box's words, in a message box or a task dialog alike: every
  // control's text.
  EnumChildWindows(box, CollectText, 0);
  PostMessageW(box, WM_COMMAND, g_answer, 0);
}

// Every name as under Program Files: only Administrators and the system
// may change it, Users read it; `open` (a path, case aside) lets Everyone
// change it. Wine's own descriptors, made from Unix modes, would show the
// test's /tmp to every user.
void ShowAccessLists(FaultyPrimitives& os, const std::string& open = "") {
  os.restateSecurity = [locked = SddlDescriptor(L"O:BAD:(A;;FA;;;BA)(A;;FA;;;SY)(A;;0x1200a9;;;BU)"),
                        everyone = SddlDescriptor(L"O:BAD:(A;;FA;;;BA)(A;;FA;;;SY)(A;;FA;;;WD)"),
                        open](const std::string& path, std::string& bytes) {
    bytes = !open.empty() && EqualsIgnoringAsciiCase(path, open) ? everyone : locked;
  };
}

std::shared_ptr<FaultyPrimitives> RefusingTheBackupFolder() {
  auto os = std::make_shared<FaultyPrimitives>();
  os->failNext = "MakeFolder";
  os->failNextCause = Cause::kAccessDenied;
  ShowAccessLists(*os);
  return os;
}

// The window's options for runs over `os` where the player can (or cannot)
// be elevated; a Yes's start is only counted.
Win32FormOptions ElevatingOptions(const stdfs::path& game, const std::shared_ptr<FaultyPrimitives>& os,
                                  OfferProbe& probe, bool can = true) {
  Win32FormOptions options{[game] { return Utf8(game); }, Over(os)};
  options.canElevate = [can] { return can; };
  options.startElevated = [&probe](const std::wstring&, const std::wstring&, HWND, std::string&) {
    ++probe.starts;
    return Elevated::kStarted;
  };
  return options;
}

// Form1 with `options`, shown, its button pressed, the box answered
// `answer` (its words collected in g_offer).
HWND PressAnswering(const Win32FormOptions& options, WPARAM answer) {
  HWND form = CreateForm1(GetModuleHandleW(nullptr), options);
  if (!form) {
    ADD_FAILURE() << "no window";
    return nullptr;
  }
  ShowWindow(form, SW_SHOWNORMAL);
  g_answer = answer;
  SetTimer(nullptr, 0, 50, AnswerOffer);
  SendMessageW(Form1Control(form, kCommand1), BM_CLICK, 0, 0);
  return form;
}

class Win32ElevationOffer : public ::testing::TestWithParam<OfferCase> {};

TEST_P(Win32ElevationOffer, AfterARefusedRunTheBoxOffersToGoOnAsAdministrator) {
  TempDir temp;
  LaySampleGame(temp.path());
  Snapshot before = TakeSnapshot(temp.path());
  OfferProbe probe;
  g_offer = &probe;
  Win32FormOptions options{[&temp] { return Utf8(temp.path()); }, Over(RefusingTheBackupFolder())};
  options.canElevate = [] { return true; };
  const Elevated outcome = GetParam().outcome;
  options.startElevated = [&probe, outcome](const std::wstring& program, const std::wstring& parameters, HWND owner,
                                            std::string& why) {
    ++probe.starts;
    probe.program = program;
    probe.parameters = parameters;
    GetWindowRect(owner, &probe.where);
    why = "injected";
    return outcome;
  };
  HWND form = CreateForm1(GetModuleHandleW(nullptr), options);
  ASSERT_NE(form, nullptr);
  ShowWindow(form, SW_SHOWNORMAL);
  SetWindowPos(form, nullptr, 213, 147, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  g_answer = GetParam().answer;
  SetTimer(nullptr, 0, 50, AnswerOffer);

  SendMessageW(Form1Control(form, kCommand1), BM_CLICK, 0, 0);

  EXPECT_EQ(TakeSnapshot(temp.path()), before) << "the refused run changed something";
  EXPECT_EQ(probe.starts, GetParam().answer == IDYES ? 1 : 0);
  if (GetParam().answer == IDYES) {
    std::wstring self(32768, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    EXPECT_EQ(probe.program, self) << "it starts this program itself";
    EXPECT_EQ(probe.where.left, 213);
    EXPECT_EQ(probe.where.top, 147);
    EXPECT_EQ(probe.parameters, L"--elevated install 213 147") << "the same action, in a window where this one stands";
  }
  EXPECT_NE(probe.asked.find(L"Error 70: Permission denied: "), std::wstring::npos) << Utf8FromWide(probe.asked);
  EXPECT_NE(probe.asked.find(L"Install as administrator?"), std::wstring::npos) << Utf8FromWide(probe.asked);
  EXPECT_EQ(IsWindow(form) != FALSE, GetParam().windowStays);
  if (GetParam().windowStays) {
    EXPECT_EQ(Form1LogText(form), std::string("Armada2.exe is present in program folder\r\n") + GetParam().lastLine);
    EXPECT_TRUE(IsWindowEnabled(Form1Control(form, kCommand1)));
    DestroyWindow(form);
  }
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      EXPECT_EQ(msg.wParam, 0u) << "the first window ends without a failure";
    }
  }
  g_offer = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Answers, Win32ElevationOffer, ::testing::ValuesIn(kOffers),
                         [](const ::testing::TestParamInfo<OfferCase>& info) { return std::string(info.param.name); });

// No offer where it cannot help: the player cannot be elevated (already
// elevated, or Wine as it is), the failure is no refusal of the system's (a
// device error), or a game file was changed before it. The failure box is
// the usual one, and the program ends.
struct NoOfferCase {
  const char* name;
  bool canElevate;
  Cause cause;
  const char* failing;  // the call that fails
};
const NoOfferCase kNoOffers[] = {
    {"WhereThePlayerCannotBeElevated", false, Cause::kAccessDenied, "MakeFolder"},
    {"ForADeviceError", true, Cause::kIoError, "MakeFolder"},
    {"AfterAGameFileChanged", true, Cause::kAccessDenied, "SecondAppend"},
};
class Win32NoElevationOffer : public ::testing::TestWithParam<NoOfferCase> {};

TEST_P(Win32NoElevationOffer, TheUsualFailureBoxShowsAndTheProgramEnds) {
  TempDir temp;
  LaySampleGame(temp.path());
  OfferProbe probe;
  g_offer = &probe;
  auto os = std::make_shared<FaultyPrimitives>();
  os->failNextCause = GetParam().cause;
  if (std::string(GetParam().failing) == "SecondAppend") {
    // tech1.tt has its lines; fulltech.tt's append is refused.
    os->onCall = [raw = os.get(), appends = 0](size_t index) mutable {
      if (raw->calls()[index] == "WriteAt" && ++appends == 2) raw->failNext = "WriteAt";
    };
  } else {
    os->failNext = GetParam().failing;
  }
  HWND form = PressAnswering(ElevatingOptions(temp.path(), os, probe, GetParam().canElevate), IDOK);

  EXPECT_EQ(probe.starts, 0);
  EXPECT_EQ(probe.asked.find(L"as administrator?"), std::wstring::npos) << Utf8FromWide(probe.asked);
  EXPECT_NE(probe.asked.find(L"Error "), std::wstring::npos) << Utf8FromWide(probe.asked);
  EXPECT_FALSE(IsWindow(form)) << "the usual failure box ends the program";
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  g_offer = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Failures, Win32NoElevationOffer, ::testing::ValuesIn(kNoOffers),
                         [](const ::testing::TestParamInfo<NoOfferCase>& info) { return std::string(info.param.name); });

// No offer where the elevated run would refuse the game: another user may
// change this program's file (and so what Windows would be asked to start
// elevated) or a name on the way to the game folder. The box says why, in
// the words of that refusal, and the program ends as after any failure.
struct WalkedCase {
  const char* name;
  const char* open;  // the name Everyone may change: "program", "program folder", "game", "above the game"
  const char* who;
};
const WalkedCase kWalked[] = {
    {"WhereOthersMayReplaceTheProgram", "program", "Everyone may delete, rename or replace it"},
    {"WhereOthersMayChangeTheProgramsFolder", "program folder", "Everyone may delete, rename or replace it"},
    {"WhereOthersMayChangeTheGameFolder", "game", "Everyone may delete, rename or replace it"},
    {"WhereOthersMayChangeAFolderAboveTheGame", "above the game", "Everyone may delete, rename or replace it"},
};
class Win32OfferWalk : public ::testing::TestWithParam<WalkedCase> {};

TEST_P(Win32OfferWalk, NoOfferWhereTheElevatedRunWouldRefuseAndTheBoxSaysWhy) {
  TempDir temp;
  const stdfs::path game = temp.path() / "game";
  LaySampleGame(game);
  const Snapshot before = TakeSnapshot(game);
  const std::string open = GetParam().open;
  const std::string named = open == "program"          ? ProgramFile()
                            : open == "program folder" ? ProgramFolder()
                            : open == "game"           ? Utf8(game)
                                                       : Utf8(temp.path());
  OfferProbe probe;
  g_offer = &probe;
  auto os = RefusingTheBackupFolder();
  ShowAccessLists(*os, named);

  HWND form = PressAnswering(ElevatingOptions(game, os, probe), IDOK);

  const std::string asked = Utf8FromWide(probe.asked);
  EXPECT_EQ(probe.starts, 0);
  EXPECT_EQ(asked.find("as administrator?"), std::string::npos) << asked;
  EXPECT_NE(asked.find("Error 70: Permission denied: "), std::string::npos) << asked;
  EXPECT_NE(asked.find("Not offered to run as administrator: Permission denied: " + named + " (" + GetParam().who),
            std::string::npos)
      << asked;
  EXPECT_NE(asked.find("run as administrator, the installer would refuse it"), std::string::npos) << asked;
  EXPECT_FALSE(IsWindow(form)) << "the usual failure box ends the program";
  EXPECT_EQ(TakeSnapshot(game), before);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  g_offer = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Names, Win32OfferWalk, ::testing::ValuesIn(kWalked),
                         [](const ::testing::TestParamInfo<WalkedCase>& info) { return std::string(info.param.name); });

// Answers each box this thread shows in turn, collecting their words.
std::vector<WPARAM> g_answers;
HWND g_answered = nullptr;

void CALLBACK AnswerEach(HWND, UINT, UINT_PTR timer, DWORD) {
  HWND box = OwnBox();
  if (!box || box == g_answered) return;
  g_answered = box;
  EnumChildWindows(box, CollectText, 0);
  g_offer->asked += L"--\n";
  PostMessageW(box, WM_COMMAND, g_answers.front(), 0);
  g_answers.erase(g_answers.begin());
  if (g_answers.empty()) KillTimer(nullptr, timer);
}

// The mod's whole life as a standard user, on a game under a folder only
// administrators may change (Program Files): whatever state an
// administrator's runs left the game in, each press and each uninstall that
// has anything to change is refused before any change, and its box offers
// to go on as administrator; No leaves the game as it was and the window
// open. A second press on the installed game changes nothing: no box.
TEST(Win32Form, TheModsLifeAsAStandardUserOffersToGoOnAsAdministratorAtEachRefusal) {
  TempDir temp;
  LaySampleGame(temp.path());
  struct Step {
    const char* name;
    std::function<void()> asAdministrator;  // what an administrator's run did before
    bool uninstall;
    const char* done = nullptr;  // the last line of a run that needs no change; null: refused
  };
  const Step steps[] = {
      {"the first press", [] {}, false},
      {"a second press", [&temp] { ASSERT_EQ(RunInstall(temp.path()).error, 0); }, false,
       "Already written to weapon.spr"},
      {"an uninstall that cuts the mod's lines off", [] {}, true},
      {"an uninstall that rewrites weapon.spr",
       [&temp] {
         const stdfs::path weapon = temp.path() / "sprites/weapon.spr";
         WriteBytes(weapon, ReadBytes(weapon) + "#Plasma\r\nPlasma      plasbeam    0   0   128 32\r\n");
       },
       true},
      {"a press after an uninstall", [&temp] { ASSERT_EQ(RunUninstall(temp.path()).error, 0); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.asAdministrator();
    const Snapshot before = TakeSnapshot(temp.path());
    auto os = std::make_shared<FaultyPrimitives>();
    os->refuseEveryChange = true;
    ShowAccessLists(*os);
    OfferProbe probe;
    g_offer = &probe;
    HWND form = CreateForm1(GetModuleHandleW(nullptr), ElevatingOptions(temp.path(), os, probe));
    ASSERT_NE(form, nullptr);
    ShowWindow(form, SW_SHOWNORMAL);
    g_answered = nullptr;
    g_answers.clear();
    if (step.uninstall) g_answers.push_back(IDYES);
    if (!step.done) g_answers.push_back(IDNO);
    if (!g_answers.empty()) SetTimer(nullptr, 0, 50, AnswerEach);

    if (step.uninstall) {
      SendMessageW(form, WM_SYSCOMMAND, 0x0010, 0);  // the uninstall item, asked first
    } else {
      SendMessageW(Form1Control(form, kCommand1), BM_CLICK, 0, 0);
    }

    const std::string asked = Utf8FromWide(probe.asked);
    EXPECT_TRUE(g_answers.empty()) << "a box was not shown: " << asked;
    if (!step.done) {
      EXPECT_NE(asked.find("Error 70: Permission denied: "), std::string::npos) << asked;
      EXPECT_NE(asked.find(step.uninstall ? "Uninstall as administrator?" : "Install as administrator?"),
                std::string::npos)
          << asked;
    }
    EXPECT_EQ(probe.starts, 0);
    EXPECT_EQ(TakeSnapshot(temp.path()), before) << "the refused run changed something";
    ASSERT_TRUE(IsWindow(form)) << "No keeps the window";
    const std::string log = Form1LogText(form);
    EXPECT_EQ(log.substr(log.rfind('\n') + 1), step.done ? step.done : "Not run as administrator; nothing was changed")
        << log;
    DestroyWindow(form);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    g_offer = nullptr;
  }
}

// The elevated instance: its window where the first one stood, and the
// action run at once, with no press.
struct ElevatedCase {
  const char* name;
  const char* action;
  bool installedBefore;
  const char* log;
};
const ElevatedCase kElevatedInstances[] = {
    {"Install", "install", false, nullptr},
    {"Uninstall", "uninstall", true,
     "Armada2.exe is present in program folder\r\nRemoved from tech1.tt\r\nRemoved from fulltech.tt\r\n"
     "Removed from gui_global.spr\r\nRemoved from weapon.spr\r\nCompleted uninstall"},
};
class Win32ElevatedInstance : public ::testing::TestWithParam<ElevatedCase> {};

// The elevated instance: its window where the first one stood, and the
// action run at once, with no press and no second question.
TEST_P(Win32ElevatedInstance, OpensWhereTheFirstStoodAndRunsTheActionAtOnce) {
  TempDir temp;
  LaySampleGame(temp.path());
  Snapshot before = TakeSnapshot(temp.path());
  if (GetParam().installedBefore) {
    ASSERT_EQ(RunInstall(temp.path()).error, 0);
  }
  const std::string want = GetParam().log ? GetParam().log : kFreshLog;
  std::vector<std::string> args = {"--elevated", GetParam().action, "213", "147"};
  RunAction action{};
  POINT at{};
  ASSERT_TRUE(ReadElevatedArguments(args, action, at));
  Win32FormOptions options{[&temp] { return Utf8(temp.path()); }, CreateNativeFileSystem};
  options.at = at;
  options.runAtOnce = action;
  HWND form = CreateForm1(GetModuleHandleW(nullptr), options);
  ASSERT_NE(form, nullptr);
  ShowWindow(form, SW_SHOWNORMAL);
  RECT where{};
  GetWindowRect(form, &where);
  EXPECT_EQ(where.left, 213);
  EXPECT_EQ(where.top, 147);
  MSG msg;
  for (int k = 0; k < 100 && Form1LogText(form) != want; ++k) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    Sleep(20);
  }
  EXPECT_EQ(Form1LogText(form), want);
  if (GetParam().installedBefore) {
    for (const ModdedFile& target : kTargets)
      EXPECT_EQ(ReadBytes(temp.path() / target.path), before.at(target.path));
  } else {
    ExpectInstalled(temp.path(), before);
  }
  DestroyWindow(form);
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

INSTANTIATE_TEST_SUITE_P(Actions, Win32ElevatedInstance, ::testing::ValuesIn(kElevatedInstances),
                         [](const ::testing::TestParamInfo<ElevatedCase>& info) { return std::string(info.param.name); });

// What the first window hands over reads back as it was; other arguments
// are not such a start.
TEST(Win32Form, TheElevatedStartsArgumentsReadBackAsWritten) {
  for (RunAction given : {RunAction::kInstall, RunAction::kUninstall}) {
    std::vector<std::string> args;
    const std::string written = Utf8FromWide(ElevatedArguments(given, {-5, 7}));
    for (size_t at = 0; at <= written.size();) {
      const size_t end = std::min(written.find(' ', at), written.size());
      args.push_back(written.substr(at, end - at));
      at = end + 1;
    }
    RunAction action{};
    POINT at{};
    ASSERT_TRUE(ReadElevatedArguments(args, action, at)) << written;
    EXPECT_EQ(action, given);
    EXPECT_EQ(at.x, -5);
    EXPECT_EQ(at.y, 7);
  }
  RunAction action{};
  POINT at{};
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--elevated", "install", "1"}, {"--elevated", "remove", "1", "2"}, {"--elevated", "install", "x", "2"},
           {"--install", "install", "1", "2"}, {"--elevated", "install", "-", "2"}})
    EXPECT_FALSE(ReadElevatedArguments(bad, action, at));
}

// A run long enough to be seen (a slow disk: every read takes a while),
// over a weapon.spr of some megabytes.
std::shared_ptr<FaultyPrimitives> SlowDisk(const stdfs::path& game) {
  std::string big;
  for (int k = 0; big.size() < (size_t{12} << 20); ++k) big += "// line " + std::to_string(k) + " of a big sprite file\r\n";
  WriteBytes(game / "sprites/weapon.spr", ReadBytes(game / "sprites/weapon.spr") + big);
  auto primitives = std::make_shared<FaultyPrimitives>();
  primitives->readDelay = std::chrono::milliseconds(50);
  return primitives;
}

// During a long run the window answers the system as an idle one does:
// another program's WM_NULL within its timeout, shutdown held back (FALSE)
// at once, its title saying how far the run is; a close asked for by the
// title bar meanwhile is dropped, not queued; after the run the title is the
// window's own again and shutdown goes ahead.
TEST(Win32Form, DuringALongRunTheWindowAnswersShowsHowFarItIsHoldsShutdownBackAndDropsAClose) {
  TempDir temp;
  LaySampleGame(temp.path());
  auto primitives = SlowDisk(temp.path());
  HWND form = CreateForm1(GetModuleHandleW(nullptr), {[&temp] { return Utf8(temp.path()); }, Over(primitives)});
  ASSERT_NE(form, nullptr) << "no window could be made (error " << GetLastError() << ")";
  ShowWindow(form, SW_SHOWNORMAL);
  bool answeredNull = false, answeredQuery = false;
  DWORD_PTR query = 1;
  std::wstring titleDuring;
  // The cursor of the window's own thread, from within the run.
  bool busyCursor = false;
  primitives->onCall = [&](size_t index) {
    if (primitives->calls()[index] == "Read") busyCursor = busyCursor || GetCursor() == LoadCursorW(nullptr, IDC_WAIT);
  };
  std::thread asker([&] {
    Sleep(500);
    DWORD_PTR result = 0;
    answeredNull = SendMessageTimeoutW(form, WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, 2000, &result) != 0;
    answeredQuery = SendMessageTimeoutW(form, WM_QUERYENDSESSION, 0, 0, SMTO_BLOCK, 2000, &query) != 0;
    PostMessageW(form, WM_SYSCOMMAND, SC_CLOSE, 0);  // the title bar's close
    Sleep(1200);
    wchar_t title[256] = {};  // (read without a message, which a window that does not answer would never take)
    InternalGetWindowText(form, title, 256);
    titleDuring = title;
  });
  const auto started = std::chrono::steady_clock::now();
  SendMessageW(Form1Control(form, kCommand1), BM_CLICK, 0, 0);
  const auto took = std::chrono::steady_clock::now() - started;
  asker.join();
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);  // what the loop would do next

  ASSERT_GT(took, std::chrono::milliseconds(2500)) << "the run was too short to tell anything";
  EXPECT_TRUE(busyCursor) << "no busy cursor during the run";
  EXPECT_NE(GetCursor(), LoadCursorW(nullptr, IDC_WAIT)) << "the busy cursor stayed after the run";
  EXPECT_TRUE(answeredNull) << "WM_NULL went unanswered during the run";
  EXPECT_TRUE(answeredQuery) << "WM_QUERYENDSESSION went unanswered during the run";
  EXPECT_EQ(query, 0u) << "shutdown was not held back during the run";
  EXPECT_EQ(titleDuring.rfind(L"Form1 - ", 0), 0u) << Utf8FromWide(titleDuring);
  EXPECT_NE(titleDuring.find(L"%"), std::wstring::npos) << Utf8FromWide(titleDuring);
  ASSERT_TRUE(IsWindow(form)) << "a close asked for during the run closed the window after it";
  EXPECT_EQ(Form1LogText(form), kFreshLog);
  EXPECT_EQ(TextOf(form), L"Form1");
  EXPECT_NE(SendMessageW(form, WM_QUERYENDSESSION, 0, 0), 0) << "an idle window held shutdown back";
  DestroyWindow(form);
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// Starts this test program again as a child that runs only `test`, with
// the given environment variables set for it, and waits for its end (two
// minutes at most; then it is ended with 99).
struct Child {
  bool started = false;
  bool ended = false;
  DWORD code = 0;
  DWORD error = 0;  // why it did not start
};
Child RunAsChild(const std::wstring& test, const std::vector<std::pair<const wchar_t*, std::wstring>>& environment) {
  Child result;
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  if (self.empty()) return result;
  std::wstring command = L"\"" + self + L"\" --gtest_filter=" + test;
  for (const auto& [name, value] : environment) SetEnvironmentVariableW(name, value.c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  result.started = CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                  &child) != 0;
  result.error = GetLastError();
  for (const auto& [name, value] : environment) SetEnvironmentVariableW(name, nullptr);
  if (!result.started) return result;
  const DWORD waited = WaitForSingleObject(child.hProcess, 120000);
  if (waited != WAIT_OBJECT_0) TerminateProcess(child.hProcess, 99);
  result.ended = waited == WAIT_OBJECT_0;
  GetExitCodeProcess(child.hProcess, &result.code);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return result;
}

// The session ends all the same during a run (WM_ENDSESSION, TRUE): the
// run stops at once, as a kill would stop it (the child this test starts
// ends with status 1, its run unfinished), and the next press finishes.
constexpr wchar_t kEndSessionGame[] = L"KOLVEX_END_SESSION_GAME";

TEST(Win32FormDeathTest, TheSessionEndingDuringARunStopsItAsAKillWouldAndTheNextPressFinishes) {
  if (const wchar_t* game = _wgetenv(kEndSessionGame)) {
    const stdfs::path folder(game);
    auto primitives = std::make_shared<FaultyPrimitives>();
    primitives->readDelay = std::chrono::milliseconds(50);
    HWND form = CreateForm1(GetModuleHandleW(nullptr), {[folder] { return Utf8(folder); }, Over(primitives)});
    ShowWindow(form, SW_SHOWNORMAL);
    std::thread ender([form] {
      Sleep(800);
      DWORD_PTR result = 0;
      SendMessageTimeoutW(form, WM_ENDSESSION, TRUE, 0, SMTO_BLOCK, 5000, &result);
    });
    ender.detach();
    SendMessageW(Form1Control(form, kCommand1), BM_CLICK, 0, 0);
    std::exit(7);  // the run ended by itself: the session's end did not stop it
  }
  TempDir temp;
  LaySampleGame(temp.path() / "game");
  const Snapshot before = TakeSnapshot(temp.path() / "game");
  // Big enough for the run to last past the session's end.
  SlowDisk(temp.path() / "game");
  const Snapshot big = TakeSnapshot(temp.path() / "game");

  const Child child = RunAsChild(
      L"Win32FormDeathTest.TheSessionEndingDuringARunStopsItAsAKillWouldAndTheNextPressFinishes",
      {{kEndSessionGame, (temp.path() / "game").wstring()}});
  ASSERT_TRUE(child.started) << "the child could not start: " << child.error;
  ASSERT_TRUE(child.ended);
  EXPECT_EQ(child.code, 1u) << "7: the run went on to its end";
  // Stopped early: the backups were still being made, no game file changed.
  const stdfs::path game = temp.path() / "game";
  for (const char* target : {"techtree/tech1.tt", "techtree/fulltech.tt", "sprites/gui_global.spr", "sprites/weapon.spr"})
    EXPECT_EQ(ReadBytes(game / target), big.at(target)) << target;
  const RunResult next = RunInstall(game);
  EXPECT_EQ(next.error, 0) << next.description;
  EXPECT_EQ(ReadBytes(game / "sprites/weapon.spr").rfind(big.at("sprites/weapon.spr"), 0), 0u);
  EXPECT_EQ(ReadBytes(game / "techtree/tech1.tt"), before.at("techtree/tech1.tt") + "\r\nKolvex.odf 0           //Kolvex\r\n");
}

// The offer's Yes from a game folder past 260 characters: Windows starts no
// program by such a path, so the program is started by its short name
// (where the volume keeps short names, as Wine's do). Here the program
// started is the tests' hold_files.exe, copied that deep.
TEST(Win32Form, TheElevatedStartWorksFromAFolderPast260Characters) {
  TempDir temp;
  std::wstring deep = L"\\\\?\\" + temp.path().wstring();
  while (deep.size() < 300) {
    deep += L"\\a folder of a long name, as some games are laid";
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << GetLastError();
  }
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  const std::wstring helper = self.substr(0, self.find_last_of(L'\\') + 1) + L"hold_files.exe";
  const std::wstring program = deep + L"\\hold_files.exe";
  ASSERT_TRUE(CopyFileW(helper.c_str(), program.c_str(), TRUE)) << GetLastError();
  // What it holds is a file of this test's own: the other tests start this
  // test's exe meanwhile, which a hold without sharing would keep them from.
  const std::wstring held = temp.path().wstring() + L"\\held.txt";
  ASSERT_TRUE(CloseHandle(CreateFileW(held.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)));
  std::string why;
  const Elevated started = RunAsAdministrator(program.substr(4), L"--file 0 \"" + held + L"\"", nullptr, why);
  EXPECT_EQ(started, Elevated::kStarted) << why;
  Sleep(500);  // (it holds that file for no time, and ends)
}

HWND g_form = nullptr;

// Reads the failure box and the log behind it, then closes the box.
void CALLBACK CloseFailureBox(HWND, UINT, UINT_PTR timer, DWORD) {
  HWND box = OwnBox();
  if (!box) return;
  KillTimer(nullptr, timer);
  wchar_t text[2048] = {};
  GetDlgItemTextW(box, 0xFFFF, text, 2048);  // the message box's text
  std::string flat = Utf8FromWide(text);
  for (char& c : flat) c = (c == '\r' || c == '\n') ? ' ' : c;
  std::string log = Form1LogText(g_form);
  for (char& c : log) c = (c == '\r' || c == '\n') ? ' ' : c;
  std::fprintf(stderr, "box: %s\nlog: %s\n", flat.c_str(), log.c_str());
  PostMessageW(box, WM_COMMAND, IDOK, 0);
}

// The program ends once the failure box is closed: this test starts itself
// again as a child that runs the failing press, and reads what it wrote.
// (GoogleTest's own death tests restart the program by its ANSI name, which
// a folder with a letter outside the ANSI code page breaks.) The child gets
// no handle of this process: its output goes to a file of its own.
constexpr wchar_t kChildGame[] = L"KOLVEX_DEATH_TEST_GAME";
constexpr wchar_t kChildOutput[] = L"KOLVEX_DEATH_TEST_OUTPUT";

TEST(Win32FormDeathTest, AFailedRunShowsTheBoxThenEndsTheProgram) {
  if (const wchar_t* game = _wgetenv(kChildGame)) {
    if (!_wfreopen(_wgetenv(kChildOutput), L"w", stderr)) std::exit(3);
    const std::string folder = Utf8(stdfs::path(game));
    g_form = CreateForm1(GetModuleHandleW(nullptr), {[folder] { return folder; }, CreateNativeFileSystem});
    ShowWindow(g_form, SW_SHOWNORMAL);
    SetTimer(nullptr, 0, 50, CloseFailureBox);
    PostMessageW(Form1Control(g_form, kCommand1), BM_CLICK, 0, 0);
    int code = RunForm1(g_form);
    std::fprintf(stderr, "open: %d\n", IsWindow(g_form) ? 1 : 0);
    std::fflush(stderr);
    std::exit(code);
  }
  TempDir temp;
  LaySampleGame(temp.path() / "game");
  stdfs::remove(temp.path() / "game" / "sprites" / "weapon.spr");
  const stdfs::path output = temp.path() / "child.txt";

  const Child child = RunAsChild(L"Win32FormDeathTest.AFailedRunShowsTheBoxThenEndsTheProgram",
                                 {{kChildGame, (temp.path() / "game").wstring()}, {kChildOutput, output.wstring()}});
  ASSERT_TRUE(child.started) << "the child could not start: " << child.error;
  ASSERT_TRUE(child.ended) << "the program did not end after its failure box was closed";
  const std::string said = ReadBytes(output);
  EXPECT_EQ(child.code, 1u) << said;
  const std::string box =
      "box: An error occured during installation. If your game does not work, restore the backup files under the "
      "BACKUP directory.    Error 53: File not found: ";
  EXPECT_NE(said.find(box), std::string::npos) << said;
  EXPECT_NE(said.find("weapon.spr; no game file was changed", said.find(box)), std::string::npos) << said;
  EXPECT_NE(said.find("log: Armada2.exe is present in program folder  Created backup folder  Starting backup"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("open: 0"), std::string::npos) << said;
}

}  // namespace
}  // namespace kolvex::testing
