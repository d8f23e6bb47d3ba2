#!/usr/bin/env bash
# Cross-builds the controller for the gate board (Debian 12 arm64) on a Debian 12
# amd64 machine and packs it into a .deb:
#   build-arm64/manless                 the arm64 executable
#   build-arm64/manless_intercom.so     its intercom module (built with it)
#   build-arm64/manless_<ver>_arm64.deb the board package (packaging/)
#
# Uses Debian's cross toolchain and the arm64 -dev packages through multiarch
# (installs them on first use, needs root or sudo). The native build in build/
# is not touched. Options:
#   --no-deps     skip the package installation (already done)
#   --no-package  build the executable only
set -euo pipefail
cd "$(dirname "$0")/.."

deps=1 package=1
for a in "$@"; do
  case "$a" in
    --no-deps) deps=0 ;;
    --no-package) package=0 ;;
    *) echo "usage: $0 [--no-deps] [--no-package]" >&2; exit 2 ;;
  esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
out=build-arm64
overlay="$PWD/$out/overlay"

# The arm64 libraries of the controller. Each of these -dev packages is
# Multi-Arch: same and installs next to its amd64 twin.
arm64_dev=(
  libcpp-httplib-dev libssl-dev libusb-1.0-0-dev
  libasound2-dev libmpg123-dev portaudio19-dev libjack-jackd2-dev libopus-dev
)
# -dev packages that are not co-installable with the amd64 one (apt would
# remove the native package): their runtime library is installed through
# multiarch, and the -dev package itself is only unpacked into an overlay
# folder that the toolchain file searches. "dev-package:runtime-package".
# GLib, GStreamer and libnice -dev packages drag in long chains of other -dev
# packages only a static link needs: their .pc files lose Requires.private.
arm64_overlay=(
  libyaml-cpp-dev:libyaml-cpp0.7
  libglib2.0-dev:libglib2.0-0
  libgstreamer1.0-dev:libgstreamer1.0-0
  libgstreamer-plugins-base1.0-dev:libgstreamer-plugins-base1.0-0
  libgstreamer-plugins-bad1.0-dev:libgstreamer-plugins-bad1.0-0
  libnice-dev:libnice10
)

if [ "$deps" = 1 ]; then
  bash scripts/install-deps.sh
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
    $SUDO apt-get update -qq
  fi
  want=(crossbuild-essential-arm64 dpkg-dev lintian qemu-user-static)
  for p in "${arm64_dev[@]}"; do want+=("$p:arm64"); done
  for p in "${arm64_overlay[@]}"; do want+=("${p#*:}:arm64"); done
  missing=()
  for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "cross-build: installing ${missing[*]}"
    # Refuse any plan that would remove a native package.
    if $SUDO apt-get install -s --no-install-recommends "${missing[@]}" | grep -q '^Remv'; then
      echo "cross-build: installing ${missing[*]} would remove packages; stopping" >&2
      exit 1
    fi
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi

# The overlay: unpacked arm64 -dev packages, with their shared libraries
# linked from the multiarch folder (where the runtime package put them).
stamp="$overlay/.packages"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "${arm64_overlay[*]}" ]; then
  rm -rf "$overlay"
  mkdir -p "$overlay/debs"
  for p in "${arm64_overlay[@]}"; do
    (cd "$overlay/debs" && apt-get download "${p%%:*}:arm64" 2>/dev/null)
  done
  for deb in "$overlay"/debs/*.deb; do dpkg-deb -x "$deb" "$overlay"; done
  # pkg-config answers paths inside the overlay (the toolchain file adds
  # its pkgconfig folders to the search path).
  find "$overlay/usr" -name '*.pc' -print0 | xargs -0 -r sed -i \
    -e "s|^prefix=/usr\$|prefix=$overlay/usr|" -e '/^Requires.private:/d'
  for p in "${arm64_overlay[@]}"; do
    dpkg -L "${p#*:}:arm64" | grep '\.so' | while read -r lib; do
      [ -e "$overlay$lib" ] || ln -s "$lib" "$overlay$lib"
    done
  done
  echo "${arm64_overlay[*]}" > "$stamp"
fi

# A unity build (files compiled in batches) takes half the time of one file by file.
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/packaging/aarch64-linux-gnu.cmake" \
  -DMANLESS_ARM64_OVERLAY="$overlay" \
  -DMANLESS_BUILD_TESTS=OFF -DMANLESS_BUILD_BENCHMARKS=OFF -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_SKIP_RPATH=ON
# The executable's target builds the intercom module beside it.
cmake --build "$out" -j "$(nproc)" --target manless
file "$out/manless" "$out/manless_intercom.so" 2>/dev/null || true

if [ "$package" = 1 ]; then
  bash scripts/package-deb.sh --arch arm64 --binary "$out/manless" --out "$out"
fi
