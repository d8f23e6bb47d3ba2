#!/usr/bin/env bash
# Packs a controller executable into the board package manless_<version>_<arch>.deb:
#   /usr/lib/manless/manless           the executable
#   /usr/lib/manless/manless_intercom.so  the intercom module, loaded by the
#                                      executable when the intercom is on
#   /usr/share/manless/media/          the spoken prompt set (scripts/generate-prompts.sh)
#   /etc/manless/config.yaml           sample settings, mode 0600, a conffile
#   /var/lib/manless/                  working folder: links to the four above,
#                                      logs, CSV records, self-updates
#   /lib/systemd/system/manless.service
#
#   scripts/package-deb.sh [--arch arm64] [--binary build-arm64/manless] [--out build-arm64]
#                          [--module <binary's folder>/manless_intercom.so]
#
# Needs dpkg-dev (and lintian to check the result, run when installed).
set -euo pipefail
cd "$(dirname "$0")/.."

arch=arm64 binary=build-arm64/manless out=build-arm64 module=""
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch="$2"; shift 2 ;;
    --binary) binary="$2"; shift 2 ;;
    --module) module="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    *) echo "usage: $0 [--arch ARCH] [--binary FILE] [--module FILE] [--out DIR]" >&2; exit 2 ;;
  esac
done
[ -x "$binary" ] || { echo "package-deb: no executable at $binary" >&2; exit 1; }
# The build puts the intercom module beside the executable.
[ -n "$module" ] || module="$(dirname "$binary")/manless_intercom.so"
[ -f "$module" ] || { echo "package-deb: no intercom module at $module" >&2; exit 1; }
# The prompt set: the native build's, else generated next to the package.
media=build/media
if [ ! -f "$media/.complete" ]; then
  media="$out/media"
  [ -d "$media/v2" ] || bash scripts/generate-prompts.sh "$media"
fi

version="$(sed -n 's/^project(manless VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
case "$arch" in
  arm64) triplet=aarch64-linux-gnu strip=aarch64-linux-gnu-strip ;;
  amd64) triplet=x86_64-linux-gnu strip=strip ;;
  *) echo "package-deb: unknown architecture $arch" >&2; exit 2 ;;
esac

root="$out/deb-root"
rm -rf "$root"
install -d -m 0755 "$root/DEBIAN" "$root/usr/lib/manless" "$root/usr/share/manless" \
  "$root/etc/manless" "$root/var/lib/manless" "$root/lib/systemd/system" "$root/usr/share/doc/manless"

install -m 0755 "$binary" "$root/usr/lib/manless/manless"
"$strip" --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/lib/manless/manless"
# Found by the executable beside its own file (/proc/self/exe).
install -m 0644 "$module" "$root/usr/lib/manless/manless_intercom.so"
"$strip" --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/lib/manless/manless_intercom.so"
cp -r "$media" "$root/usr/share/manless/media"
rm -f "$root/usr/share/manless/media/.complete"
find "$root/usr/share/manless/media" -type d -exec chmod 0755 {} + -o -type f -exec chmod 0644 {} +
install -m 0600 packaging/config.yaml "$root/etc/manless/config.yaml"
install -m 0644 packaging/manless.service "$root/lib/systemd/system/manless.service"
ln -s /usr/lib/manless/manless "$root/var/lib/manless/manless"
# A self-updated executable is a file in the working folder: it finds the
# module there (and uses it while the boundary between them is unchanged).
ln -s /usr/lib/manless/manless_intercom.so "$root/var/lib/manless/manless_intercom.so"
ln -s /usr/share/manless/media "$root/var/lib/manless/media"
ln -s /etc/manless/config.yaml "$root/var/lib/manless/config.yaml"

install -m 0644 packaging/copyright "$root/usr/share/doc/manless/copyright"
# The settings file holds the gate's cloud password: root only, on purpose.
install -d -m 0755 "$root/usr/share/lintian/overrides"
echo "manless: non-standard-file-perm 0600 != 0644 [etc/manless/config.yaml]" \
  > "$root/usr/share/lintian/overrides/manless"
chmod 0644 "$root/usr/share/lintian/overrides/manless"
install -m 0644 packaging/README.md "$root/usr/share/doc/manless/README.md"
date="$(date -R -d "@$(git log -1 --format=%ct 2>/dev/null || date +%s)")"
printf 'manless (%s) stable; urgency=medium\n\n  * Gate controller %s.\n\n -- manless developers <gate@manless.invalid>  %s\n' \
  "$version" "$version" "$date" | gzip -9n > "$root/usr/share/doc/manless/changelog.gz"
chmod 0644 "$root/usr/share/doc/manless/changelog.gz"

for s in postinst prerm postrm; do install -m 0755 "packaging/$s" "$root/DEBIAN/$s"; done
echo /etc/manless/config.yaml > "$root/DEBIAN/conffiles"

# Shared-library dependencies of the executable and the intercom module, from
# the installed arm64 (or native) packages' symbol files. The module's
# references to the executable's own symbols are left to the executable. The intercom's GStreamer elements
# (webrtcbin, DTLS/SRTP, RTP, nice) are plugins loaded at run time, which
# dpkg-shlibdeps cannot see: their packages are named in the control file.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/debian"
printf 'Source: manless\n\nPackage: manless\nArchitecture: %s\n' "$arch" > "$work/debian/control"
exe="$(realpath "$root/usr/lib/manless/manless")"
mod="$(realpath "$root/usr/lib/manless/manless_intercom.so")"
shlibs="$(cd "$work" && DEB_HOST_ARCH="$arch" DEB_HOST_MULTIARCH="$triplet" \
  dpkg-shlibdeps -O -l/usr/lib/"$triplet" "$exe" "$mod" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"
[ -n "$shlibs" ] || { echo "package-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

size="$(du -sk --exclude=DEBIAN "$root" | cut -f1)"
cat > "$root/DEBIAN/control" <<CONTROL
Package: manless
Version: $version
Architecture: $arch
Maintainer: manless developers <gate@manless.invalid>
Installed-Size: $size
Depends: $shlibs, init-system-helpers (>= 1.54~), gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice
Recommends: alsa-utils
Section: misc
Priority: optional
Description: unattended parking gate controller
 Runs one manless parking gate: vehicle loops, barrier and lamp over GPIO,
 ticket printer and QR scanner over USB, prepaid-card reader, spoken
 prompts, the customer display, and every decision with the cloud backend.
 Started by systemd as manless.service from /var/lib/manless.
CONTROL

deb="$out/manless_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "package-deb: $deb ($(du -h "$deb" | cut -f1))"
dpkg-deb -c "$deb"
if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error "$deb" || { echo "package-deb: lintian found errors" >&2; exit 1; }
fi
