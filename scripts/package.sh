#!/usr/bin/env bash
# Builds the agent's Debian package with debhelper (hardened, in build/deb)
# and prints its path: build/mervane-service_<agent version>_<arch>.deb.
#   --signing-key PUBKEY.pem  ship this public key as the upgrade signing key
#                             (/usr/share/mervane-service/upgrade-signing-key.pem):
#                             the agent then runs only upgrades signed with it.
set -euo pipefail
key=""
while [ $# -gt 0 ]; do
  case $1 in
    --signing-key) [ $# -ge 2 ] || { echo "--signing-key needs a file" >&2; exit 2; }; key=$2; shift 2 ;;
    --signing-key=*) key=${1#--signing-key=}; shift ;;
    *) echo "usage: $0 [--signing-key PUBKEY.pem]" >&2; exit 2 ;;
  esac
done
if [ -n "$key" ]; then
  key=$(realpath "$key")
  openssl pkey -pubin -in "$key" -noout 2>/dev/null || { echo "$key is not a PEM public key" >&2; exit 2; }
fi
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
build=${BUILD_DIR:-build}
version=$(sed -n 's/.*kAgentVersion\[\] = "\([^"]*\)".*/\1/p' src/core/version.cpp)
PLENX_SIGNING_KEY=$key packaging/build-deb.sh --from-source "$build/deb" "$version" "$build"
