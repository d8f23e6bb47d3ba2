#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time over its seed
# corpus and regression cases (tests/fuzz/corpus/<target>,
# tests/fuzz/regressions/<target>).
#
#   scripts/fuzz.sh                      every target, 20 s each
#   scripts/fuzz.sh --seconds 3600 --jobs 2 reader_frames
#                                        a long campaign of one target
#   --build-only / --run-only            one half (the test run times each)
#   --build-dir DIR                      another build with MANLESS_FUZZ=ON
#                                        (the test run's sanitizer build)
#
# New inputs found on the way go to build-fuzz/corpus/<target> (never into the
# checkout). A crash, leak or failed check stops that target and fails the
# run; its input is kept in build-fuzz/artifacts/<target>/ and printed in
# base64, ready to be added under tests/fuzz/regressions/<target>/ with the
# fix. Every build replays those folders as tests (label "fuzz").
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
jobs=1
targets=()
build_step=1
run_step=1
build=build-fuzz
while [ $# -gt 0 ]; do
  case "$1" in
    --build-only) run_step=0; shift ;;
    --run-only) build_step=0; shift ;;
    --seconds) seconds="$2"; shift 2 ;;
    --build-dir) build="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    -*) echo "usage: $0 [--seconds N] [--jobs N] [target...]" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

if [ "$build_step" = 1 ]; then
  if [ ! -f "$build/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" \
      -DMANLESS_FUZZ=ON -DMANLESS_BUILD_BENCHMARKS=OFF -DMANLESS_FAULT_INJECTION=OFF >/dev/null
  fi
  cmake --build "$build" -j "$(nproc)" --target fuzz_all
fi
[ "$run_step" = 1 ] || exit 0

if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/corpus/*/; do targets+=("$(basename "$f")"); done
fi

failed=()
for t in "${targets[@]}"; do
  exe="$PWD/$build/tests/fuzz/fuzz_$t"
  [ -x "$exe" ] || { echo "no fuzz target $t" >&2; exit 2; }
  corpus="$PWD/$build/corpus/$t"
  artifacts="$PWD/$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  rm -f "$artifacts"/*
  seeds=("$PWD/tests/fuzz/corpus/$t")
  [ -d "tests/fuzz/regressions/$t" ] && seeds+=("$PWD/tests/fuzz/regressions/$t")
  printf '\n--- fuzz %s: %d s\n' "$t" "$seconds"
  # -timeout: an input that takes this long is a hang, kept like a crash.
  # Run from the build folder: with --jobs libFuzzer writes its logs there.
  if ! (cd "$build" && ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1" \
      "$exe" "$corpus" "${seeds[@]}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -jobs="$jobs" -workers="$jobs" -print_final_stats=1 -artifact_prefix="$artifacts/" 2>&1 | tail -n 40); then
    failed+=("$t")
  fi
  # libFuzzer's exit status is lost in the pipe when -jobs > 1; the artifacts tell.
  for a in "$artifacts"/*; do
    [ -f "$a" ] || continue
    echo "fuzz $t: kept input $a (base64 below)"
    base64 -w 0 "$a"
    echo
    [[ " ${failed[*]} " == *" $t "* ]] || failed+=("$t")
  done
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing found nothing in ${#targets[@]} targets (${seconds} s each)"
