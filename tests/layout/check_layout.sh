#!/usr/bin/env bash
# The shape of the source tree: a component includes only its own headers,
# the foundation's and those of the components it links (the compiler checks
# that through per-component include folders), and never another component's
# detail/ headers (checked here). Prints each offending line.
set -euo pipefail
src="${1:?usage: check_layout.sh SRC_DIR}"
status=0
for dir in "$src"/*/; do
  comp="$(basename "$dir")"
  while IFS= read -r hit; do
    echo "private header of another component: $hit"
    status=1
  done < <(grep -rnE '#include "[a-z_]+/detail/' "$dir" | grep -vE "#include \"$comp/detail/" || true)
done
exit $status
