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
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
