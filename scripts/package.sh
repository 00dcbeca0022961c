#!/usr/bin/env bash
# Builds the agent's Debian package with debhelper (hardened, in build/deb)
# and prints its path: build/mervane-service_<agent version>_<arch>.deb.
#   --signing-key PUBKEY.pem  ship PUBKEY.pem as the public key that offered
#                             upgrades are checked against
set -euo pipefail
cd "$(dirname "$0")/.."
signing_key=
while [ $# -gt 0 ]; do
  case "$1" in
  --signing-key) signing_key=${2:?--signing-key needs a file}; shift 2 ;;
  --signing-key=*) signing_key=${1#*=}; shift ;;
  *) echo "usage: $0 [--signing-key PUBKEY.pem]" >&2; exit 2 ;;
  esac
done
if [ -n "$signing_key" ] && [ ! -r "$signing_key" ]; then
  echo "package.sh: cannot read the signing key $signing_key" >&2
  exit 1
fi
scripts/bootstrap.sh
build=${BUILD_DIR:-build}
version=$(sed -n 's/.*kAgentVersion\[\] = "\([^"]*\)".*/\1/p' src/core/version.h)
PLENX_SIGNING_KEY=$signing_key packaging/build-deb.sh --from-source "$build/deb" "$version" "$build"
