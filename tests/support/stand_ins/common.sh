# Shared by the stand-ins for system commands. Each stand-in records the
# command line it was run with, one line per call, in
# $MANLESS_STANDIN_DIR/commands.log, fails (exit status 1) when a line of
# $MANLESS_STANDIN_DIR/fail is a prefix of that command line, and otherwise
# does its small job. Commands run by the sudo stand-in are recorded once,
# as "sudo ...".

standin_dir="${MANLESS_STANDIN_DIR:?MANLESS_STANDIN_DIR is not set}"
standin_line="$standin_name${*:+ $*}"

standin_record() {
  if [ -z "${MANLESS_STANDIN_UNDER_SUDO:-}" ]; then
    printf '%s\n' "$standin_line" >> "$standin_dir/commands.log"
  fi
}

standin_fail_if_asked() {
  [ -f "$standin_dir/fail" ] || return 0
  while IFS= read -r pattern || [ -n "$pattern" ]; do
    [ -n "$pattern" ] || continue
    case "$standin_line" in
      "$pattern"*) echo "$standin_name: failing as asked ($pattern)" >&2; exit 1 ;;
    esac
  done < "$standin_dir/fail"
}

# The real program of that name, outside the stand-ins' folder.
standin_real() {
  PATH="${MANLESS_STANDIN_ORIG_PATH:-/usr/bin:/bin}" command -v "$1"
}
