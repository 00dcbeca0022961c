#!/usr/bin/env bash
# build-deb.sh [--from-source] BUILD_DIR VERSION OUT_DIR
# Builds the Debian package with debian/rules (dpkg-buildpackage -b) and
# writes OUT_DIR/mervane-service_VERSION_ARCH.deb; prints its path.
#   --from-source  configure and build BUILD_DIR here, hardened with the
#                  flags of dpkg-buildflags (the release package);
#   otherwise      package the already built BUILD_DIR as it is (quick
#                  packages for the tests).
# PLENX_DEB_COMPRESS picks dpkg-deb's compressor (default xz);
# PLENX_SIGNING_KEY=FILE ships FILE as the upgrades' signing key.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source=$(dirname "$here")
mode=prebuilt
if [ "${1:-}" = --from-source ]; then mode=source; shift; fi
[ $# -eq 3 ] || { echo "usage: $0 [--from-source] BUILD_DIR VERSION OUT_DIR" >&2; exit 2; }
mkdir -p "$1" "$3"
build=$(realpath "$1")
version=$2
out=$(realpath "$3")
package=mervane-service
arch=$(dpkg --print-architecture)

# debhelper writes into debian/ and puts the packages beside it: work on a
# private copy, so the source tree stays clean and two builds never meet.
# CMake keeps the source path in its cache, so a build from source uses the
# same work path every time.
if [ "$mode" = source ]; then
  work=$build.work
  rm -rf "$work"
  mkdir "$work"
else
  work=$(mktemp -d "$out/deb-work.XXXXXX")
fi
trap 'rm -rf "$work"' EXIT
tree=$work/$package
mkdir "$tree"
cp -r "$source/debian" "$tree/debian"
# The source tree as links beside the copy (debhelper wants it below the
# current folder); build folders stay out.
for entry in "$source"/*; do
  case "$(basename "$entry")" in debian | build*) ;; *) ln -s "$entry" "$tree/" ;; esac
done
sed -i "1s/([^)]*)/($version)/" "$tree/debian/changelog"

if [ -n "${PLENX_SIGNING_KEY:-}" ]; then PLENX_SIGNING_KEY=$(realpath "$PLENX_SIGNING_KEY"); export PLENX_SIGNING_KEY; fi
export PLENX_DEB_COMPRESS=${PLENX_DEB_COMPRESS:-}
checks=()
if [ "$mode" = source ]; then
  export PLENX_BUILDDIR=$build
  if command -v ccache >/dev/null; then
    export PLENX_CMAKE_ARGS="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
  fi
else
  export PLENX_PREBUILT=$build
  # Nothing is compiled: the build dependencies and a debug symbols package
  # do not matter for a quick package.
  checks=(-d)
  export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-} noddebs"
fi

log=$work/build.log
if ! (cd "$tree" && dpkg-buildpackage -b -us -uc -nc "${checks[@]}") >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
for f in "$work"/*.deb; do mv "$f" "$out/"; done
echo "$out/${package}_${version}_${arch}.deb"
