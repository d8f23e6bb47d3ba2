#!/usr/bin/env bash
# Packs a controller executable into the board package manless_<version>_<arch>.deb:
#   /usr/lib/manless/manless           the executable
#   /usr/lib/manless/manless_intercom.so  the intercom module, loaded by the
#                                      executable when the intercom is on
#   /usr/share/manless/media/          the spoken prompt set (scripts/generate-prompts.sh)
#   /usr/share/manless/config.yaml     sample settings, copied into the working
#                                      folder when the gate has none
#   /usr/lib/systemd/user/manless.service  the controller's unit, run by the gate
#                                      account qvx in /home/qvx/Programs/qvx-embedded
#                                      (set up by the postinst, packaging/README.md)
#   /etc/sudoers.d/manless             the commands the controller runs with sudo
#   /lib/udev/rules.d/60-manless.rules device access for the gate account
#
#   scripts/package-deb.sh [--arch arm64] [--binary build-arm64/manless] [--out build-arm64]
#                          [--module <binary's folder>/manless_intercom.so] [--version V]
#                          [--no-lintian]
#
# --version packs under another version number (the install test's "previous"
# package); the default is the project's. --no-lintian skips the check (a
# second copy of a package already checked).
#
# Needs dpkg-dev (and lintian to check the result, run when installed).
set -euo pipefail
cd "$(dirname "$0")/.."

arch=arm64 binary=build-arm64/manless out=build-arm64 module="" version="" lintian=1
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch="$2"; shift 2 ;;
    --binary) binary="$2"; shift 2 ;;
    --module) module="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --no-lintian) lintian=0; shift ;;
    *) echo "usage: $0 [--arch ARCH] [--binary FILE] [--module FILE] [--out DIR] [--version V] [--no-lintian]" >&2; exit 2 ;;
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

[ -n "$version" ] || version="$(sed -n 's/^project(manless VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
case "$arch" in
  arm64) triplet=aarch64-linux-gnu strip=aarch64-linux-gnu-strip ;;
  amd64) triplet=x86_64-linux-gnu strip=strip ;;
  *) echo "package-deb: unknown architecture $arch" >&2; exit 2 ;;
esac

root="$out/deb-root"
rm -rf "$root"
install -d -m 0755 "$root/DEBIAN" "$root/usr/lib/manless" "$root/usr/share/manless" \
  "$root/usr/lib/systemd/user" "$root/etc/sudoers.d" "$root/lib/udev/rules.d" "$root/usr/share/doc/manless"

install -m 0755 "$binary" "$root/usr/lib/manless/manless"
"$strip" --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/lib/manless/manless"
# Found by the executable beside its own file (/proc/self/exe).
install -m 0644 "$module" "$root/usr/lib/manless/manless_intercom.so"
"$strip" --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/lib/manless/manless_intercom.so"
cp -r "$media" "$root/usr/share/manless/media"
rm -f "$root/usr/share/manless/media/.complete"
find "$root/usr/share/manless/media" -type d -exec chmod 0755 {} + -o -type f -exec chmod 0644 {} +
# The working folder (/home/qvx/Programs/qvx-embedded) is made by the postinst:
# a package may not ship files under /home, and the controller renames its
# own executable there, so it gets a copy owned by the gate account.
install -m 0644 packaging/config.yaml "$root/usr/share/manless/config.yaml"
install -m 0644 packaging/manless.service "$root/usr/lib/systemd/user/manless.service"
install -m 0440 packaging/sudoers "$root/etc/sudoers.d/manless"
install -m 0644 packaging/udev.rules "$root/lib/udev/rules.d/60-manless.rules"

install -m 0644 packaging/copyright "$root/usr/share/doc/manless/copyright"
install -d -m 0755 "$root/usr/share/lintian/overrides"
cat > "$root/usr/share/lintian/overrides/manless" <<'OVERRIDES'
# sudo reads only files of mode 0440 in /etc/sudoers.d.
manless: non-standard-file-perm 0440 != 0644 [etc/sudoers.d/manless]
# The controller is a user unit of the gate account: qvx's manager reloads
# its units (systemctl --user -M qvx@ daemon-reload) before the restart, and
# only when it runs; deb-systemd-invoke --user reloads nothing.
manless: maintainer-script-calls-systemctl *
# The devices belong to the gate account's groups on a board without a seat
# or a logged-in user: uaccess would give them to nobody.
manless: udev-rule-missing-uaccess *
# The rule grants device access; it does not describe hardware the package supports.
manless: appstream-metadata-missing-modalias-provide *
OVERRIDES
chmod 0644 "$root/usr/share/lintian/overrides/manless"
install -m 0644 packaging/README.md "$root/usr/share/doc/manless/README.md"
date="$(date -R -d "@$(git log -1 --format=%ct 2>/dev/null || date +%s)")"
printf 'manless (%s) stable; urgency=medium\n\n  * Gate controller %s.\n\n -- manless developers <gate@manless.invalid>  %s\n' \
  "$version" "$version" "$date" | gzip -9n > "$root/usr/share/doc/manless/changelog.gz"
chmod 0644 "$root/usr/share/doc/manless/changelog.gz"

for s in postinst prerm postrm; do install -m 0755 "packaging/$s" "$root/DEBIAN/$s"; done
echo /etc/sudoers.d/manless > "$root/DEBIAN/conffiles"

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
Depends: $shlibs, init-system-helpers (>= 1.58~), adduser, sudo, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice
Recommends: alsa-utils
Section: misc
Priority: optional
Description: unattended parking gate controller
 Runs one manless parking gate: vehicle loops, barrier and lamp over GPIO,
 ticket printer and QR scanner over USB, prepaid-card reader, spoken
 prompts, the customer display, and every decision with the cloud backend.
 Runs as the user unit manless.service of the gate account qvx, from
 /home/qvx/Programs/qvx-embedded.
CONTROL

deb="$out/manless_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "package-deb: $deb ($(du -h "$deb" | cut -f1))"
dpkg-deb -c "$deb"
if [ "$lintian" = 1 ] && command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error "$deb" || { echo "package-deb: lintian found errors" >&2; exit 1; }
fi
