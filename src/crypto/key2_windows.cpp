// Where the derived key 2 gets its device binding on Windows: the GUID of
// the volume the system drive is mounted from, as Win32_Volume names it.
#include <windows.h>

#include <cwctype>

#include "core/win32.h"
#include "crypto/internal.h"

namespace crypto {

core::Result<std::string> SystemVolumeUuid() {
  wchar_t windir[MAX_PATH] = {};
  const UINT n = ::GetSystemWindowsDirectoryW(windir, MAX_PATH);
  if (n < 3 || n >= MAX_PATH) return core::Fail(core::LastWinError("GetSystemWindowsDirectory", "system drive"));
  const std::wstring drive(windir, 3);  // "C:\"
  wchar_t volume[64] = {};
  if (!::GetVolumeNameForVolumeMountPointW(drive.c_str(), volume, 64))
    return core::Fail(core::LastWinError("GetVolumeNameForVolumeMountPoint", core::Narrow(drive)));
  // "\\?\Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\": the 36 characters between the braces.
  const std::wstring_view v(volume);
  const size_t open = v.find(L'{'), close = v.find(L'}');
  if (open == std::wstring_view::npos || close != open + 37)
    return core::Fail(core::Errorf("unexpected volume name {}", core::Narrow(v)));
  return core::Narrow(v.substr(open + 1, 36));
}

}  // namespace crypto
