#!/usr/bin/env bash
# The intercom's libraries are the module's alone: the executable does not
# name them (a gate with the intercom off never maps them), the module does,
# and the module leaves the process-wide foundation code to the executable
# (one logger registry, one process executor, one set of global values).
#
#   check_module_linkage.sh EXECUTABLE MODULE
set -euo pipefail
exe="${1:?usage: check_module_linkage.sh EXECUTABLE MODULE}"
module="${2:?usage: check_module_linkage.sh EXECUTABLE MODULE}"
readelf=readelf
command -v "$readelf" >/dev/null || { echo "readelf is not installed (binutils)" >&2; exit 1; }
status=0
intercom_libs='lib(gstreamer|gstwebrtc|gstsdp|gstapp|gstrtp|portaudio|opus|nice)[-.]'

needed() { "$readelf" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

exe_needed="$(needed "$exe")"
module_needed="$(needed "$module")"
if grep -E "$intercom_libs" <<<"$exe_needed"; then
  echo "FAIL: $exe needs the intercom libraries above" >&2
  status=1
fi
for lib in gstreamer-1.0 gstwebrtc-1.0 portaudio opus nice; do
  if ! grep -q "lib$lib\." <<<"$module_needed"; then
    echo "FAIL: $module does not need lib$lib" >&2
    status=1
  fi
done
# Demangled names, so that the check reads as the code does.
defined="$(nm -DC --defined-only "$module")"
undefined="$(nm -DC --undefined-only "$module")"
exported="$(nm -DC --defined-only "$exe")"
for fn in 'manless::ProcessExecutor()' 'manless::GlobalValues()' 'manless::LoggerSync::NewSync('; do
  if grep -qF " $fn" <<<"$defined"; then
    echo "FAIL: $module has its own $fn" >&2
    status=1
  fi
  if ! grep -qF " $fn" <<<"$undefined"; then
    echo "FAIL: $module does not take $fn from the executable" >&2
    status=1
  fi
  if ! grep -qF " $fn" <<<"$exported"; then
    echo "FAIL: $exe does not export $fn" >&2
    status=1
  fi
done
# JACK clients are refused by the executable's own definition, which every
# library of the process must find before libjack's (src/intercom/no_jack.cpp).
if ! grep -q " jack_client_open$" <<<"$exported"; then
  echo "FAIL: $exe does not export its jack_client_open" >&2
  status=1
fi
if ! grep -q " manless_intercom_create$" <<<"$defined"; then
  echo "FAIL: $module has no manless_intercom_create" >&2
  status=1
fi
[ "$status" = 0 ] && echo "intercom module linkage: ok"
exit $status
