#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test.
#
#   scripts/test.sh            the whole run (what CI runs, .ci/run):
#     1. the native build (warnings are errors) and every test but the
#        benchmarks;
#     2. the board build: arm64 cross-build, its lintian-checked .deb and a
#        complete entry of the arm64 controller under qemu-user on the bench
#        (MANLESS_SKIP_ARM64=1 leaves it out);
#     3. the unit and component tests on an AddressSanitizer +
#        UndefinedBehaviorSanitizer build made with clang, which also links the
#        fuzz targets (MANLESS_ASAN_INTEGRATION=1 adds the integration tests,
#        which then start the sanitized executable);
#     4. the unit and component tests on a ThreadSanitizer build;
#     5. the fuzz targets of the parsers of outside input (libFuzzer, ASan,
#        UBSan), run MANLESS_FUZZ_SECONDS (10) each over their seed corpora
#        and regression cases (scripts/fuzz.sh);
#     6. a check that the run left the checkout as it found it.
#   scripts/test.sh --quick    the native build and every test (1 and 6 only).
#
# MANLESS_SKIP_SANITIZERS=1 leaves out 3 and 4, MANLESS_SKIP_FUZZ=1 leaves out 5.
# A table of each phase's time closes the run, whether it passed or not.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
# --install (or MANLESS_INSTALL_TEST=1) adds to phase 2 the install test: the
# .deb installed into an arm64 Debian 12 root file system and its controller
# run there as the gate account (scripts/install-test-arm64.sh, needs root).
# Not in the default run: it does not fit CI's budget.
install_test="${MANLESS_INSTALL_TEST:-0}"
for a in "$@"; do
  case "$a" in
    --quick) quick=1 ;;
    --install) install_test=1 ;;
    *) echo "usage: $0 [--quick] [--install]" >&2; exit 2 ;;
  esac
done

jobs="$(nproc)"
# Most tests wait on peers, clocks and child processes rather than compute:
# run more of them than there are cores.
test_jobs="$((jobs * 2))"
# CI's budget is measured without a warm compiler cache; a local rerun may use
# one (CMake picks up ccache when it is installed).
if [ -n "${CI:-}" ]; then export CCACHE_DISABLE=1; fi

# The unit and component tests: one test program per folder under tests/,
# labelled with the folder's name. The sanitizer passes build only these.
component_tests=(foundation gpio cloud display server payment peripherals_audio peripherals_printer
  peripherals_qr intercom maintenance controller exit operator)
# Browser tests drive Chromium; under a sanitizer they only get slower, and
# they ran on the native build. So did the check of how the executable links
# the intercom module: the sanitizer builds leave the executable out unless
# the integration tests need it.
native_only='Browser|BenchPage|intercom_module_linkage'

# ---- phase timing --------------------------------------------------------
phase_names=()
phase_secs=()
phase=""
phase_t0=0
run_t0=$SECONDS
begin() {
  finish_phase
  phase="$1"
  phase_t0=$SECONDS
  printf '\n=== %s (%s)\n' "$phase" "$(date +%T)"
}
finish_phase() {
  if [ -n "$phase" ]; then
    phase_names+=("$phase")
    phase_secs+=($((SECONDS - phase_t0)))
    phase=""
  fi
}
report() {
  local status=$?
  local failed="$phase"
  finish_phase
  printf '\n=== phase times\n'
  printf '%-52s %8s\n' "phase" "seconds"
  local i
  for i in "${!phase_names[@]}"; do
    printf '%-52s %8d\n' "${phase_names[$i]}" "${phase_secs[$i]}"
  done
  local total=$((SECONDS - run_t0))
  printf '%-52s %8d  (%d:%02d, %d%% of CI'"'"'s 5400 s)\n' "total" "$total" $((total / 60)) $((total % 60)) \
    $((total * 100 / 5400))
  if [ "$status" -ne 0 ]; then
    echo "FAILED in phase: ${failed:-after the last phase}"
  fi
  exit "$status"
}
trap report EXIT

labels_of() {  # "a b c" -> ^(a|b|c)$
  local IFS='|'
  echo "^($*)\$"
}

# What git sees before the run: a run must leave exactly this (CI starts from a
# clean clone; a developer's own edits stay out of the comparison).
checkout_state() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git status --porcelain --untracked-files=all
  fi
}
before="$(checkout_state)"

# ---- 1. native --------------------------------------------------------------
begin "dependencies"
bash scripts/install-deps.sh

begin "native build"
# The tests need line tables, not full debug info, and -O1 compiles in about
# two thirds of the time of -O2 (the board's build below is -O2). Every build
# here starts from nothing, so each target's files are compiled in batches
# (a unity build): the headers and inline code they share are compiled once
# per batch instead of once per file, which halves the build.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMANLESS_WERROR=ON -DCMAKE_UNITY_BUILD=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null
cmake --build build -j "$jobs"

begin "native tests"
# Benchmarks print figures and are run on their own: ctest --test-dir build -L benchmark
ctest --test-dir build --output-on-failure -j "$test_jobs" --timeout 600 -LE benchmark

if [ "$quick" = 0 ] && [ "${MANLESS_SKIP_ARM64:-0}" != 1 ]; then
  # ---- 2. board --------------------------------------------------------------
  begin "board build (arm64) and .deb"
  bash scripts/cross-build-arm64.sh
  begin "board smoke run under qemu"
  bash scripts/qemu-smoke-arm64.sh --no-native
  if [ "$install_test" = 1 ]; then
    begin "board package installed in an arm64 Debian"
    bash scripts/install-deps.sh --install-test
    bash scripts/install-test-arm64.sh
  fi
fi

if [ "$quick" = 0 ] && [ "${MANLESS_SKIP_SANITIZERS:-0}" != 1 ]; then
  # Sanitizer builds: -O1 with line tables only is what the sanitizers need
  # for their reports, and compiles in about half the time of -O2 -g.
  san_flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" -DMANLESS_BUILD_BENCHMARKS=OFF)

  # ---- 3. ASan + UBSan ---------------------------------------------------------
  # Built with clang, which compiles this build in two thirds of GCC's time
  # and gives the same build the fuzz targets (libFuzzer needs clang): they
  # are linked here and run in phase 5.
  asan_tests=("${component_tests[@]}")
  asan_targets=("${component_tests[@]/#/test_}")
  if [ "${MANLESS_ASAN_INTEGRATION:-0}" = 1 ]; then
    asan_tests+=(integration)
    asan_targets+=(manless test_integration)
  fi
  [ "${MANLESS_SKIP_FUZZ:-0}" != 1 ] && asan_targets+=(fuzz_all)
  begin "AddressSanitizer + UndefinedBehaviorSanitizer build (clang, with the fuzz targets)"
  CC=clang CXX=clang++ cmake -S . -B build-asan "${san_flags[@]}" -DMANLESS_FUZZ=ON >/dev/null
  cmake --build build-asan -j "$jobs" --target "${asan_targets[@]}"
  begin "AddressSanitizer + UndefinedBehaviorSanitizer tests"
  LSAN_OPTIONS="suppressions=$PWD/tests/support/lsan.supp print_suppressions=0" \
    ctest --test-dir build-asan --output-on-failure -j "$test_jobs" --timeout 900 \
    -L "$(labels_of "${asan_tests[@]}")" -E "$native_only"

  # ---- 4. TSan -----------------------------------------------------------------
  begin "ThreadSanitizer build"
  cmake -S . -B build-tsan "${san_flags[@]}" -DMANLESS_TSAN=ON >/dev/null
  cmake --build build-tsan -j "$jobs" --target "${component_tests[@]/#/test_}"
  begin "ThreadSanitizer tests"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/support/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j "$test_jobs" --timeout 900 \
    -L "$(labels_of "${component_tests[@]}")" -E "$native_only"
fi

if [ "$quick" = 0 ] && [ "${MANLESS_SKIP_FUZZ:-0}" != 1 ]; then
  # ---- 5. fuzzing --------------------------------------------------------------
  # Every build replays the corpora as tests; this runs the fuzzers themselves
  # for a bounded time (a long campaign: scripts/fuzz.sh --seconds 3600).
  fuzz_seconds="${MANLESS_FUZZ_SECONDS:-10}"
  if [ "${MANLESS_SKIP_SANITIZERS:-0}" = 1 ]; then
    begin "fuzz targets build (clang: libFuzzer, ASan, UBSan)"
    bash scripts/fuzz.sh --build-only
    fuzz_build=build-fuzz
  else
    fuzz_build=build-asan  # phase 3 built them
  fi
  begin "fuzz run (${fuzz_seconds} s per target)"
  bash scripts/fuzz.sh --run-only --build-dir "$fuzz_build" --seconds "$fuzz_seconds"
fi

# ---- 6. the checkout is left as it was ---------------------------------------
begin "checkout left clean"
after="$(checkout_state)"
if [ "$after" != "$before" ]; then
  echo "the run changed the checkout (tests and tools write into temporary folders):" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  exit 1
fi
finish_phase
echo "all tests passed"
