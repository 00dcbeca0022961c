#!/usr/bin/env bash
# Builds the Windows dependency sysroot (OpenSSL, SQLite, curl, ICU's common
# library, GoogleTest, fmt, SQLiteCpp, CLI11, nlohmann-json) from Debian's
# source packages with mingw-w64, once, and prints its folder.
#
# The sysroot lives outside the checkout, keyed by the steps that build it
# (the functions below), the toolchain file and the compiler: a machine that
# has that sysroot skips the rebuild. Editing the rest of this script keeps
# the key.
#
#   JOBS                 parallel jobs (default: the processors)
#   PLENX_WINDOWS_CACHE  where sysroots live (default ~/.cache/plenx-windows-sysroot)
#
# The folder is the only line on standard output; progress goes to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
jobs=${JOBS:-$(nproc)}
triple=x86_64-w64-mingw32
toolchain=$src/cmake/mingw-w64-x86_64.cmake

PLENX_WINDOWS=1 scripts/bootstrap.sh >&2

exec 3>&2
log() { printf '[windows-sysroot] %s\n' "$*" >&3; }

as_root() { if [ "$(id -u)" -ne 0 ]; then sudo "$@"; else "$@"; fi; }

# Debian's source packages come from the machine's own mirror. Only
# bookworm main: a source the security suite lists but the mirror lacks
# would stop every unpack.
enable_sources() {
  local list=/etc/apt/sources.list.d/plenx-deb-src.sources
  [ -f "$list" ] && return 0
  local uri
  uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [ -n "$uri" ] || uri=http://deb.debian.org/debian
  printf 'Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uri" | as_root tee "$list" >/dev/null
  as_root apt-get update -qq
}

# The one folder an `apt-get source` unpacked, found by pattern (the
# version differs between mirrors' snapshots).
unpacked() {
  local dirs=( $1-[0-9]*/ )
  [ -d "${dirs[0]}" ] || { echo "no unpacked source for $1" >&2; exit 1; }
  echo "${dirs[0]%/}"
}

cmake_dep() {  # <source dir> <build dir> [cmake options...]
  local s=$1 b=$2; shift 2
  cmake -S "$s" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DPLENX_WINDOWS_SYSROOT="$out" \
    -DCMAKE_INSTALL_PREFIX="$out" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$b" -j"$jobs" >/dev/null
  cmake --install "$b" >/dev/null
}

build_sysroot() {
  enable_sources
  local work=$cache/work-$key
  out=$cache/$key.partial
  rm -rf "$work" "$out"
  mkdir -p "$work" "$out/include"
  cd "$work"
  log "fetching Debian sources"
  apt-get source -qq openssl sqlite3 curl icu fmtlib sqlitecpp cli11 nlohmann-json3 >/dev/null 2>&1

  log "OpenSSL"
  (cd "$(unpacked openssl)" &&
    ./Configure mingw64 --cross-compile-prefix=$triple- no-shared no-tests \
      --prefix="$out" --libdir=lib >/dev/null &&
    make -j"$jobs" build_libs >/dev/null && make install_dev >/dev/null)

  log "SQLite"
  # The amalgamation is generated natively, then compiled for Windows.
  (cd "$(unpacked sqlite3)" && mkdir -p native && cd native &&
    ../configure --disable-tcl >/dev/null && make sqlite3.c >/dev/null &&
    $triple-gcc-posix -O2 -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_SECURE_DELETE \
      -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_THREADSAFE=1 \
      -c sqlite3.c -o sqlite3.o &&
    $triple-gcc-ar-posix rcs "$out/lib/libsqlite3.a" sqlite3.o &&
    cp sqlite3.h sqlite3ext.h "$out/include/")

  log "curl"
  # Debian switches curl's TLS to NSS and GnuTLS; the Windows build uses
  # OpenSSL, so those two patches are taken back.
  (cd "$(unpacked curl)" &&
    patch -R -p1 -s < debian/patches/99_nss.patch &&
    patch -R -p1 -s < debian/patches/90_gnutls.patch)
  cmake_dep "$(unpacked curl)" curl-build -DCURL_USE_OPENSSL=ON -DHTTP_ONLY=ON \
    -DCURL_DISABLE_LDAP=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_ZLIB=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none

  log "ICU"
  # Only the common library: the case folding and character properties the
  # agent asks for have their tables compiled in, and the stub data library
  # stands in for the data file. Consumers define U_STATIC_IMPLEMENTATION.
  (cd "$(unpacked icu)/source" && mkdir -p obj &&
    printf '%s\n' common/*.cpp stubdata/stubdata.cpp |
      xargs -P"$jobs" -I{} sh -c "$triple-g++-posix -O2 -DU_COMMON_IMPLEMENTATION \
        -DU_STATIC_IMPLEMENTATION -Icommon -c {} -o obj/\$(echo {} | tr / _).o" &&
    $triple-gcc-ar-posix rcs "$out/lib/libicuuc.a" obj/*.o &&
    mkdir -p "$out/include/unicode" && cp common/unicode/*.h "$out/include/unicode/")

  log "GoogleTest, fmt, SQLiteCpp, CLI11, nlohmann-json"
  cmake_dep /usr/src/googletest gtest-build -Dgtest_disable_pthreads=OFF
  cmake_dep "$(unpacked fmtlib)" fmt-build -DFMT_TEST=OFF -DFMT_DOC=OFF
  cmake_dep "$(unpacked sqlitecpp)" sqlitecpp-build -DSQLITECPP_INTERNAL_SQLITE=OFF \
    -DSQLITECPP_RUN_CPPLINT=OFF -DSQLITECPP_RUN_CPPCHECK=OFF -DSQLITECPP_BUILD_TESTS=OFF \
    -DSQLITECPP_BUILD_EXAMPLES=OFF -DSQLite3_INCLUDE_DIR="$out/include" \
    -DSQLite3_LIBRARY="$out/lib/libsqlite3.a"
  cmake_dep "$(unpacked cli11)" cli11-build -DCLI11_BUILD_TESTS=OFF -DCLI11_BUILD_EXAMPLES=OFF \
    -DCLI11_BUILD_DOCS=OFF
  cmake_dep "$(unpacked nlohmann-json3)" json-build -DJSON_BuildTests=OFF
  # Boost is used header-only.
  ln -s /usr/include/boost "$out/include/boost"

  cd "$src"
  rm -rf "$work"
  # Built under a temporary name so that a half-built sysroot is never taken.
  sed -i "s|$out|$sysroot|g" "$out"/lib/pkgconfig/*.pc
  mv "$out" "$sysroot"
}

key=$( { declare -f enable_sources unpacked cmake_dep build_sysroot; cat "$toolchain"
         $triple-g++-posix --version; } | sha256sum | cut -c1-16)
cache=${PLENX_WINDOWS_CACHE:-$HOME/.cache/plenx-windows-sysroot}
sysroot=$cache/$key

if [ ! -d "$sysroot" ]; then
  start=$SECONDS
  mkdir -p "$cache"
  buildlog=$cache/build-$key.log
  log "building the dependency sysroot $sysroot (output in $buildlog)"
  # The dependencies' own warnings go to the log; its end is shown on failure.
  # Not as an `if` condition: that would switch errexit off inside.
  set +e
  (set -e; build_sysroot) >"$buildlog" 2>&1
  rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    tail -n 40 "$buildlog" >&2
    log "the dependency build failed"
    exit 1
  fi
  log "sysroot built in $((SECONDS - start)) s"
fi
echo "$sysroot"
