#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need.
# Idempotent: apt-get update runs only when something is missing.
# PLENX_WINDOWS=1 adds the mingw-w64 cross toolchain (posix thread model)
# and Wine for the Windows build (scripts/build-windows.sh).
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libssl-dev openssl
  libsqlite3-dev libsqlitecpp-dev sqlite3
  libboost-dev libboost-system-dev
  libcurl4-openssl-dev curl
  nlohmann-json3-dev
  libfmt-dev
  libcli11-dev
  libacl1-dev acl
  libsystemd-dev
  libicu-dev
  libblkid-dev
  libpam0g-dev libpam-wrapper libnss-wrapper pamtester
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  passwd login procps
  dpkg-dev debhelper fakeroot lintian
  systemd-container mmdebstrap tmux openssh-client
  iproute2 nftables
)
if [ "${PLENX_WINDOWS:-0}" = 1 ]; then
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 tcl googletest
    wixl msitools)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
