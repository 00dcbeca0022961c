#pragma once
// The calls that share a store with the service account. Test programs
// that run under Wine put stand-ins here: Wine has neither that account
// nor file-encryption certificates.
#include "crypto/crypto.h"

namespace db::fileops {

struct ShareCalls {
  decltype(&crypto::AddCert) AddCert = crypto::AddCert;
  decltype(&crypto::ApplyACL) ApplyACL = crypto::ApplyACL;
};
ShareCalls& Share();

}  // namespace db::fileops
