#include "window/win32_taskbar.h"

#include <objbase.h>
#include <shobjidl.h>

namespace kolvex {
namespace {

// The shell's taskbar object, and its interface (as the SDK names them).
constexpr CLSID kTaskbarList = {0x56FDF344, 0xFD6D, 0x11d0, {0x95, 0x8A, 0x00, 0x60, 0x97, 0xC9, 0xA0, 0x90}};
constexpr IID kTaskbarList3 = {0xEA1AFB91, 0x9E28, 0x4B86, {0x90, 0xE9, 0x9E, 0x9F, 0x8A, 0x5E, 0xEF, 0xAF}};

using CoInitializeExFn = HRESULT(WINAPI*)(LPVOID, DWORD);
using CoCreateInstanceFn = HRESULT(WINAPI*)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);

}  // namespace

TaskbarProgress::~TaskbarProgress() {
  if (list_) static_cast<ITaskbarList3*>(list_)->Release();
}

bool TaskbarProgress::Ready() {
  if (tried_) return list_ != nullptr;
  tried_ = true;
  ole_ = LoadLibraryW(L"ole32.dll");  // one of the KnownDLLs: loaded from the system folder only
  if (!ole_) return false;
  const auto initialize =
      reinterpret_cast<CoInitializeExFn>(reinterpret_cast<void*>(GetProcAddress(ole_, "CoInitializeEx")));
  const auto create =
      reinterpret_cast<CoCreateInstanceFn>(reinterpret_cast<void*>(GetProcAddress(ole_, "CoCreateInstance")));
  if (!initialize || !create) return false;
  const HRESULT initialized = initialize(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(initialized) && initialized != RPC_E_CHANGED_MODE) return false;
  void* list = nullptr;
  if (FAILED(create(kTaskbarList, nullptr, CLSCTX_INPROC_SERVER, kTaskbarList3, &list)) || !list) return false;
  if (FAILED(static_cast<ITaskbarList3*>(list)->HrInit())) {
    static_cast<ITaskbarList3*>(list)->Release();
    return false;
  }
  list_ = list;
  return true;
}

void TaskbarProgress::Show(HWND window, int percent) {
  if (!Ready()) return;
  auto* list = static_cast<ITaskbarList3*>(list_);
  if (percent < 0) {
    list->SetProgressState(window, TBPF_NOPROGRESS);
    return;
  }
  list->SetProgressState(window, TBPF_NORMAL);
  list->SetProgressValue(window, static_cast<ULONGLONG>(percent), 100);
}

}  // namespace kolvex
