#!/usr/bin/env bash
# fresh-machine-check.sh [--work DIR] [--mirror URL] [--no-test] [--keep] [--source REPO]
# (--work with the folder of a kept earlier run starts from its root and clone, updated;
# --source names the repository to clone, this script's own by default.)
#
# What a new user meets, start to end, on a machine that has nothing yet:
#   1. a fresh Debian 12 root (debootstrap, minbase);
#   2. the README's first line, then a fresh clone of this branch inside it;
#   3. `make run` at a pseudo-terminal, until the server answers on port 843;
#   4. the Debian packages built as the README says; the server package alone on a second,
#      untouched minbase root, where what apt adds besides it (recommended packages too) must
#      be at most 5 packages and 3 MB; then installed in the first root, which is booted
#      with systemd as PID 1 (systemd-nspawn -b): socket activation on the first client,
#      --check, the status socket systemd makes (root:adm 0660) and --status through it as
#      root and as a member of adm, the helper root:gatewarden 0750 with its capability
#      across an upgrade, port 843 through it for a member of gatewarden, reload, the
#      journal, stop, purge;
#   5. `make test` at a pseudo-terminal (skipped with --no-test).
# Each step prints one "ok:"/"FAIL:" line; the summary at the end repeats them with the
# time each took. Needs root, debootstrap, systemd-nspawn (systemd-container), script and
# the network to the Debian mirror. Not run by CI: about 20 minutes on two cores with
# --no-test, most of it installing packages and building; make test adds about an hour.
# 6 GB of disk.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
work=""
mirror=""
run_tests=1
keep=0
while [ $# -gt 0 ]; do
    case $1 in
        --work) work=$2; shift 2 ;;
        --mirror) mirror=$2; shift 2 ;;
        --no-test) run_tests=0; shift ;;
        --keep) keep=1; shift ;;
        --source) source_dir=$(cd "$2" && pwd); shift 2 ;;
        *) echo "usage: $0 [--work DIR] [--mirror URL] [--no-test] [--keep] [--source REPO]" >&2; exit 2 ;;
    esac
done

[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 2; }
for tool in debootstrap systemd-nspawn script git nsenter; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 2; }
done

# The mirror apt already uses, so a machine behind a proxy or a local mirror works too.
if [ -z "$mirror" ]; then
    mirror=$(grep -hsE '^\s*(URIs:|deb\s)' /etc/apt/sources.list /etc/apt/sources.list.d/* |
             grep -oE 'https?://[^ ]*/debian/?' | grep -v security | head -1)
    mirror=${mirror:-http://deb.debian.org/debian}
fi

work=${work:-$(mktemp -d /var/tmp/gw-fresh-XXXXXX)}
mkdir -p "$work"
root=$work/root
log=$work/log
mkdir -p "$log"
results=()
started=$(date +%s)
cleanup() {
    [ -n "${boot_pid:-}" ] && kill -TERM "$boot_pid" 2>/dev/null
    if [ $keep -eq 0 ]; then rm -rf "$root"; fi
}
trap cleanup EXIT

step_start=0
begin() { step_start=$(date +%s); echo "=== $* ($(date -u +%T))"; }
record() { # record ok|FAIL TEXT
    local line
    line=$(printf '%-4s %s (%ss)' "$1:" "$2" "$(( $(date +%s) - step_start ))")
    echo "$line"; results+=("$line")
}
summary() {
    echo
    echo "=== summary: $(( ($(date +%s) - started) / 60 )) min in all, work folder $work"
    printf '%s\n' "${results[@]}"
}

# in_root COMMAND: a shell command in the root (not booted), at a pseudo-terminal, with the
# network of the host; its output goes to the terminal and to the step's log file.
in_root() {
    local name=$1; shift
    script -qefc "systemd-nspawn -q --register=no --keep-unit -D '$root' --chdir=/root \
        --setenv=TERM=xterm --setenv=LANG=C.UTF-8 bash -c '$*'" "$log/$name.log" </dev/null
}

# --- 1. a fresh root ---------------------------------------------------------------------
begin "debootstrap bookworm (minbase) from $mirror"
if [ -x "$root/root/gatewarden/scripts/install-deps.sh" ]; then
    record ok "the root of an earlier run, kept"
elif debootstrap --variant=minbase bookworm "$root" "$mirror" >"$log/debootstrap.log" 2>&1; then
    record ok "fresh Debian 12 root"
else
    record FAIL "debootstrap (see $log/debootstrap.log)"; summary; exit 1
fi

# --- 2. the README's first line and a fresh clone ------------------------------------------
begin "the README's first line and a clone"
branch=$(git -C "$source_dir" rev-parse --abbrev-ref HEAD)
[ "$branch" = HEAD ] && branch=fresh-check
git -C "$source_dir" bundle create "$root/root/origin.bundle" "HEAD:refs/heads/$branch" >/dev/null 2>&1 ||
    git -C "$source_dir" bundle create "$root/root/origin.bundle" "$branch" >/dev/null 2>&1
first=$(grep -m1 -E '^\s+apt-get update && apt-get install -y make' "$source_dir/README.md" | sed 's/^ *//')
if [ -d "$root/root/gatewarden" ]; then
    fetch="cd gatewarden && git fetch -q ../origin.bundle $branch && git checkout -q -B $branch FETCH_HEAD"
else
    fetch="git clone -q -b $branch origin.bundle gatewarden"
fi
if in_root first-line "$first && $fetch"; then
    record ok "README's first line ($first) and git clone"
else
    record FAIL "README's first line or the clone"; summary; exit 1
fi

# --- 3. make run at a terminal --------------------------------------------------------------
# make run stays in the foreground as typed; the driver starts it from the same process
# group (no job control in a script), waits for the port, then ends the server.
begin "make run at a pseudo-terminal"
cat >"$root/root/make-run.sh" <<'EOF'
cd /root/gatewarden
make run &
make_pid=$!
deadline=$(( $(date +%s) + 5400 ))
while :; do
    if [ -x build/gatewarden ] && build/gatewarden --probe 127.0.0.1:843 --timeout 2 >/dev/null 2>&1; then
        echo "MAKE RUN: the server answers on port 843"
        # make's child is the server (no procps on a minimal root: /proc it is).
        for stat in /proc/[0-9]*/stat; do
            read -r pid _ _ ppid _ <"$stat" 2>/dev/null && [ "$ppid" = "$make_pid" ] && kill -TERM "$pid"
        done
        wait $make_pid
        exit 0
    fi
    kill -0 $make_pid 2>/dev/null || { echo "MAKE RUN: make ended before the server answered"; exit 1; }
    [ $(date +%s) -lt $deadline ] || { echo "MAKE RUN: no answer within 90 minutes"; exit 1; }
    sleep 3
done
EOF
if in_root make-run "bash /root/make-run.sh"; then
    record ok "make run: installed, built and served port 843"
else
    record FAIL "make run (see $log/make-run.log)"; summary; exit 1
fi

# --- 4. the package under a booted systemd ---------------------------------------------------
begin "the Debian packages"
if in_root package "cd gatewarden && apt-get install -y -qq systemd systemd-sysv dbus procps >/dev/null &&
      cmake --build build --target run-deps gw_manpage >/dev/null &&
      cpack --config build/CPackConfig.cmake -G DEB -B build/package >/dev/null"; then
    record ok "packages built"
else
    record FAIL "packages (see $log/package.log)"; summary; exit 1
fi
# The server package on a minimal Debian, with apt's defaults (recommended packages too): what
# it brings besides itself is counted in a root that has only debootstrap's minbase, so the
# build's own packages above do not hide any of it.
begin "the server package on a minimal Debian"
minimal=$work/minimal
if [ ! -d "$minimal/usr" ]; then
    debootstrap --variant=minbase bookworm "$minimal" ${mirror:+"$mirror"} >"$log/minimal.log" 2>&1 ||
        { record FAIL "debootstrap of the minimal root (see $log/minimal.log)"; summary; exit 1; }
fi
# Not /tmp: systemd-nspawn mounts an empty tmpfs there.
rm -rf "$minimal/root/gw-minimal" && mkdir -p "$minimal/root/gw-minimal"
cp "$root"/root/gatewarden/build/package/gatewarden-server_*.deb "$minimal/root/gw-minimal/"
cat >"$minimal/root/gw-minimal/install-server.sh" <<'EOF'
set -e
dpkg-query -W -f '${Package}\n' | sort >/tmp/before
apt-get update -qq >/dev/null
apt-get install -y -qq /root/gw-minimal/gatewarden-server_*.deb >/dev/null
dpkg-query -W -f '${Package} ${Installed-Size}\n' | sort >/tmp/after
join -v 2 /tmp/before /tmp/after | grep -v '^gatewarden-server ' >/tmp/added || true
echo "added: $(awk '{ print $1 }' /tmp/added | tr '\n' ' ')"
echo "count=$(wc -l </tmp/added) kilobytes=$(awk '{ s += $2 } END { print s + 0 }' /tmp/added)"
# Left as it was found, for a later run with the same work folder.
apt-get purge -y -qq gatewarden-server >/dev/null && apt-get autoremove --purge -y -qq >/dev/null
EOF
if systemd-nspawn -q --register=no --keep-unit -D "$minimal" bash /root/gw-minimal/install-server.sh >"$log/minimal-install.log" 2>&1; then
    count=$(sed -n 's/^count=\([0-9]*\).*/\1/p' "$log/minimal-install.log")
    kilobytes=$(sed -n 's/.*kilobytes=\([0-9]*\)/\1/p' "$log/minimal-install.log")
    if [ -n "$count" ] && [ "$count" -le 5 ] && [ "$kilobytes" -le 3072 ]; then
        record ok "gatewarden-server brings $count packages, $kilobytes kB ($(sed -n 's/^added: //p' "$log/minimal-install.log"))"
    else
        record FAIL "gatewarden-server brings $count packages, $kilobytes kB (at most 5 and 3 MB; see $log/minimal-install.log)"
    fi
else
    record FAIL "gatewarden-server on a minimal Debian (see $log/minimal-install.log)"
fi
begin "the server package installed"
if in_root package-install "cd gatewarden && apt-get install -y -qq ./build/package/gatewarden-server_*.deb"; then
    record ok "gatewarden-server installed"
else
    record FAIL "gatewarden-server (see $log/package-install.log)"; summary; exit 1
fi

begin "boot"
# A private network: the socket unit's port 843 is the container's own.
systemd-nspawn -q -b --register=no --keep-unit --private-network -D "$root" --console=read-only \
    >"$log/boot.log" 2>&1 &
boot_pid=$!
leader=""
for _ in $(seq 120); do
    for child in $(ps -o pid= --ppid "$boot_pid" 2>/dev/null); do
        [ "$(cat /proc/$child/comm 2>/dev/null)" = systemd ] && leader=$child
    done
    [ -n "$leader" ] && break
    sleep 1
done
booted() { nsenter -t "$leader" -m -u -i -n -p env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 bash -c "$*"; }
# Until its manager answers on its private socket, systemctl cannot even wait.
state=""
for _ in $(seq 100); do
    [ -n "$leader" ] || break
    state=$(booted "timeout 300 systemctl is-system-running --wait 2>&1")
    grep -qE 'running|degraded' <<<"$state" && break
    sleep 3
done
if grep -qE 'running|degraded' <<<"$state"; then
    record ok "booted with systemd $(booted 'systemctl --version' | head -1 | cut -d' ' -f2) as PID 1"
else
    record FAIL "boot (see $log/boot.log)"; summary; exit 1
fi

# check NAME COMMAND: one check inside the booted root; its output is kept in the log.
check() {
    local name=$1; shift
    begin "$name"
    if booted "$*" >"$log/check.out" 2>&1; then
        record ok "$name"
    else
        record FAIL "$name: $(tr '\n' ' ' <"$log/check.out" | cut -c1-300)"
    fi
    { echo "--- $name"; cat "$log/check.out"; } >>"$log/booted.log"
}

check "socket activation on the first client" '
    systemctl enable --now gatewarden.socket >/dev/null 2>&1 &&
    [ "$(systemctl is-active gatewarden.service)" = inactive ] &&
    gatewardend --probe 127.0.0.1:843 --timeout 5 &&
    for _ in $(seq 20); do systemctl is-active gatewarden.service && break; sleep 0.5; done'
check "--check as root sees a sound policy in the service folder" '
    gatewardend --check --app-dir /var/lib/gatewarden; rc=$?; [ $rc -eq 0 ]'
check "--status as root reaches the service" '
    out=$(gatewardend --status) && echo "$out" | head -3 && grep -qE "^[a-z]+=" <<<"$out"'
check "systemd made the status socket root:adm 0660 and passed it" '
    ls -ld /run/gatewarden /run/gatewarden/gatewarden.sock
    [ "$(stat -c "%U:%G %a %F" /run/gatewarden/gatewarden.sock)" = "root:adm 660 socket" ] &&
    systemctl is-active -q gatewarden-status.socket &&
    [ "$(stat -c %U /run/gatewarden)" = root ] &&
    ! journalctl -q -u gatewarden.service -o cat | grep -q "not used"'
check "--status as a member of group adm reaches it, as another user not" '
    as() { setpriv --reuid=65534 --regid=65534 "$@" env XDG_RUNTIME_DIR=/nonexistent gatewardend --status; }
    out=$(as --groups=adm) && grep -qE "^[a-z]+=" <<<"$out" && ! as --clear-groups'
check "after a restart (another dynamic user) the status socket is as systemd made it" '
    systemctl restart gatewarden.service &&
    for _ in $(seq 20); do gatewardend --status >/dev/null 2>&1 && break; sleep 0.5; done &&
    [ "$(stat -c "%U:%G %a" /run/gatewarden/gatewarden.sock)" = "root:adm 660" ] &&
    setpriv --reuid=65534 --regid=65534 --groups=adm env XDG_RUNTIME_DIR=/nonexistent gatewardend --status | head -2'
check "the helper is root:gatewarden 0750 with its capability, kept by dpkg-statoverride" '
    getent group gatewarden &&
    [ "$(stat -c "%U:%G %a" /usr/libexec/gatewarden/gatewarden-bind)" = "root:gatewarden 750" ] &&
    getcap /usr/libexec/gatewarden/gatewarden-bind | grep -q "cap_net_bind_service=ep" &&
    dpkg-statoverride --list /usr/libexec/gatewarden/gatewarden-bind'
check "an upgrade (the package again) keeps the helper as it was" '
    apt-get install -y -qq --reinstall /root/gatewarden/build/package/gatewarden-server_*.deb >/dev/null &&
    [ "$(stat -c "%U:%G %a" /usr/libexec/gatewarden/gatewarden-bind)" = "root:gatewarden 750" ] &&
    getcap /usr/libexec/gatewarden/gatewarden-bind | grep -q "cap_net_bind_service=ep" &&
    [ "$(getent group gatewarden | wc -l)" = 1 ]'
check "reload keeps the socket and serves" '
    pid=$(systemctl show -P MainPID gatewarden.service) &&
    systemctl reload gatewarden &&
    gatewardend --probe 127.0.0.1:843 --timeout 5 &&
    [ "$(systemctl show -P MainPID gatewarden.service)" = "$pid" ]'
check "activity lines stay out of the journal, the banner is in it" '
    since=$(date "+%Y-%m-%d %H:%M:%S"); sleep 1
    for i in $(seq 50); do gatewardend --probe 127.0.0.1:843 --timeout 5 >/dev/null || exit 1; done
    lines=$(journalctl -q -u gatewarden.service --since "$since" -o cat | wc -l)
    echo "journal lines for 50 requests: $lines"
    [ "$lines" -lt 10 ] && journalctl -q -u gatewarden.service -o cat | grep -c . >/dev/null &&
    [ -s /var/lib/gatewarden/Gatewarden.log ]'
check "systemctl status shows the counters" '
    systemctl status gatewarden.service --no-pager | grep -E "Status:"'
check "port 843 through the helper for a member of gatewarden; another user is told to join it" '
    systemctl stop gatewarden.socket gatewarden-status.socket gatewarden.service &&
    { id alice >/dev/null 2>&1 || useradd -m alice; } && { id bob >/dev/null 2>&1 || useradd -m bob; } &&
    usermod -a -G gatewarden alice &&
    as() { exec setpriv --reuid="$1" --regid="$1" --init-groups env HOME=/home/$1 gatewardend --listen 127.0.0.1; }
    as alice >/tmp/alice.out 2>&1 & alice=$!
    for _ in $(seq 40); do gatewardend --probe 127.0.0.1:843 --timeout 2 >/dev/null 2>&1 && break; sleep 0.5; done
    gatewardend --probe 127.0.0.1:843 --timeout 5 >/dev/null; served=$?
    kill $alice; wait $alice
    (cd /home/bob && as bob >/tmp/bob.out 2>&1) & bob=$!
    for _ in $(seq 40); do grep -q "adduser bob gatewarden" /home/bob/ERROR.LOG 2>/dev/null && break; sleep 0.5; done
    kill $bob; wait $bob
    cat /home/bob/ERROR.LOG
    [ $served -eq 0 ] && grep -q "only root and the members of group gatewarden may (adduser bob gatewarden" /home/bob/ERROR.LOG'
check "a prompt stop" '
    start=$(date +%s)
    systemctl stop gatewarden.socket gatewarden-status.socket gatewarden.service &&
    [ $(( $(date +%s) - start )) -lt 10 ] &&
    ! systemctl is-active -q gatewarden.service && ! systemctl is-active -q gatewarden.socket'
check "purge leaves no enable link, state, unit or override; the group stays" '
    apt-get purge -y -qq gatewarden-server >/dev/null &&
    ! ls /etc/systemd/system/*.wants/gatewarden* 2>/dev/null &&
    [ ! -e /var/lib/gatewarden ] && [ ! -e /var/lib/private/gatewarden ] &&
    [ ! -e /usr/lib/systemd/system/gatewarden.service ] &&
    ! dpkg-statoverride --list /usr/libexec/gatewarden/gatewarden-bind && getent group gatewarden'

booted "systemctl poweroff" >/dev/null 2>&1
for _ in $(seq 60); do kill -0 "$boot_pid" 2>/dev/null || break; sleep 1; done
kill -0 "$boot_pid" 2>/dev/null && kill -TERM "$boot_pid"
wait "$boot_pid" 2>/dev/null
boot_pid=""

# --- 5. make test at a terminal ---------------------------------------------------------------
if [ $run_tests -eq 1 ]; then
    begin "make test at a pseudo-terminal"
    if in_root make-test "cd gatewarden && make test"; then
        record ok "make test: $(grep -a -c '^=== .*: [0-9]*s' "$log/make-test.log") stages passed"
    else
        record FAIL "make test: $(grep -a -E 'FAILED|TIMED OUT' "$log/make-test.log" | tr -d '\r' | tr '\n' ' ' | cut -c1-300)"
    fi
fi

summary
all=$(printf '%s\n' "${results[@]}")
! grep -q '^FAIL' <<<"$all"
