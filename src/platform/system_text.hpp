// The system's own wording for a Windows error code, for the platform's
// Win32 files (defined in platform_win32.cpp).  Without <windows.h>: an
// error code (DWORD) is an unsigned long there.
#pragma once

#include <string>

namespace platform {

// FormatMessage's text, trimmed, with the code for searching: "Access is
// denied (error 5)"; "unknown error (error N)" when the system has none.
std::string system_text(unsigned long code);

}  // namespace platform
