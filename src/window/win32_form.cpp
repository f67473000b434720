#include "window/win32_form.h"

#include "window/form_controller.h"
#include "window/win32_taskbar.h"

#include <commctrl.h>
#include <shellapi.h>

#include <memory>


namespace kolvex {
namespace {

constexpr wchar_t kClassName[] = L"KolvexForm1";
constexpr int kFirstControlId = 100;
// The uninstall item, in the context menu and the window menu (whose own
// commands are multiples of 16 below 0xF000).
constexpr UINT kUninstallCommand = 0x0010;
constexpr DWORD kFormStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
// Posted by an elevated instance to itself: run the action at once.
constexpr UINT kRunAtOnce = WM_APP + 1;
constexpr DWORD kFormExStyle = 0;

// Newer user32 functions, looked up so that the program still starts on
// systems without them.
using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using AdjustWindowRectExForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);

template <typename Fn>
Fn User32(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

int DpiOf(HWND window) {
  static auto getDpiForWindow = User32<GetDpiForWindowFn>("GetDpiForWindow");
  if (getDpiForWindow) return static_cast<int>(getDpiForWindow(window));
  HDC dc = GetDC(window);
  int dpi = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(window, dc);
  return dpi;
}

RECT WindowRectFor(int clientW, int clientH, int dpi) {
  static auto adjust = User32<AdjustWindowRectExForDpiFn>("AdjustWindowRectExForDpi");
  RECT r{0, 0, clientW, clientH};
  if (adjust) {
    adjust(&r, kFormStyle, FALSE, kFormExStyle, static_cast<UINT>(dpi));
  } else {
    AdjustWindowRectEx(&r, kFormStyle, FALSE, kFormExStyle);
  }
  return r;
}

struct FormState {
  Win32FormOptions options;
  int dpi = 96;
  HFONT font = nullptr;
  HWND lastFocus = nullptr;  // the control to give the focus back to
  TaskbarProgress taskbar;
  int exitCode = 0;
  std::unique_ptr<Form1View> view;
  std::unique_ptr<Form1Controller> controller;
};

FormState* StateOf(HWND form) { return reinterpret_cast<FormState*>(GetWindowLongPtrW(form, GWLP_USERDATA)); }

std::wstring TextOf(HWND window) {
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

// A run is at work: no close, no menu, no second press.
bool Busy(HWND form) {
  const FormState* state = StateOf(form);
  return state && state->controller && state->controller->busy();
}

// Every control where the layout table puts it at the window's dpi, in the
// font of that dpi.
void ApplyLayout(HWND form, FormState& state) {
  HFONT old = state.font;
  state.font = CreateFontW(-MulDiv(kFontPoints, state.dpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                           DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                           DEFAULT_PITCH | FF_DONTCARE, L"MS Shell Dlg 2");
  for (int i = 0; i < kControlCount; ++i) {
    const PixelRect r = ClientPixelsOf(i, state.dpi);
    HWND control = Form1Control(form, static_cast<ControlIndex>(i));
    MoveWindow(control, r.x, r.y, r.w, r.h, TRUE);
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(state.font), TRUE);
  }
  if (old) DeleteObject(old);
}

LRESULT OnContextMenu(HWND form, LPARAM lParam, HWND edit);

// out: a multi-line edit asks for every key, Tab included; let Tab move the
// focus on instead, as in a dialog. And it closes its parent on Escape (it
// sends WM_CLOSE), which would take the log with it: Escape does nothing.
LRESULT CALLBACK OutProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
  if ((message == WM_KEYDOWN || message == WM_CHAR) && wParam == VK_ESCAPE) return 0;
  if (message == WM_CONTEXTMENU) return OnContextMenu(GetAncestor(edit, GA_ROOT), lParam, edit);
  LRESULT result = DefSubclassProc(edit, message, wParam, lParam);
  if (message == WM_GETDLGCODE && lParam) {
    const MSG* key = reinterpret_cast<const MSG*>(lParam);
    if (key->message == WM_KEYDOWN && key->wParam == VK_TAB && !(GetKeyState(VK_CONTROL) & 0x8000))
      result &= ~(DLGC_WANTALLKEYS | DLGC_WANTTAB | DLGC_WANTMESSAGE);
  }
  return result;
}

void CreateControls(HWND form, HINSTANCE instance) {
  for (int i = 0; i < kControlCount; ++i) {
    const ControlSpec& entry = kControls[i];
    const wchar_t* cls = L"STATIC";
    DWORD style = WS_CHILD | WS_VISIBLE;
    DWORD exStyle = 0;
    switch (entry.kind) {
      case ControlKind::kLabel:
        style |= SS_NOPREFIX | (entry.align == TextAlign::kCenter ? SS_CENTER : SS_LEFT);
        break;
      case ControlKind::kButton:
        cls = L"BUTTON";
        style |= WS_TABSTOP | BS_DEFPUSHBUTTON;
        break;
      case ControlKind::kFrame:
        cls = L"BUTTON";
        style |= BS_GROUPBOX;
        break;
      case ControlKind::kTextBox:
        cls = L"EDIT";
        style |= WS_TABSTOP | WS_VSCROLL | WS_CLIPSIBLINGS | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN;
        exStyle = WS_EX_CLIENTEDGE;
        break;
      case ControlKind::kForm: break;
    }
    if (entry.kind == ControlKind::kTextBox) {
      // What assistive technology reads out's name from: the label just
      // before it in the window order. The frame must lie beneath out (it
      // would paint over it), so a label of no size holds its caption there.
      CreateWindowExW(0, L"STATIC", WideFromUtf8(kControls[kFrame1].text).c_str(), WS_CHILD | WS_VISIBLE | SS_NOPREFIX,
                      0, 0, 0, 0, form, nullptr, instance, nullptr);
    }
    HWND control = CreateWindowExW(exStyle, cls, WideFromUtf8(entry.text).c_str(), style, 0, 0, 0, 0, form,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstControlId + i)), instance, nullptr);
    if (entry.kind == ControlKind::kTextBox) SetWindowSubclass(control, OutProc, 1, 0);
  }
  // The frame is drawn beneath out, not over it.
  SetWindowPos(Form1Control(form, kFrame1), HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

// Drops the clicks and keys that queued up while a run held the window.
void DropQueuedInput() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) {
  }
  while (PeekMessageW(&msg, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE)) {
  }
}

void ReportFailure(HWND form, FormState& state, std::string_view failureMessage, const std::string& what) {
  std::wstring text = WideFromUtf8(std::string(failureMessage) + "\r\n\r\n" + what);
  MessageBoxW(form, text.c_str(), WideFromUtf8(kFailureTitle).c_str(), MB_OK | MB_ICONERROR);
  // The program ends once the box is closed.
  state.exitCode = 1;
  DestroyWindow(form);
}

// What the controller asks of the Win32 window.
class Win32View final : public Form1View {
 public:
  explicit Win32View(HWND form) : form_(form) {}
  std::string OutText() override { return Utf8FromWide(TextOf(Form1Control(form_, kOut))); }
  void ShowOut(const std::string& text) override {
    HWND edit = Form1Control(form_, kOut);
    const std::wstring wide = WideFromUtf8(text);
    SetWindowTextW(edit, wide.c_str());
    // The newest line in view.
    const LPARAM end = static_cast<LPARAM>(wide.size());
    SendMessageW(edit, EM_SETSEL, static_cast<WPARAM>(end), end);
    SendMessageW(edit, EM_SCROLLCARET, 0, 0);
    UpdateWindow(edit);  // let the player see each step; input waits for the end
  }
  // The window asks the controller (no close, no menu while busy); the
  // cursor shows it, and shutdown waits for the run's end (WM_QUERYENDSESSION).
  void SetBusy(bool busy) override {
    SetCursor(LoadCursorW(nullptr, busy ? IDC_WAIT : IDC_ARROW));
    if (!busy) ShutdownBlockReasonDestroy(form_);
  }
  void ShowProgress(const std::string& title, int percent) override {
    SetWindowTextW(form_, WideFromUtf8(title).c_str());
    StateOf(form_)->taskbar.Show(form_, percent);
  }
  // Painting, timers and the system's messages (so that Windows never marks
  // the window "Not Responding"); no keys or clicks.
  void KeepAnswering() override {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));  // for the loop that ends the program
        return;
      }
      if ((msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST) ||
          (msg.message >= WM_MOUSEFIRST && msg.message <= WM_MOUSELAST))
        continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  void DropQueuedInput() override { kolvex::DropQueuedInput(); }
  void ShowFailure(std::string_view message, const std::string& what) override {
    ReportFailure(form_, *StateOf(form_), message, what);
  }
  bool OfferElevation(std::string_view message, const std::string& what, RunAction action) override {
    return AskToElevate(form_, OfferText(message, what, action));
  }
  Elevated StartElevated(RunAction action, std::string& why) override {
    FormState& state = *StateOf(form_);
    std::wstring self(32768, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    RECT where{};
    GetWindowRect(form_, &where);
    const Elevated started =
        state.options.startElevated(self, ElevatedArguments(action, {where.left, where.top}), form_, why);
    if (started == Elevated::kStarted) {
      state.exitCode = 0;  // the elevated instance goes on in its own window
      DestroyWindow(form_);
    }
    return started;
  }

 private:
  HWND form_;
};

void OnCommand1Click(HWND form) { StateOf(form)->controller->Install(); }

// The menu item: asks first, then uninstalls into out; nothing while a run
// is at work.
void OnUninstallItem(HWND form) {
  if (Busy(form)) return;
  if (MessageBoxW(form, WideFromUtf8(kUninstallQuestion).c_str(), WideFromUtf8(kFailureTitle).c_str(),
                  MB_YESNO | MB_ICONQUESTION) == IDYES)
    StateOf(form)->controller->Uninstall();
}

// --- message handlers ---

LRESULT OnCreate(HWND form, const CREATESTRUCTW* create) {
  auto* state = static_cast<FormState*>(create->lpCreateParams);
  SetWindowLongPtrW(form, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
  state->view = std::make_unique<Win32View>(form);
  state->controller = std::make_unique<Form1Controller>(*state->view, state->options.gameFolder,
                                                        state->options.createFileSystem, state->options.canElevate);
  state->dpi = DpiOf(form);
  CreateControls(form, create->hInstance);
  HMENU windowMenu = GetSystemMenu(form, FALSE);
  AppendMenuW(windowMenu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(windowMenu, MF_STRING, kUninstallCommand, WideFromUtf8(kUninstallItem).c_str());
  ApplyLayout(form, *state);
  RECT r = WindowRectFor(TwipsToPixels(kForm1.width, state->dpi), TwipsToPixels(kForm1.height, state->dpi), state->dpi);
  SetWindowPos(form, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  return 0;
}

// A right-click on the form, Shift+F10 or the Menu key (x and y are -1
// then: the menu opens by the focused control).
// The edit commands of out's own menu, with the messages that do them.
struct EditCommand {
  UINT id;
  const wchar_t* text;
  UINT message;
};
constexpr EditCommand kEditCommands[] = {
    {0x0101, L"&Undo", WM_UNDO},   {0x0102, L"Cu&t", WM_CUT},           {0x0103, L"&Copy", WM_COPY},
    {0x0104, L"&Paste", WM_PASTE}, {0x0105, L"&Delete", WM_CLEAR},      {0x0106, L"Select &All", EM_SETSEL},
};

// The context menu: on the form, "Uninstall the mod…"; in out, its edit
// commands too (in place of the edit control's own menu, which lacks it).
// Opened from the keyboard, its first item is selected, so that Enter
// chooses it.
LRESULT OnContextMenu(HWND form, LPARAM lParam, HWND edit) {
  POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
  const bool fromKeyboard = at.x == -1 && at.y == -1;
  if (fromKeyboard) {
    RECT r;
    HWND focus = GetFocus();
    GetWindowRect(focus && IsChild(form, focus) ? focus : form, &r);
    at = {r.left, r.top + (r.bottom - r.top) / 2};
  }
  HMENU menu = CreatePopupMenu();
  if (edit) {
    DWORD from = 0, to = 0;
    SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
    const bool selected = from != to, text = GetWindowTextLengthW(edit) > 0;
    for (const EditCommand& command : kEditCommands) {
      bool enabled = true;
      if (command.message == WM_UNDO) enabled = SendMessageW(edit, EM_CANUNDO, 0, 0) != 0;
      if (command.message == WM_CUT || command.message == WM_COPY || command.message == WM_CLEAR) enabled = selected;
      if (command.message == WM_PASTE) enabled = IsClipboardFormatAvailable(CF_UNICODETEXT) != 0;
      if (command.message == EM_SETSEL) enabled = text;
      AppendMenuW(menu, MF_STRING | (enabled ? 0 : MF_GRAYED), command.id, command.text);
      if (command.message == WM_UNDO || command.message == WM_CLEAR) AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    }
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  }
  AppendMenuW(menu, MF_STRING, kUninstallCommand, WideFromUtf8(kUninstallItem).c_str());
  if (fromKeyboard) PostMessageW(form, WM_KEYDOWN, VK_DOWN, 0);  // the menu's own loop takes it
  const UINT picked = static_cast<UINT>(
      TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, form, nullptr));
  DestroyMenu(menu);
  if (picked == kUninstallCommand) {
    OnUninstallItem(form);
  } else if (edit) {
    for (const EditCommand& command : kEditCommands)
      if (picked == command.id) SendMessageW(edit, command.message, 0, command.message == EM_SETSEL ? -1 : 0);
  }
  return 0;
}

// The same item in the window menu (Alt+Space).
LRESULT OnSysCommand(HWND form, WPARAM wParam, LPARAM lParam) {
  if ((wParam & 0xFFF0) == kUninstallCommand) {
    OnUninstallItem(form);
    return 0;
  }
  return DefWindowProcW(form, WM_SYSCOMMAND, wParam, lParam);
}

LRESULT OnCommand(HWND form, WPARAM wParam) {
  if (LOWORD(wParam) == kFirstControlId + kCommand1 && HIWORD(wParam) == BN_CLICKED) OnCommand1Click(form);
  return 0;
}

// As in a dialog: the focus goes back to the control that had it, at first
// to Command1.
LRESULT OnActivate(HWND form, WPARAM wParam) {
  FormState& state = *StateOf(form);
  if (LOWORD(wParam) == WA_INACTIVE) {
    HWND focus = GetFocus();
    if (focus && IsChild(form, focus)) state.lastFocus = focus;
  } else {
    SetFocus(state.lastFocus && IsWindow(state.lastFocus) ? state.lastFocus : Form1Control(form, kCommand1));
  }
  return 0;
}

LRESULT OnDpiChanged(HWND form, WPARAM wParam, const RECT* suggested) {
  FormState& state = *StateOf(form);
  state.dpi = HIWORD(wParam);
  ApplyLayout(form, state);
  SetWindowPos(form, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
               suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
  return 0;
}

// Shutdown or logoff: held back while a run works, with the reason Windows
// shows; at once when idle.
LRESULT OnQueryEndSession(HWND form) {
  if (!Busy(form)) return TRUE;  // (the reason went with the run: SetBusy)
  const bool uninstall = StateOf(form)->controller->running() == RunAction::kUninstall;
  ShutdownBlockReasonCreate(form, uninstall ? L"Uninstalling the Kolvex mod" : L"Installing the Kolvex mod");
  return FALSE;
}

LRESULT OnDestroy(HWND form) {
  FormState* state = StateOf(form);
  PostQuitMessage(state->exitCode);
  if (state->font) DeleteObject(state->font);
  SetWindowLongPtrW(form, GWLP_USERDATA, 0);
  delete state;
  return 0;
}

LRESULT CALLBACK Form1Proc(HWND form, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE: return OnCreate(form, reinterpret_cast<const CREATESTRUCTW*>(lParam));
    case WM_COMMAND: return OnCommand(form, wParam);
    case WM_CONTEXTMENU: return Busy(form) ? 0 : OnContextMenu(form, lParam, nullptr);
    case WM_CLOSE:
      if (Busy(form)) return 0;  // not while a run is at work
      return DefWindowProcW(form, message, wParam, lParam);
    case WM_SYSCOMMAND: return OnSysCommand(form, wParam, lParam);
    case WM_SETCURSOR:
      if (!Busy(form)) return DefWindowProcW(form, message, wParam, lParam);
      SetCursor(LoadCursorW(nullptr, IDC_WAIT));
      return TRUE;
    case WM_QUERYENDSESSION: return OnQueryEndSession(form);
    case WM_ENDSESSION:
      // The session ends all the same: the run stops as a kill would stop
      // it, and the next press finishes.
      if (wParam && Busy(form)) TerminateProcess(GetCurrentProcess(), 1);
      return 0;
    case WM_ACTIVATE: return OnActivate(form, wParam);
    case DM_GETDEFID: return MAKELRESULT(kFirstControlId + kCommand1, DC_HASDEFID);  // Enter presses Command1
    case WM_DPICHANGED: return OnDpiChanged(form, wParam, reinterpret_cast<const RECT*>(lParam));
    case WM_DESTROY: return OnDestroy(form);
    case kRunAtOnce:
      if (wParam == static_cast<WPARAM>(RunAction::kUninstall)) {
        StateOf(form)->controller->Uninstall();  // the first window asked already
      } else {
        StateOf(form)->controller->Install();
      }
      return 0;
    default: return DefWindowProcW(form, message, wParam, lParam);
  }
}

}  // namespace

HWND CreateForm1(HINSTANCE instance, const Win32FormOptions& options) {
  static bool registered = false;
  if (!registered) {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Form1Proc;
    wc.hInstance = instance;
    // The program's own icon (resource 1 of the exe; res/kolvex-icon.txt).
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    if (!wc.hIcon) wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);  // a program without it (the tests)
    wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), 0));
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kClassName;
    registered = RegisterClassExW(&wc) != 0;
  }
  auto state = std::make_unique<FormState>();
  state->options = options;
  const int x = options.at ? options.at->x : CW_USEDEFAULT, y = options.at ? options.at->y : CW_USEDEFAULT;
  HWND form = CreateWindowExW(kFormExStyle, kClassName, WideFromUtf8(kForm1.text).c_str(), kFormStyle, x, y,
                              CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, state.get());
  if (!form) return nullptr;
  state.release();  // the window owns it now
  if (options.runAtOnce) PostMessageW(form, kRunAtOnce, static_cast<WPARAM>(*options.runAtOnce), 0);
  return form;
}

int RunForm1(HWND form) {
  MSG msg{};
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (IsWindow(form) && IsDialogMessageW(form, &msg)) continue;  // Tab, Enter, Space
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}

HWND Form1Control(HWND form, ControlIndex index) { return GetDlgItem(form, kFirstControlId + index); }

std::string Form1LogText(HWND form) { return Utf8FromWide(TextOf(Form1Control(form, kOut))); }

int Form1Dpi(HWND form) { return StateOf(form)->dpi; }

}  // namespace kolvex
