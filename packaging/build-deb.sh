#!/usr/bin/env bash
# build-deb.sh BUILD_DIR VERSION OUT_DIR: stages the installed tree of an
# already built BUILD_DIR and writes OUT_DIR/mervane-service_VERSION_ARCH.deb.
# PLENX_DEB_COMPRESS picks dpkg-deb's compressor (default xz).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1")
version=$2
out=$(realpath "$3")
package=mervane-service
arch=$(dpkg --print-architecture)

work=$(mktemp -d "$build/deb-stage.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/root
DESTDIR=$stage cmake --install "$build" --prefix /usr --strip >/dev/null

doc=$stage/usr/share/doc/$package
install -d -m 0755 "$doc"
install -m 0644 "$here/deb/copyright" "$doc/copyright"
sed "s/@VERSION@/$version/; s/@DATE@/$(date -R -d @"${SOURCE_DATE_EPOCH:-$(stat -c %Y "$here/deb/changelog.in")}")/" \
  "$here/deb/changelog.in" | gzip -9n >"$doc/changelog.Debian.gz"
chmod 0644 "$doc/changelog.Debian.gz"

# Runtime dependencies from the libraries the binaries link.
elves=()
while IFS= read -r f; do
  if [ "$(head -c 4 "$f" | tail -c 3)" = ELF ]; then elves+=("$f"); fi
done < <(find "$stage" -type f -perm -u+x)
mkdir -p "$work/shlibs/debian"
touch "$work/shlibs/debian/control"
shlibs=$(cd "$work/shlibs" && dpkg-shlibdeps -O "${elves[@]}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')

install -d -m 0755 "$stage/DEBIAN"
for s in config postinst prerm postrm; do install -m 0755 "$here/deb/$s" "$stage/DEBIAN/$s"; done
install -m 0644 "$here/deb/templates" "$stage/DEBIAN/templates"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat >"$stage/DEBIAN/control" <<CONTROL
Package: $package
Version: $version
Architecture: $arch
Maintainer: Quorith Plenx Agent Team <plenx-agent@quorith.invalid>
Installed-Size: $size
Depends: $shlibs, passwd, debconf (>= 0.5) | debconf-2.0, init-system-helpers (>= 1.62)
Recommends: systemd
Section: admin
Priority: optional
Description: Quorith Plenx Identity Agent Service
 The identity agent ties this computer to a cloud identity directory. It
 keeps a signed TLS WebSocket session with the cloud service, maps the
 directory's users onto the local accounts that already exist, stores SRP
 verifiers so that sign-ins can be proved even offline, serves the sign-in
 component over a local socket, reports the device and follows its
 lifecycle, including upgrades offered by the cloud service.
CONTROL

deb=$out/${package}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Z"${PLENX_DEB_COMPRESS:-xz}" --build "$stage" "$deb" >/dev/null
echo "$deb"
