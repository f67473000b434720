// The binary security descriptor an SDDL string stands for, as the system
// makes it (Windows tests).
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <string>

namespace kolvex::testing {

inline std::string SddlDescriptor(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR made = nullptr;
  ULONG size = 0;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &made, &size)) {
    ADD_FAILURE() << "not SDDL Windows reads (error " << GetLastError() << ")";
    return {};
  }
  std::string bytes(static_cast<const char*>(made), size);
  LocalFree(made);
  return bytes;
}

}  // namespace kolvex::testing
