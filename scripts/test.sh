#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test:
#   1. the native build (warnings are errors) and every test but the benchmarks;
#   2. the board build: arm64 cross-build, its lintian-checked .deb and a
#      complete entry of the arm64 controller under qemu-user on the bench
#      (MANLESS_SKIP_ARM64=1 leaves it out);
#   3. the unit and component tests again on an AddressSanitizer +
#      UndefinedBehaviorSanitizer build (MANLESS_ASAN_INTEGRATION=1 adds the
#      integration tests, which then start the sanitized executable);
#   4. the tests of the threaded logic on a ThreadSanitizer build.
# MANLESS_SKIP_SANITIZERS=1 leaves out 3 and 4. About an hour on 2 cores.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="$(nproc)"
step() { printf '\n=== %s (%s)\n' "$1" "$(date +%T)"; }

step "dependencies and prompts"
bash scripts/install-deps.sh
bash scripts/generate-prompts.sh media

step "native build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMANLESS_WERROR=ON
cmake --build build -j "$jobs"

step "tests"
# Benchmarks print figures and are run on their own: ctest --test-dir build -L benchmark
ctest --test-dir build --output-on-failure -j 2 --timeout 600 -LE benchmark

if [ "${MANLESS_SKIP_ARM64:-0}" != 1 ]; then
  step "board build (arm64) and its smoke run under qemu"
  bash scripts/cross-build-arm64.sh
  bash scripts/qemu-smoke-arm64.sh --no-native
fi

if [ "${MANLESS_SKIP_SANITIZERS:-0}" != 1 ]; then
  # Browser tests are left out here: Chromium under the sanitized process only
  # slows them down, and they ran on the native build.
  browser='Browser|BenchPage'
  asan_skip=(-LE 'benchmark|integration')
  [ "${MANLESS_ASAN_INTEGRATION:-0}" = 1 ] && asan_skip=(-LE benchmark)
  step "AddressSanitizer + UndefinedBehaviorSanitizer"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMANLESS_SANITIZE=ON \
    -DMANLESS_BUILD_BENCHMARKS=OFF
  cmake --build build-asan -j "$jobs"
  LSAN_OPTIONS="suppressions=$PWD/tests/support/lsan.supp print_suppressions=0" \
    ctest --test-dir build-asan --output-on-failure -j 2 --timeout 900 "${asan_skip[@]}" -E "$browser"

  step "ThreadSanitizer"
  tsan_tests=(foundation gpio controller exit operator payment peripherals_qr peripherals_printer server)
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMANLESS_TSAN=ON \
    -DMANLESS_BUILD_BENCHMARKS=OFF
  cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]/#/test_}"
  labels="$(IFS='|'; echo "^(${tsan_tests[*]})\$")"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/support/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j 2 --timeout 900 -L "$labels" -E "$browser"
fi
echo "all tests passed"
