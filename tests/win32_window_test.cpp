// The Windows installer window, in process (under Wine on Linux).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/game_folder.h"
#include "window/win32_form.h"

namespace kolvex::testing {
namespace {

// Form1 on a folder, shown, destroyed at the end of the test.
class Form {
 public:
  explicit Form(const stdfs::path& game)
      : hwnd_(CreateForm1(GetModuleHandleW(nullptr), {[game] { return Utf8(game); }, CreateNativeFileSystem})) {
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

void ExpectLaidOutAt(const Form& form, int dpi) {
  RECT client;
  GetClientRect(form.hwnd(), &client);
  EXPECT_EQ(client.right, TwipsToPixels(2655, dpi));
  EXPECT_EQ(client.bottom, TwipsToPixels(5250, dpi));
  const PixelRect frame = PixelsOf(kControls[kFrame1], dpi);
  for (int i = 0; i < kControlCount; ++i) {
    const ControlSpec& entry = kControls[i];
    SCOPED_TRACE(std::string(entry.name) + " at " + std::to_string(dpi) + " dpi");
    PixelRect want = PixelsOf(entry, dpi);
    if (!entry.parent.empty()) {
      want.x += frame.x;
      want.y += frame.y;
    }
    RECT got = ClientRectOf(form[static_cast<ControlIndex>(i)], form.hwnd());
    EXPECT_EQ(got.left, want.x);
    EXPECT_EQ(got.top, want.y);
    EXPECT_EQ(got.right - got.left, want.w);
    EXPECT_EQ(got.bottom - got.top, want.h);
  }
}

TEST(Win32Form, PlacesEveryControlAsTheTableSaysAt96Dpi) {
  TempDir temp;
  Form form(temp.path());
  ASSERT_EQ(Form1Dpi(form.hwnd()), 96) << "the test display should be at 96 dpi";
  EXPECT_EQ(TextOf(form.hwnd()), L"Form1");
  ExpectLaidOutAt(form, 96);
  for (int i = 0; i < kControlCount; ++i)
    EXPECT_EQ(Utf8FromWide(TextOf(form[static_cast<ControlIndex>(i)])), kControls[i].text) << kControls[i].name;
  RECT out = ClientRectOf(form[kOut], form.hwnd());
  EXPECT_EQ(out.left, 8);
  EXPECT_EQ(out.top, 184 + 16);
  EXPECT_EQ(out.right - out.left, 161);
  EXPECT_EQ(out.bottom - out.top, 129);
}

TEST(Win32Form, FollowsAChangeOfDpi) {
  TempDir temp;
  Form form(temp.path());
  RECT suggested{0, 0, 0, 0};  // what the system proposes: room for the client area at 192 dpi
  RECT frame{0, 0, TwipsToPixels(2655, 192), TwipsToPixels(5250, 192)};
  AdjustWindowRectEx(&frame, GetWindowLongW(form.hwnd(), GWL_STYLE), FALSE, GetWindowLongW(form.hwnd(), GWL_EXSTYLE));
  suggested.right = suggested.left + (frame.right - frame.left);
  suggested.bottom = suggested.top + (frame.bottom - frame.top);
  SendMessageW(form.hwnd(), WM_DPICHANGED, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&suggested));
  EXPECT_EQ(Form1Dpi(form.hwnd()), 192);
  ExpectLaidOutAt(form, 192);
  LOGFONTW font{};
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(form[kLabel2], WM_GETFONT, 0, 0)), sizeof font, &font);
  EXPECT_EQ(font.lfHeight, -MulDiv(8, 192, 72)) << "the font scales with the dpi";
}

TEST(Win32Form, ShowsTheWholeNoticeWithinItsLabel) {
  TempDir temp;
  Form form(temp.path());
  HWND label = form[kLabel2];
  RECT box;
  GetClientRect(label, &box);
  HDC dc = GetDC(label);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0)));
  std::wstring notice = TextOf(label);
  RECT need{0, 0, box.right, 0};
  DrawTextW(dc, notice.c_str(), -1, &need, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  SelectObject(dc, old);
  ReleaseDC(label, dc);
  EXPECT_EQ(notice.size(), 297u);
  EXPECT_LE(need.right, box.right);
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

HWND g_form = nullptr;

// Reads the failure box and the log behind it, then closes the box.
void CALLBACK CloseFailureBox(HWND, UINT, UINT_PTR timer, DWORD) {
  HWND box = FindWindowW(L"#32770", L"Kolvex Mod Installer");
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

TEST(Win32FormDeathTest, AFailedRunShowsTheBoxThenEndsTheProgram) {
  TempDir temp;
  LaySampleGame(temp.path());
  stdfs::remove(temp.path() / "sprites" / "weapon.spr");
  EXPECT_EXIT(
      {
        g_form = CreateForm1(GetModuleHandleW(nullptr), {[&temp] { return Utf8(temp.path()); }, CreateNativeFileSystem});
        ShowWindow(g_form, SW_SHOWNORMAL);
        SetTimer(nullptr, 0, 50, CloseFailureBox);
        PostMessageW(Form1Control(g_form, kCommand1), BM_CLICK, 0, 0);
        int code = RunForm1(g_form);
        std::fprintf(stderr, "open: %d\n", IsWindow(g_form) ? 1 : 0);
        std::exit(code);
      },
      ::testing::ExitedWithCode(1),
      "box: An error occured during installation. If your game does not work, restore the backup files under the "
      "BACKUP directory.    Error 53: File not found: .*weapon.spr.*\\s+log: Armada2.exe is present in program folder  "
      "Created backup folder  Starting backup\\s+open: 0");
}

}  // namespace
}  // namespace kolvex::testing
