// Going on as administrator, on Windows: what the window offers after a run
// the system refused before any change, and how the elevated instance is
// started and told what to do.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/win32_text.h"
#include "window/form_controller.h"

namespace kolvex {

// Starts `program` with `parameters` elevated ("runas"), the prompt owned by
// `owner`; `why`: what failed.
using StartElevatedFn =
    std::function<Elevated(const std::wstring& program, const std::wstring& parameters, HWND owner, std::string& why)>;
// ShellExecuteExW with the verb "runas": Windows asks for consent or for an
// administrator's password; a declined prompt is kDeclined.
Elevated RunAsAdministrator(const std::wstring& program, const std::wstring& parameters, HWND owner, std::string& why);

// The offer's words below the failure (`message`, `what`), and the box that
// asks them: true for Yes.
std::wstring OfferText(std::string_view message, const std::string& what, RunAction action);
bool AskToElevate(HWND form, const std::wstring& text);

// The arguments that start this program elevated for `action` in a window
// at `at`, and their reading (false where they are not such arguments).
std::wstring ElevatedArguments(RunAction action, POINT at);
bool ReadElevatedArguments(const std::vector<std::string>& args, RunAction& action, POINT& at);

}  // namespace kolvex
