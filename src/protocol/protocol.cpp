#include "protocol/protocol.h"

namespace protocol {

void MaskSensitive(UserInfos& infos) {
  for (auto& u : infos.Users) {
    u.HashMeta = MaskedValue;
    u.HashType = MaskedValue;
    u.SrpSalt = MaskedValue;
    u.SrpVerifier = MaskedValue;
    u.TOTPKey = MaskedValue;
  }
}

}  // namespace protocol
