#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the controller and runs it on the
# gate bench: simulated peers, GPIO register file, USB bench folder, ALSA null
# device; one car is driven through a complete entry and the timeline printed.
# The runner prints the address of the bench page (a live view of the gate with
# hand controls, http://127.0.0.1:8088/ unless that port is taken). Extra
# arguments go to the bench runner: --once ends after the entry, --no-script
# leaves the gate to the page, --gate-type out runs an exit gate.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target manless manless_bench prompts
exec build/tests/bench/manless_bench "$@"
