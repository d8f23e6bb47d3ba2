#!/usr/bin/env bash
# Installs the board package into a real Debian 12 arm64 root file system and
# runs the installed controller there, as the gate account, on the bench:
#
#  1. builds the root file system with Debian's own tools (mmdebstrap
#     --arch=arm64, the arm64 programs run by qemu-user through binfmt_misc),
#     with systemd, sudo and the package's dependencies;
#  2. packs the cross-built controller twice: the current package and a
#     "previous" one (version 1.32.2, an executable that differs by one note
#     section), and installs the previous one with dpkg;
#  3. checks the installation: units (systemd-analyze verify, the user unit
#     too), the account qvx, its groups, folders, owners and modes, the linger
#     file, the unit's enablement, the sudoers file (visudo -c) and what sudo
#     grants and refuses;
#  4. runs the installed controller from /home/qvx/Programs/qvx-embedded as
#     qvx (chroot with its user and groups; qemu-user under binfmt) against
#     the bench peers: a complete entry, then an exit paid by prepaid card,
#     whose pending row must land in the working folder's
#     log_failed_transaction.csv;
#  5. upgrades to the current package and checks that the gate's files are
#     unchanged, that the executable that ran is kept as the rollback
#     candidate manless_1.32.2, and the installation again; a second card
#     exit on the upgraded controller adds its row to the same file;
#  6. removes the package (the gate's data stays) and purges it (the
#     controller's files go; the companion's and the account stay).
#
#   scripts/install-test-arm64.sh
#
# Needs root (chroot, mounts), build-arm64/manless and manless_intercom.so
# (scripts/cross-build-arm64.sh), and mmdebstrap, qemu-user-static,
# binfmt-support and arch-test (scripts/install-deps.sh --install-test).
# binfmt_misc is mounted and qemu-aarch64 registered when they are not.
# Outside CI the root file system is kept as a tarball in
# /var/cache/manless-install-test (MANLESS_INSTALL_TEST_CACHE), keyed by its
# package list; in CI ($CI set) it is built every time and not kept.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf 'install-test: %s\n' "$*"; }
fail() { printf 'install-test: FAILED: %s\n' "$*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "needs root (chroot and mounts)"
for f in manless manless_intercom.so; do
  [ -f "build-arm64/$f" ] || fail "build-arm64/$f is missing; run scripts/cross-build-arm64.sh"
done
for t in mmdebstrap qemu-aarch64-static update-binfmts aarch64-linux-gnu-objcopy; do
  command -v "$t" >/dev/null || fail "$t is missing (scripts/install-deps.sh --install-test)"
done
bench=build/tests/bench/manless_bench
if [ ! -x "$bench" ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target manless_bench prompts
fi

t0=$SECONDS
W="$PWD/build-arm64/install-test"
R="$W/rootfs"
B="$W/bench"
work=/home/qvx/Programs/qvx-embedded

cleanup() {
  # Every mount under the root file system, deepest first.
  if [ -d "$R" ]; then
    findmnt -rn -o TARGET | { grep -F "$R" || true; } | sort -r | while read -r m; do umount -l "$m" 2>/dev/null || true; done
  fi
}
trap cleanup EXIT
cleanup
# Never delete through a mount (the root file system holds /dev bound in).
if findmnt -rn -o TARGET | grep -qF "$W"; then fail "mounts under $W remain; unmount them first"; fi
rm -rf "$W"
mkdir -p "$W" "$B"

# ---- qemu-user for arm64 programs, also inside the chroot ---------------------
if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
[ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] || update-binfmts --enable qemu-aarch64
# "F": the interpreter is opened at registration, so the chroot needs no copy.
grep -q '^flags:.*F' /proc/sys/fs/binfmt_misc/qemu-aarch64 ||
  fail "qemu-aarch64 is registered without the F flag (Debian's qemu-user-static registers it with F)"

# ---- the two packages -----------------------------------------------------------
say "packing the current and the previous package"
bash scripts/package-deb.sh --arch arm64 --binary build-arm64/manless --out "$W/current" > "$W/package-current.log" 2>&1 ||
  { cat "$W/package-current.log"; fail "the current package did not build"; }
mkdir -p "$W/previous-bin"
printf 'previous package of the install test\n' > "$W/previous-note"
aarch64-linux-gnu-objcopy --add-section .manless_previous="$W/previous-note" build-arm64/manless "$W/previous-bin/manless"
bash scripts/package-deb.sh --arch arm64 --binary "$W/previous-bin/manless" --module build-arm64/manless_intercom.so \
  --out "$W/previous" --version 1.32.2 --no-lintian > "$W/package-previous.log" 2>&1 ||
  { cat "$W/package-previous.log"; fail "the previous package did not build"; }
current_deb="$(ls "$W"/current/manless_*_arm64.deb)"
previous_deb="$W/previous/manless_1.32.2_arm64.deb"
previous_exe="$W/previous/deb-root/usr/lib/manless/manless"
current_exe="$W/current/deb-root/usr/lib/manless/manless"
cmp -s "$previous_exe" "$current_exe" && fail "the previous executable does not differ from the current one"

# ---- the root file system -----------------------------------------------------------
deps="$(dpkg-deb -f "$current_deb" Depends | sed 's/([^)]*)//g; s/ //g')"
include="systemd,systemd-sysv,dbus,$deps"
mirrors=("http://deb.debian.org/debian"
  "deb http://deb.debian.org/debian bookworm-updates main"
  "deb http://deb.debian.org/debian-security bookworm-security main")
key="$(printf '%s\n' "$include" "${mirrors[@]}" | sha256sum | cut -c1-16)"
cache="${MANLESS_INSTALL_TEST_CACHE:-/var/cache/manless-install-test}"
if [ -n "${CI:-}" ]; then
  tarball="$W/rootfs.tar"
else
  mkdir -p "$cache"
  tarball="$cache/rootfs-bookworm-arm64-$key.tar"
fi
if [ ! -f "$tarball" ]; then
  say "building the arm64 root file system with mmdebstrap (log $W/mmdebstrap.log)"
  t=$SECONDS
  mmdebstrap --mode=root --arch=arm64 --variant=apt --format=tar --include="$include" \
    bookworm "$tarball.part" "${mirrors[@]}" > "$W/mmdebstrap.log" 2>&1 ||
    { tail -30 "$W/mmdebstrap.log"; rm -f "$tarball.part"; fail "mmdebstrap failed"; }
  mv "$tarball.part" "$tarball"
  say "root file system built in $((SECONDS - t)) s"
else
  say "root file system from the cache: $tarball"
fi
mkdir -p "$R"
tar -C "$R" -xf "$tarball"
[ -n "${CI:-}" ] && rm -f "$tarball"
mount -t proc proc "$R/proc"
mount --rbind /dev "$R/dev"
mount --make-rslave "$R/dev"
mkdir -p "$R$B"
mount --bind "$B" "$R$B"
cp "$current_deb" "$previous_deb" "$R/tmp/"

in_root() { chroot "$R" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
check() {  # description, command...
  local what="$1"
  shift
  if "$@"; then say "ok   $what"; else fail "$what"; fi
}
stat_is() {  # path, "owner:group mode" (stat inside the root)
  local got
  got="$(in_root stat -c '%U:%G %a' "$1")"
  [ "$got" = "$2" ] || { echo "  $1: $got, expected $2" >&2; return 1; }
}
sudo_allows() { in_root sudo -l -U qvx "$@" >/dev/null 2>&1; }
sudo_refuses() { ! in_root sudo -l -U qvx "$@" >/dev/null 2>&1; }

account_ok() {
  local line
  line="$(in_root getent passwd qvx)" || return 1
  [ "$(cut -d: -f6 <<< "$line")" = /home/qvx ] && [ "$(cut -d: -f3 <<< "$line")" -ge 1000 ]
}
in_group() { [[ " $(in_root id -nG qvx) " == *" $1 "* ]]; }
copy_ok() { [ ! -L "$R$work/manless" ] && cmp -s "$R/usr/lib/manless/manless" "$R$work/manless"; }
links_ok() {
  [ "$(readlink "$R$work/manless_intercom.so")" = /usr/lib/manless/manless_intercom.so ] &&
    [ -f "$R/usr/lib/manless/manless_intercom.so" ] && [ "$(readlink "$R$work/media")" = /usr/share/manless/media ] &&
    [ -d "$R/usr/share/manless/media/v2" ]
}
enabled_ok() {
  [ "$(readlink "$R/etc/systemd/user/default.target.wants/manless.service")" = /usr/lib/systemd/user/manless.service ]
}
owner_is() { [ "$(in_root stat -c %U "$1")" = "$2" ]; }

check_installation() {
  say "checking the installation ($1)"
  check "account qvx: a regular account (uid >= 1000) with home /home/qvx" account_ok
  for g in gpio dialout plugdev audio; do
    check "qvx is in group $g" in_group "$g"
  done
  local uid gid
  uid="$(in_root id -u qvx)"
  gid="$(in_root id -g qvx)"
  check "working folder $work qvx:qvx 0755" stat_is "$work" "qvx:qvx 755"
  check "executable $work/manless is a copy of the packaged one" copy_ok
  check "executable qvx:qvx 0755" stat_is "$work/manless" "qvx:qvx 755"
  check "config.yaml qvx:qvx 0600" stat_is "$work/config.yaml" "qvx:qvx 600"
  check "module and prompts linked into the working folder" links_ok
  check "frontend folder root:root 0755" stat_is /home/qvx/Programs/qvx-frontend "root:root 755"
  check "sudoers file root:root 0440" stat_is /etc/sudoers.d/manless "root:root 440"
  check "linger file for qvx" test -f "$R/var/lib/systemd/linger/qvx"
  check "persistent journal (journalctl --user reads qvx's own journal)" test -d "$R/var/log/journal"
  check "manless.service enabled for the user managers" enabled_ok
  check "no system unit manless.service" test ! -e "$R/lib/systemd/system/manless.service"
  check "user unit passes systemd-analyze verify (as qvx)" \
    chroot --userspec="$uid:$gid" "$R" /usr/bin/env -i HOME=/home/qvx XDG_RUNTIME_DIR=/tmp \
    PATH=/usr/bin:/bin systemd-analyze --user verify /usr/lib/systemd/user/manless.service
  # The frontend's unit starts a script the controller downloads later: a
  # stand-in for the time of the check.
  printf '#!/bin/sh\n' > "$R/home/qvx/Programs/qvx-frontend/start.sh"
  chmod 0755 "$R/home/qvx/Programs/qvx-frontend/start.sh"
  check "frontend system unit passes systemd-analyze verify" \
    in_root systemd-analyze verify /etc/systemd/system/frontend.service
  rm -f "$R/home/qvx/Programs/qvx-frontend/start.sh"
  check "visudo -c" in_root visudo -c
  check "visudo -cf /etc/sudoers.d/manless" in_root visudo -cf /etc/sudoers.d/manless
  local fe=/home/qvx/Programs/qvx-frontend
  for c in "systemctl daemon-reload" "systemctl enable frontend.service" "systemctl restart frontend.service" \
    "systemctl start nfc.service" "systemctl stop nfc.service" \
    "mv /tmp/manless-fe.Ab12Cd/qvx-frontend.Xy34Zw $fe/qvx-frontend.new" \
    "mv $fe/qvx-frontend.new $fe/qvx-frontend" \
    "mv /tmp/manless-fe.Ab12Cd/start.sh.Qq55Rr $fe/start.sh.new" "mv $fe/start.sh.new $fe/start.sh" \
    "chmod 0755 $fe/qvx-frontend" "chmod 0755 $fe/qvx-frontend.new" "chmod 0755 $fe/start.sh.new" \
    "chmod 0755 $fe/start.sh"; do
    # shellcheck disable=SC2086
    check "sudo allows: $c" sudo_allows $c
  done
  for c in "systemctl restart ssh.service" "systemctl enable manless.service" "systemctl daemon-reload now" \
    "mv /etc/shadow $fe/qvx-frontend.new" "mv /tmp/manless-fe.Ab12Cd/qvx-frontend.Xy34Zw /etc/sudoers.d/x" \
    "mv -t /etc /tmp/manless-fe.Ab12Cd/qvx-frontend.Xy34Zw $fe/qvx-frontend.new" \
    "mv /tmp/manless-fe.Ab12Cd/qvx-frontend.Xy34Zw /etc/passwd $fe/qvx-frontend.new" \
    "mv /tmp/manless-fe.Ab/../../etc/passwd $fe/qvx-frontend.new" \
    "chmod 0755 /etc/shadow" "chmod 4755 $fe/qvx-frontend" "chmod 0755 $fe/qvx-frontend /etc/shadow" \
    "cat /etc/shadow" "sh"; do
    # shellcheck disable=SC2086
    check "sudo refuses: $c" sudo_refuses $c
  done
}

# ---- install the previous package ---------------------------------------------------
say "installing the previous package (1.32.2)"
check "no account qvx before the installation" bash -c "! chroot '$R' getent passwd qvx"
in_root dpkg -i /tmp/manless_1.32.2_arm64.deb > "$W/dpkg-previous.log" 2>&1 ||
  { cat "$W/dpkg-previous.log"; fail "dpkg -i of the previous package"; }
check "the executable is the previous package's" cmp -s "$previous_exe" "$R$work/manless"
check_installation "previous package"
# The companion's executable in the same folder: no step may touch it.
printf 'companion stand-in\n' > "$R$work/manless2"

# ---- the installed controller on the bench, as qvx --------------------------------
uid="$(in_root id -u qvx)"
gid="$(in_root id -g qvx)"
groups="$(in_root id -G qvx | tr ' ' ',')"
wrapper="$W/run-installed"
# The bench starts this in its own working folder (config.yaml with the bench's
# peers) with the path of a controller, which it ignores: the installed one
# runs from the gate account's folder inside the root file system. The bench's
# folders (GPIO file, USB bench, stand-ins) are mounted at the same path inside.
cat > "$wrapper" <<EOF
#!/bin/sh
set -e
install -o $uid -g $gid -m 0600 config.yaml "$R$work/config.yaml"
chown -R $uid:$gid "\$(dirname "\$PWD")" "\$MANLESS_STANDIN_DIR"
exec chroot --userspec=$uid:$gid --groups=$groups "$R" /usr/bin/env HOME=/home/qvx USER=qvx LOGNAME=qvx \\
  /bin/sh -c 'cd $work && exec ./manless'
EOF
chmod 0755 "$wrapper"

run_bench() {  # name, what it must log, bench arguments...
  local name="$1" want="$2"
  shift 2
  local log="$W/bench-$name.log"
  local t=$SECONDS
  mkdir -p "$B/tmp-$name"
  if ! TMPDIR="$B/tmp-$name" timeout 900 "$bench" --once --no-page --dir "$B/$name" \
    --manless "$R$work/manless" --exec-prefix "$wrapper" "$@" > "$log" 2>&1; then
    cat "$log"
    [ -f "$B/$name/console.log" ] && tail -40 "$B/$name/console.log"
    fail "$name: the installed controller did not complete it"
  fi
  grep -q -- "$want" "$log" || { cat "$log"; fail "$name: no \"$want\""; }
  grep -q "manless ver" "$B/$name/console.log" || fail "$name: no start-up banner"
  # The bench gate has the intercom on: the module linked into the working
  # folder was loaded from the package.
  if grep "Failed to load the intercom module" "$B/$name/console.log"; then
    fail "$name: the intercom module was not loaded"
  fi
  say "ok   $name on the bench in $((SECONDS - t)) s"
}

pending="$R$work/log_failed_transaction.csv"
# Data rows of the car's exits (the header names the columns).
rows() { grep -c ',B1234CD,' "$pending" 2>/dev/null || true; }

say "running the installed controller as qvx: entry"
run_bench entry "entry complete" --no-exit
check "the controller's logs are in the working folder, owned by qvx" owner_is "$work/log_files" qvx
say "running the installed controller as qvx: exit paid by card"
run_bench exit-card "exit complete (card)" --gate-type out --exit-pay card
check "the pending exit row is in $work/log_failed_transaction.csv" test "$(rows)" = 1
check "pending file owned by qvx" owner_is "$work/log_failed_transaction.csv" qvx

# ---- upgrade -----------------------------------------------------------------------------
say "upgrading to the current package"
# The gate's files: everything in the working folder but what the package
# puts there (executable, links) and the rollback candidate.
snapshot() {
  (cd "$R$work" && find . -path ./media -prune -o -type f ! -name manless ! -name 'manless_*' -print0 |
    sort -z | xargs -0 sha256sum)
}
snapshot > "$W/gate-files-before"
grep -q ' ./config.yaml$' "$W/gate-files-before" || fail "no config.yaml in the snapshot"
grep -q ' ./log_failed_transaction.csv$' "$W/gate-files-before" || fail "no pending file in the snapshot"
grep -q ' ./version_manless.txt$' "$W/gate-files-before" || fail "no version file in the snapshot"
in_root dpkg -i "/tmp/$(basename "$current_deb")" > "$W/dpkg-current.log" 2>&1 ||
  { cat "$W/dpkg-current.log"; fail "dpkg -i of the current package (upgrade)"; }
snapshot > "$W/gate-files-after"
check "the gate's files survived the upgrade unchanged ($(wc -l < "$W/gate-files-before") files)" \
  diff "$W/gate-files-before" "$W/gate-files-after"
check "the executable is the current package's" cmp -s "$current_exe" "$R$work/manless"
check "the executable that ran is the rollback candidate manless_1.32.2" cmp -s "$previous_exe" "$R$work/manless_1.32.2"
check "rollback candidate owned by qvx" stat_is "$work/manless_1.32.2" "qvx:qvx 755"
check "the companion is untouched" grep -q "companion stand-in" "$R$work/manless2"
check_installation "after the upgrade"

say "running the upgraded controller as qvx: exit paid by card"
run_bench exit-card-upgraded "exit complete (card)" --gate-type out --exit-pay card
check "the second pending row joins the first in the same file" test "$(rows)" = 2

# ---- remove and purge ---------------------------------------------------------------------
say "removing the package"
in_root dpkg -r manless > "$W/dpkg-remove.log" 2>&1 || { cat "$W/dpkg-remove.log"; fail "dpkg -r"; }
check "removal keeps config.yaml, the pending file, the logs and the version file" \
  test -f "$R$work/config.yaml" -a -f "$pending" -a -d "$R$work/log_files" -a -f "$R$work/version_manless.txt"
check "removal drops the links into the package" test ! -e "$R$work/media" -a ! -L "$R$work/manless_intercom.so"
check "removal drops the unit" test ! -e "$R/usr/lib/systemd/user/manless.service"
say "purging the package"
in_root dpkg -P manless > "$W/dpkg-purge.log" 2>&1 || { cat "$W/dpkg-purge.log"; fail "dpkg -P"; }
left="$(cd "$R$work" && ls -A)"
check "purge deletes the controller's files and keeps the companion's (left: $(echo $left))" test "$left" = manless2
check "purge keeps the account" account_ok
check "purge drops the sudoers file and the enablement" \
  test ! -e "$R/etc/sudoers.d/manless" -a ! -e "$R/etc/systemd/user/default.target.wants/manless.service"

say "passed in $((SECONDS - t0)) s"
