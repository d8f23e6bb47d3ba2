#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the controller and runs it on the
# gate bench: simulated peers, GPIO register file, USB bench folder, ALSA null
# device; one car is driven through a complete entry and the timeline printed.
# Extra arguments go to the bench runner (--once ends after the entry).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/generate-prompts.sh media
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target manless manless_bench
exec build/tests/bench/manless_bench "$@"
