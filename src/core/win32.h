#pragma once
// What the Windows sides of the modules share: text in the system's UTF-16
// and Win32 error codes as errors. Windows only.
#ifndef _WIN32
#error "core/win32.h is for the Windows build"
#endif

#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// A Win32 error code as an error naming the operation and the object,
// e.g. "CreateFile C:/x: The system cannot find the file specified. (2)".
Error WinError(std::string_view op, std::string_view object, unsigned long code);
// The same for the calling thread's last error.
Error LastWinError(std::string_view op, std::string_view object);

// Whether this process runs under Wine (its ntdll exports wine_get_version):
// tests skip what Wine does not provide.
bool UnderWine();

}  // namespace core
