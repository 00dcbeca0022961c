/*
 * Asks for a password at the console with echo off and returns it as UTF-8. Without a console to
 * read from it gives none; without one to write to it still reads, just without a prompt.
 */
#include <windows.h>

#include "core/win32.h"
#include "password.h"

std::optional<std::string> PromptPassword() {
  // The console itself, even when standard input is redirected.
  HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return std::nullopt;
  HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  const bool isConsole = ::GetConsoleMode(in, &mode) != 0;
  // Line input makes the read wait for Enter and lets the user correct typing; the saved mode is
  // put back after the loop.
  if (isConsole) ::SetConsoleMode(in, (mode & ~ENABLE_ECHO_INPUT) | ENABLE_LINE_INPUT);
  DWORD n = 0;
  if (out != INVALID_HANDLE_VALUE) ::WriteConsoleW(out, L"Password: ", 10, &n, nullptr);
  std::wstring line;
  wchar_t c;
  while (::ReadConsoleW(in, &c, 1, &n, nullptr) && n == 1 && c != L'\n') {
    // Enter arrives as CR LF, and only the LF ends the loop.
    if (c != L'\r') line += c;
  }
  if (isConsole) ::SetConsoleMode(in, mode);
  if (out != INVALID_HANDLE_VALUE) {
    ::WriteConsoleW(out, L"\r\n", 2, &n, nullptr);
    ::CloseHandle(out);
  }
  ::CloseHandle(in);
  std::string utf8 = core::Narrow(line);
  ::SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
  return utf8;
}
