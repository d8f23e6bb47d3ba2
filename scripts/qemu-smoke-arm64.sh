#!/usr/bin/env bash
# Runs the cross-built arm64 controller under qemu-user on the gate bench: it
# must start, answer ping and version on its local API and complete the
# scripted entry (loop 1, plate check, ticket button, printed ticket, barrier,
# loop 2, standby). The native build runs the same entry first, and the
# start-up time and memory of both are printed side by side.
#
#   scripts/qemu-smoke-arm64.sh [--no-native]
#
# Needs build-arm64/manless and build-arm64/manless_intercom.so
# (scripts/cross-build-arm64.sh), the native bench runner (built here if
# missing) and qemu-user-static.
set -euo pipefail
cd "$(dirname "$0")/.."

native=1
[ "${1:-}" = "--no-native" ] && native=0
for f in manless manless_intercom.so; do
  [ -f "build-arm64/$f" ] || { echo "qemu-smoke: build-arm64/$f is missing; run scripts/cross-build-arm64.sh" >&2; exit 1; }
done
command -v qemu-aarch64-static >/dev/null || { echo "qemu-smoke: qemu-user-static is not installed" >&2; exit 1; }
if [ ! -x build/tests/bench/manless_bench ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target manless manless_bench prompts
fi

# Loader and libraries all come from the arm64 multiarch packages
# (/lib/ld-linux-aarch64.so.1, /usr/lib/aarch64-linux-gnu), which is where
# qemu-user looks without -L. Not "-L /usr/aarch64-linux-gnu": that takes the
# cross toolchain's loader, whose glibc revision differs from the multiarch C
# library the other libraries pull in, and the mix hangs at the first thread.
[ -e /lib/ld-linux-aarch64.so.1 ] || { echo "qemu-smoke: libc6:arm64 is not installed (scripts/cross-build-arm64.sh)" >&2; exit 1; }
prefix="qemu-aarch64-static"

run() {  # name, extra bench arguments...
  local name="$1"; shift
  local log="build-arm64/smoke-$name.log"
  mkdir -p build-arm64
  echo "qemu-smoke: $name entry on the bench (log $log)"
  if ! timeout 600 build/tests/bench/manless_bench --once --no-page --dir "build-arm64/bench-$name" "$@" > "$log" 2>&1; then
    cat "$log"
    echo "qemu-smoke: the $name build did not complete the entry" >&2
    return 1
  fi
  for want in "local API ping -> 200" "local API version -> " "entry complete"; do
    grep -q -- "$want" "$log" || { cat "$log"; echo "qemu-smoke: $name: no \"$want\"" >&2; return 1; }
  done
  grep -q "manless ver" "build-arm64/bench-$name/console.log" || { echo "qemu-smoke: $name: no start-up banner" >&2; return 1; }
  # The bench gate has the intercom on: the module beside the executable was
  # loaded (its audio engine may start after the entry began).
  if grep "Failed to load the intercom module" "build-arm64/bench-$name/console.log"; then
    echo "qemu-smoke: $name: the intercom module was not loaded" >&2
    return 1
  fi
  up="$(sed -n 's/.*controller is up after \([0-9]*\) ms.*/\1/p' "$log")"
  mem="$(sed -n 's/.*controller memory: //p' "$log")"
  took="$(sed -n 's/^ *\([0-9.]*\) s  bench    entry complete.*/\1/p' "$log")"
  printf '%-7s start to ping %6s ms   entry done at %6s s   %s\n' "$name" "$up" "$took" "$mem" >> build-arm64/smoke-figures.txt
}

rm -f build-arm64/smoke-figures.txt
[ "$native" = 1 ] && run native
run arm64 --manless build-arm64/manless --exec-prefix "$prefix"
grep -h "local API version" build-arm64/smoke-arm64.log | sed 's/^ *[0-9.]* s  bench    /qemu-smoke: arm64 /'
cat build-arm64/smoke-figures.txt
echo "qemu-smoke: the arm64 build completed the entry under qemu-user"
