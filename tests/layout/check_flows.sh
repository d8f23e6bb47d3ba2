#!/usr/bin/env bash
# The controller's flows call in one direction: a flow's files (header and
# sources) never include the header of, nor name, a flow on its own level or
# above it, and no flow sees the controller. The wiring lives in the
# controller alone; the interfaces the flows share (flow_ports.h,
# card_session.h, flow_context.h) name no flow at all. Prints each offence.
set -euo pipefail
dir="${1:?usage: check_flows.sh SRC_DIR}/controller"
status=0
fail() { echo "$1"; status=1; }

# level class header files...: level 0 is the bottom.
flows=(
  "0 Announcer announcer.h announcer.cpp"
  "0 BarrierFlow barrier_flow.h barrier_flow.cpp"
  "0 HelpFlow help_flow.h help_flow.cpp"
  "1 CompletionFlow completion_flow.h completion_flow.cpp"
  "2 QrisFlow qris_flow.h qris_flow.cpp"
  "3 LprFlow lpr_flow.h lpr_flow.cpp"
  "3 EntryFlow entry_flow.h entry_flow.cpp printing.cpp"
  "3 RateFlow rate_flow.h rate_flow.cpp"
  "4 QrFlow qr_flow.h qr_flow.cpp"
  "4 CardFlow card_flow.h card_flow.cpp"
  "4 OperatorFlow operator_flow.h operator_flow.cpp parking_rate_command.cpp property_update.cpp"
)
shared=(flow_ports.h card_session.h card_session.cpp flow_context.h)

# Every flow header is in the table, so a new flow cannot slip past.
for h in "$dir"/*_flow.h "$dir"/announcer.h; do
  name="$(basename "$h")"
  found=0
  for row in "${flows[@]}"; do
    read -r _ _ header _ <<<"$row"
    [[ "$header" == "$name" ]] && found=1
  done
  [[ $found == 1 ]] || fail "flow header not in the table of levels: $name"
done

for row in "${flows[@]}"; do
  read -r level cls header files <<<"$row"
  for f in $header $files; do
    [[ -f "$dir/$f" ]] || { fail "missing: $f"; continue; }
    if grep -nE '#include "controller/controller\.h"' "$dir/$f" >/dev/null; then
      fail "$f includes the controller"
    fi
    for other in "${flows[@]}"; do
      read -r olevel ocls oheader _ <<<"$other"
      [[ "$ocls" == "$cls" ]] && continue
      (( olevel >= level )) || continue
      while IFS= read -r hit; do
        fail "$f (level $level) reaches $ocls (level $olevel): $hit"
      done < <(grep -nE "#include \"controller/$oheader\"|\\b$ocls\\b" "$dir/$f" || true)
    done
  done
done

for f in "${shared[@]}"; do
  [[ -f "$dir/$f" ]] || { fail "missing: $f"; continue; }
  for other in "${flows[@]}"; do
    read -r _ ocls oheader _ <<<"$other"
    while IFS= read -r hit; do
      fail "$f names a flow: $hit"
    done < <(grep -nE "#include \"controller/$oheader\"|\\b$ocls\\b" "$dir/$f" || true)
  done
done

# The flows one by one are for tests: nothing but the controller hands them out.
while IFS= read -r hit; do
  fail "flowsForTest outside the controller: $hit"
done < <(grep -rn 'flowsForTest' "${1}" | grep -vE '/controller/controller\.(h|cpp):' || true)

exit $status
