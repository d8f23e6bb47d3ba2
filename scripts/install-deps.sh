#!/usr/bin/env bash
# Installs every Debian package the controller needs to build, run on the bench
# and pass its tests. Safe to run again: apt skips what is already there.
#   --install-test  also the tools of scripts/install-test-arm64.sh (an arm64
#                   Debian root file system run through qemu-user)
set -euo pipefail

install_test=0
for a in "$@"; do
  case "$a" in
    --install-test) install_test=1 ;;
    *) echo "usage: $0 [--install-test]" >&2; exit 2 ;;
  esac
done

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev wrk procps
  # fuzz targets: clang with libFuzzer and the sanitizer runtimes (scripts/fuzz.sh)
  clang libclang-rt-14-dev
  # the Go side of the local API benchmark (manless_api_compare)
  golang-go
  # libraries of the controller
  ca-certificates libcpp-httplib-dev nlohmann-json3-dev
  libyaml-cpp-dev libssl-dev libusb-1.0-0-dev libasound2-dev libasound2-plugins
  libmpg123-dev portaudio19-dev libjack-jackd2-dev libopus-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-nice libnice-dev
  # bench: prompt generation, faked time of day
  espeak-ng lame faketime python3
  # bench page: QR codes and the decoding of its screenshots
  libqrencode-dev zbar-tools fonts-dejavu-core
  # browser tests (intercom, bench page): Node.js runs playwright-core against Debian's Chromium
  nodejs chromium
)
if [ "$install_test" = 1 ]; then
  packages+=(mmdebstrap qemu-user-static binfmt-support arch-test binutils-aarch64-linux-gnu)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
else
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm comes with some Node.js builds and separately with Debian's.
if ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -qq --no-install-recommends npm
fi

# The browser tests' Node packages (playwright-core only: it drives the
# system's Chromium and downloads no browser of its own).
browser_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
if [ -f "$browser_dir/package-lock.json" ] && [ ! -d "$browser_dir/node_modules/playwright-core" ]; then
  (cd "$browser_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
