#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/generate-prompts.sh media
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
# Benchmarks print figures and are run on their own: ctest --test-dir build -L benchmark
ctest --test-dir build --output-on-failure -j 2 --timeout 600 -LE benchmark
