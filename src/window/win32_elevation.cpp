// Going on as administrator, on Windows: the offer's words and its box, the
// elevated start ("runas"), and the arguments that hand the first window's
// action and place to the elevated instance.
#include "window/win32_elevation.h"

#include <commctrl.h>
#include <shellapi.h>

#include "window/form_layout.h"

namespace kolvex {

// The offer's words below the failure, and the box that asks them.
std::wstring OfferText(std::string_view message, const std::string& what, RunAction action) {
  return WideFromUtf8(std::string(message) + "\r\n\r\n" + what +
                      "\r\n\r\nWindows lets only an administrator change this game folder. " +
                      (action == RunAction::kInstall ? "Install" : "Uninstall") + " as administrator?");
}

namespace {

HRESULT CALLBACK ShieldOnYes(HWND dialog, UINT notification, WPARAM, LPARAM, LONG_PTR) {
  if (notification == TDN_CREATED) SendMessageW(dialog, TDM_SET_BUTTON_ELEVATION_REQUIRED_STATE, IDYES, TRUE);
  return S_OK;
}

}  // namespace

// A task dialog where the system has one (comctl32 6), with the shield on
// Yes; looked up, as the exe imports only what Windows 7 has under any
// manifest. Elsewhere a message box.
bool AskToElevate(HWND form, const std::wstring& text) {
  using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
  const auto taskDialog = reinterpret_cast<TaskDialogIndirectFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"comctl32.dll"), "TaskDialogIndirect")));
  const std::wstring title = WideFromUtf8(kFailureTitle);
  if (taskDialog) {
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.hwndParent = form;
    config.dwCommonButtons = TDCBF_YES_BUTTON | TDCBF_NO_BUTTON;
    config.pszWindowTitle = title.c_str();
    config.pszMainIcon = TD_WARNING_ICON;
    config.pszContent = text.c_str();
    config.nDefaultButton = IDYES;
    config.pfCallback = ShieldOnYes;
    int pressed = 0;
    if (SUCCEEDED(taskDialog(&config, &pressed, nullptr, nullptr))) return pressed == IDYES;
  }
  return MessageBoxW(form, text.c_str(), title.c_str(), MB_YESNO | MB_ICONWARNING) == IDYES;
}

Elevated RunAsAdministrator(const std::wstring& program, const std::wstring& parameters, HWND owner, std::string& why) {
  using ShellExecuteExWFn = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);
  // shell32 is one of the system's known DLLs: it comes from its folder only.
  const auto run = reinterpret_cast<ShellExecuteExWFn>(
      reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(L"shell32.dll"), "ShellExecuteExW")));
  if (!run) {
    why = "this Windows cannot start a program as administrator";
    return Elevated::kFailed;
  }
  // No program starts by a path of MAX_PATH characters or more: its short
  // name (where its volume keeps short names) is one Windows can start.
  std::wstring file = program;
  if (file.size() >= MAX_PATH) {
    std::wstring shortName(file.size() + 5, L'\0');
    shortName.resize(GetShortPathNameW((L"\\\\?\\" + file).c_str(), shortName.data(), static_cast<DWORD>(shortName.size())));
    if (shortName.size() <= 4 || shortName.size() >= MAX_PATH + 4) {
      why = "its path is too long; move the game folder to a shorter path";
      return Elevated::kFailed;
    }
    file = shortName.substr(4);  // without the \\?\ the long name needed
  }
  // Wine gives the new process the token of the one that starts it: the
  // instance started as administrator is told it is elevated, as Windows
  // would make it (the program reads that only under Wine), and this one
  // keeps what it was told.
  constexpr wchar_t kWineToken[] = L"KOLVEX_WINE_TOKEN";
  wchar_t told[16] = {};
  const DWORD toldSize = GetEnvironmentVariableW(kWineToken, told, 16);
  const bool wine = RunsUnderWine();
  if (wine) SetEnvironmentVariableW(kWineToken, L"elevated");
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.hwnd = owner;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  const bool started = run(&info);
  const DWORD code = GetLastError();
  if (wine) SetEnvironmentVariableW(kWineToken, toldSize > 0 && toldSize < 16 ? told : nullptr);
  if (started) return Elevated::kStarted;
  if (code == ERROR_CANCELLED) return Elevated::kDeclined;
  why = "Windows could not start it as administrator: " + SystemText(code);
  return Elevated::kFailed;
}

// --elevated install|uninstall X Y: an option no player types (the usage
// does not name it), which only opens the window and runs what it says.
constexpr char kElevatedOption[] = "--elevated";

std::wstring ElevatedArguments(RunAction action, POINT at) {
  return WideFromUtf8(std::string(kElevatedOption) + (action == RunAction::kInstall ? " install " : " uninstall ") +
                      std::to_string(at.x) + " " + std::to_string(at.y));
}

bool ReadElevatedArguments(const std::vector<std::string>& args, RunAction& action, POINT& at) {
  if (args.size() != 4 || args[0] != kElevatedOption) return false;
  if (args[1] == "install") {
    action = RunAction::kInstall;
  } else if (args[1] == "uninstall") {
    action = RunAction::kUninstall;
  } else {
    return false;
  }
  auto number = [](const std::string& text, LONG& value) {
    if (text.empty() || text.size() > 7) return false;
    size_t k = text[0] == '-' ? 1 : 0;
    if (k == text.size()) return false;
    long n = 0;
    for (; k < text.size(); ++k) {
      if (text[k] < '0' || text[k] > '9') return false;
      n = n * 10 + (text[k] - '0');
    }
    value = text[0] == '-' ? -n : n;
    return true;
  };
  return number(args[2], at.x) && number(args[3], at.y);
}

}  // namespace kolvex
