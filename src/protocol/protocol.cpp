#include "protocol/protocol.h"

#include <algorithm>

namespace protocol {

void MaskSensitive(UserInfos& infos) {
  for (auto& u : infos.Users) {
    u.HashMeta = kMaskedValue;
    u.HashType = kMaskedValue;
    u.SrpSalt = kMaskedValue;
    u.SrpVerifier = kMaskedValue;
    u.TOTPKey = kMaskedValue;
  }
}

std::string MaskUrl(std::string_view url) {
  std::string out(url.substr(0, url.find_first_of("?#")));
  if (out.size() < url.size()) out += "?" + std::string(kMaskedValue);
  const size_t scheme = out.find("://");
  const size_t authStart = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t authEnd = std::min(out.find('/', authStart), out.size());
  const size_t at = out.rfind('@', authEnd == 0 ? 0 : authEnd - 1);
  if (scheme != std::string::npos && at != std::string::npos && at >= authStart && at < authEnd)
    out.replace(authStart, at - authStart, kMaskedValue);
  return out;
}

}  // namespace protocol
