#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/generate-prompts.sh media
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
# The board build: arm64 cross-build, its lintian-checked .deb and a complete
# entry of the arm64 controller under qemu-user on the bench (about 5 minutes
# on 2 cores; MANLESS_SKIP_ARM64=1 leaves it out).
if [ "${MANLESS_SKIP_ARM64:-0}" != 1 ]; then
  bash scripts/cross-build-arm64.sh
  bash scripts/qemu-smoke-arm64.sh --no-native
fi
# Benchmarks print figures and are run on their own: ctest --test-dir build -L benchmark
ctest --test-dir build --output-on-failure -j 2 --timeout 600 -LE benchmark
