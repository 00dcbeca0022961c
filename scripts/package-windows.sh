#!/usr/bin/env bash
# Builds the agent's Windows Installer package from a Windows tree with wixl:
#   scripts/package-windows.sh [BUILD_DIR] [OUT_DIR]
# gives OUT_DIR/mervane-service-<version>-x64.msi (BUILD_DIR and OUT_DIR
# default to build-windows). The package's version is the agent's as
# major.minor.build ("1.0.0-00164" packs as 1.0.164): Windows Installer
# compares only the first three fields, and the build number is what grows.
#
#   MSI_VERSION     another package version (tests build an older and a newer one)
#   MSI_AGENT, MSI_PROVISION  other programs to pack under the agent's and
#                   the provisioning tool's names (the Wine tests pack the
#                   builds with stand-ins for what Wine lacks)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=$(realpath "${1:-build-windows}")
out=$(realpath -m "${2:-$build}")

command -v wixl >/dev/null || PLENX_WINDOWS=1 scripts/bootstrap.sh

agent_version=$(sed -n 's/.*kAgentVersion\[\] = "\([^"]*\)".*/\1/p' src/core/version.cpp)
if [ -z "${MSI_VERSION:-}" ]; then
  base=${agent_version%%-*}
  build_number=$((10#${agent_version#*-}))
  MSI_VERSION=${base%.*}.$build_number
fi
[[ $MSI_VERSION =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "package version '$MSI_VERSION' is not a.b.c" >&2; exit 1; }

program() {  # <target's file in the tree>
  local f
  f=$(find "$build" -name "$1" -type f -not -path '*/CMakeFiles/*' | head -n1)
  [ -n "$f" ] || { echo "no $1 in $build (build the Windows tree first)" >&2; exit 1; }
  echo "$f"
}
agent=${MSI_AGENT:-$(program PlenxIdentityAgent.exe)}
provision=${MSI_PROVISION:-$(program plenx-provision.exe)}
signin=$(program plenx-signin.exe)
status=$(program plenx-status.exe)

mkdir -p "$out"
msi=$out/mervane-service-$MSI_VERSION-x64.msi
# wixl finds sources relative to the description: both go to a staging
# folder, the programs under their installed names.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$src/packaging/windows/mervane-service.wxs" "$stage/"
cp "$agent" "$stage/PlenxIdentityAgent.exe"
cp "$provision" "$stage/plenx-provision.exe"
cp "$signin" "$stage/plenx-signin.exe"
cp "$status" "$stage/plenx-status.exe"
# wixl warns about every attribute it does not know (Secure among them):
# only its errors are shown.
(cd "$stage" && wixl -a x64 -o "$msi" -D Version="$MSI_VERSION" mervane-service.wxs) 2> >(grep -v -e 'WARNING' -e '^$' >&2)
# wixl ignores Secure="yes": the values given on the command line reach the
# installation's system part only when listed here.
secure=$(msiinfo export "$msi" Property | awk -F'\t' '$1 == "SecureCustomProperties" {print $2}')
msibuild "$msi" -q "UPDATE \`Property\` SET \`Value\` = '${secure:+$secure;}DOMAIN;TENANT;UPGRADEKEY' WHERE \`Property\` = 'SecureCustomProperties'"
echo "$msi"
