#!/usr/bin/env bash
# Installs every Debian package the controller needs to build, run on the bench
# and pass its tests. Safe to run again: apt skips what is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev wrk procps
  # libraries of the controller
  libcurl4-openssl-dev ca-certificates libcpp-httplib-dev nlohmann-json3-dev
  libyaml-cpp-dev libssl-dev libusb-1.0-0-dev libasound2-dev libasound2-plugins
  libmpg123-dev portaudio19-dev libopus-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-nice libnice-dev
  # bench: prompt generation, faked time of day
  espeak-ng lame faketime python3
  # bench page: QR codes, its browser test (headless Chromium driven from
  # Node) and the decoding of the screenshots
  libqrencode-dev zbar-tools chromium fonts-dejavu-core nodejs
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm comes with some Node.js builds and as Debian's own package with others.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
else
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The bench page's browser test drives Chromium with playwright-core (from the
# npm registry, pinned by its package-lock.json; it never downloads a browser).
browser_test="$(dirname "$0")/../tests/bench/browser"
if [ ! -d "$browser_test/node_modules/playwright-core" ]; then
  echo "install-deps: npm ci in tests/bench/browser"
  (cd "$browser_test" && npm ci --no-audit --no-fund --silent)
fi
