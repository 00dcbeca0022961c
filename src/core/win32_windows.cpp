/*
 * Wraps Win32 calls for text conversion, error texts, the affinity count and the Wine check.
 * System messages arrive as UTF-16 and pass through Narrow, so the errors built here hold UTF-8.
 */
#include <windows.h>

#include <bit>

#include "core/spin.h"
#include "core/win32.h"

namespace core {

std::wstring Widen(std::string_view utf8) {
  // MultiByteToWideChar fails on a length of 0, so empty text is answered here.
  if (utf8.empty()) return {};
  // The first call only measures; the explicit length means no terminator is counted.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

Error WinError(std::string_view op, std::string_view object, unsigned long code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the buffer argument is really the address of `text`, hence the cast.
  // IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are passed.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string msg = n != 0 ? Narrow(std::wstring_view(text, n)) : "error";
  // The system allocated this buffer, and LocalFree is its matching release.
  if (text != nullptr) ::LocalFree(text);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
  return Error(fmt::format("{} {}: {} ({})", op, object, msg, code));
}

unsigned CpusInAffinity() {
  DWORD_PTR process = 0, system = 0;
  // Answering 1 on failure makes SeveralCpus false, so SpinBriefly checks once instead of
  // spinning.
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) return 1;
  // Each set bit is one CPU: a mask of binary 1011 gives 3.
  return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
}

Error LastWinError(std::string_view op, std::string_view object) { return WinError(op, object, ::GetLastError()); }

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace core
