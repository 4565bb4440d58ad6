#!/usr/bin/env bash
# run-packaging-tests.sh BUILD SOURCE: checks the install layout, the Debian package, the units, logrotate and the desktop entry.
# A check whose tool is missing says SKIP and why; the script fails when any check fails,
# and answers 77 (skipped) only when every check had to be skipped.
set -uo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/gwpkg-XXXXXX")
pkgroot=""
trap 'rm -rf "$work" ${pkgroot:+"$pkgroot"}' EXIT

ok=0; failed=0; skipped=0
pass() { echo "ok: $*"; ok=$((ok + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
skip() { echo "SKIP: $*"; skipped=$((skipped + 1)); }
have() { command -v "$1" >/dev/null 2>&1; }

# Every file the install puts down, with its mode: the server package's, then the desktop's.
server_files="644 etc/logrotate.d/gatewarden
755 usr/bin/gatewardend
755 usr/libexec/gatewarden/gatewarden-bind
644 usr/lib/systemd/system/gatewarden.service
644 usr/lib/systemd/system/gatewarden.socket
644 usr/lib/systemd/system/gatewarden-status.socket
644 usr/share/doc/gatewarden-server/changelog.Debian.gz
644 usr/share/doc/gatewarden-server/copyright
644 usr/share/lintian/overrides/gatewarden-server
644 usr/share/man/man1/gatewardend.1.gz"
desktop_files="755 usr/bin/gatewarden
644 usr/share/applications/gatewarden.desktop
644 usr/share/doc/gatewarden/changelog.Debian.gz
644 usr/share/doc/gatewarden/copyright
644 usr/share/icons/hicolor/128x128/apps/gatewarden.png
644 usr/share/icons/hicolor/16x16/apps/gatewarden.png
644 usr/share/icons/hicolor/24x24/apps/gatewarden.png
644 usr/share/icons/hicolor/256x256/apps/gatewarden.png
644 usr/share/icons/hicolor/32x32/apps/gatewarden.png
644 usr/share/icons/hicolor/48x48/apps/gatewarden.png
644 usr/share/icons/hicolor/64x64/apps/gatewarden.png
644 usr/share/icons/hicolor/scalable/apps/gatewarden.svg
644 usr/share/man/man1/gatewarden.1.gz"
expected_files=$(printf '%s\n%s\n' "$server_files" "$desktop_files")

# check_tree ROOT WHAT [HELPER_MODE]: the files under ROOT/usr and ROOT/etc are exactly the
# expected ones, with their modes; the helper's mode is HELPER_MODE where the package's
# override applies (dpkg-statoverride), 755 as the install puts it down otherwise.
check_tree() {
    local root=$1 what=$2 expected actual
    expected=$(sed "s|^755 usr/libexec/gatewarden/gatewarden-bind\$|${3:-755} usr/libexec/gatewarden/gatewarden-bind|" \
        <<<"$expected_files" | sort -k2)
    # The user database seed_root lays down is the root's, not the package's.
    actual=$(cd "$root" && find usr etc -type f ! -path 'etc/group*' ! -path 'etc/gshadow*' ! -path 'etc/passwd*' \
        -printf '%m %p\n' 2>/dev/null | sort -k2)
    if [ "$actual" = "$expected" ]; then
        pass "$what: every file in place with its mode"
    else
        fail "$what: files or modes differ"
        diff <(echo "$expected") <(echo "$actual") | sed 's/^/    /'
    fi
}

# seed_root ROOT: the little of a Debian system the maintainer scripts need in a root of
# their own (DPKG_ROOT): its user database and dpkg's administrative folder.
seed_root() {
    mkdir -p "$1/etc" "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates"
    printf 'root:x:0:\nadm:x:4:\nnogroup:x:65534:\n' >"$1/etc/group"
    printf 'root:*::\nadm:*::\nnogroup:*::\n' >"$1/etc/gshadow"
    printf 'root:x:0:0:root:/root:/bin/sh\n' >"$1/etc/passwd"
    : >"$1/var/lib/dpkg/status"; : >"$1/var/lib/dpkg/available"
}
# group_id ROOT: the number of group gatewarden in ROOT's user database.
group_id() { awk -F: '$1 == "gatewarden" { print $3 }' "$1/etc/group" 2>/dev/null; }
# helper_state ROOT: "owner:group mode" of the installed helper, the group by number.
helper_state() { stat -c '%u:%g %a' "$1/usr/libexec/gatewarden/gatewarden-bind" 2>/dev/null; }
# roots_alone DIR: DIR and every folder above it belong to root and no one else may write them.
roots_alone() {
    local path
    path=$(cd "$1" && pwd -P) || return 1
    while :; do
        [ "$(stat -c %u "$path")" = 0 ] && [ $(( 0$(stat -c %a "$path") & 022 )) -eq 0 ] || return 1
        [ "$path" = / ] && return 0
        path=$(dirname "$path")
    done
}

# --- cmake --install into a staging folder -------------------------------------------
stage=$work/stage
if DESTDIR=$stage cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1; then
    check_tree "$stage" "cmake --install"
    [ "$(ls -A "$stage" | tr '\n' ' ')" = "etc usr " ] ||
        fail "cmake --install wrote outside the prefix and /etc: $(ls -A "$stage")"
    for program in gatewardend gatewarden; do
        version=$("$stage/usr/bin/$program" --version 2>/dev/null)
        [ "$version" = "1.4.100101" ] && pass "the installed $program runs (--version $version)" ||
            fail "the installed $program answers --version with '$version'"
        if ! have readelf; then
            skip "readelf missing (binutils): run path not checked"
        elif readelf -d "$stage/usr/bin/$program" | grep -qE 'RPATH|RUNPATH'; then
            fail "the installed $program still carries a run path: $(readelf -d "$stage/usr/bin/$program" | grep -E 'RPATH|RUNPATH')"
        else
            pass "the installed $program has no build-tree run path"
        fi
    done
    # The daemon loads no toolkit: not one Qt library among what it needs.
    if have readelf; then
        needed=$(readelf -d "$stage/usr/bin/gatewardend" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
        grep -qi qt <<<"$needed" && fail "gatewardend needs Qt: $needed" || pass "gatewardend needs no Qt ($needed)"
    fi
    if have file; then
        for size in 16 24 32 48 64 128 256; do
            icon=$stage/usr/share/icons/hicolor/${size}x${size}/apps/gatewarden.png
            file "$icon" | grep -q "PNG image data, $size x $size" && pass "the hicolor icon is a ${size}x${size} PNG" ||
                fail "the hicolor icon is not a ${size}x${size} PNG: $(file "$icon")"
        done
        icon=$stage/usr/share/icons/hicolor/scalable/apps/gatewarden.svg
        file "$icon" | grep -q 'SVG' && pass "the scalable icon is an SVG" || fail "the scalable icon is no SVG: $(file "$icon")"
    else
        skip "file missing: the icon's size is not checked"
    fi
    grep -qx 'ExecStart=/usr/bin/gatewardend --app-dir /var/lib/gatewarden' \
        "$stage/usr/lib/systemd/system/gatewarden.service" &&
        pass "the installed unit starts the daemon /usr/bin/gatewardend in /var/lib/gatewarden" ||
        fail "the installed unit's ExecStart is: $(grep ExecStart= "$stage/usr/lib/systemd/system/gatewarden.service")"
    # Another prefix is written into the unit, so it never names a missing executable; its
    # logrotate configuration stays under that prefix too.
    if DESTDIR=$work/opt cmake --install "$build" --prefix /opt/gw >/dev/null 2>&1 &&
        grep -qx 'ExecStart=/opt/gw/bin/gatewardend --app-dir /var/lib/gatewarden' \
            "$work/opt/opt/gw/lib/systemd/system/gatewarden.service" &&
        [ -f "$work/opt/opt/gw/etc/logrotate.d/gatewarden" ] && [ ! -e "$work/opt/etc" ]; then
        pass "an install under /opt/gw names /opt/gw/bin/gatewardend in its unit and keeps /etc untouched"
    else
        fail "an install under /opt/gw does not name its own executable in the unit, or wrote to /etc"
    fi
else
    fail "cmake --install failed:"; sed 's/^/    /' "$work/install.log"
fi

# --- manual page --------------------------------------------------------------------------
# One page for both programs: gatewardend(1) in the server package, gatewarden(1) in the desktop's.
page=$stage/usr/share/man/man1/gatewardend.1.gz
cmp -s "$page" "$stage/usr/share/man/man1/gatewarden.1.gz" && pass "gatewardend(1) and gatewarden(1) are the one page" ||
    fail "gatewardend(1) and gatewarden(1) differ or one is missing"
if [ -f "$page" ]; then
    missing=""
    for section in NAME SYNOPSIS OPTIONS PROTOCOL FILES SIGNALS '"EXIT STATUS"'; do
        gzip -dc "$page" | grep -q "^\.SH $section\$" || missing="$missing $section"
    done
    for option in 'gatewardend' 'headless' 'app\\-dir' 'check' 'listen' 'probe' 'timeout' 'SIGHUP' 'policy\\-file\\-request' \
        'gatewarden\.socket' 'logrotate' 'IPv6'; do
        gzip -dc "$page" | grep -q -- "$option" || missing="$missing $option"
    done
    [ -z "$missing" ] && pass "the manual page has its sections and names every option" ||
        fail "the manual page lacks:$missing"
    if have man; then
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] && pass "man formats gatewardend(1) without a warning" ||
            fail "man warns about gatewardend(1): $warnings"
    else
        skip "man missing (man-db): the manual page is not formatted"
    fi
fi

# --- desktop entry --------------------------------------------------------------------------
entry=$source_dir/packaging/gatewarden.desktop
if have desktop-file-validate; then
    out=$(desktop-file-validate "$entry" 2>&1)
    [ $? -eq 0 ] && [ -z "$out" ] && pass "desktop-file-validate accepts the desktop entry" ||
        fail "desktop-file-validate: $out"
else
    skip "desktop-file-validate missing (desktop-file-utils): the desktop entry is not validated"
fi
grep -qx 'Exec=gatewarden' "$entry" && grep -qx 'Icon=gatewarden' "$entry" &&
    pass "the desktop entry starts gatewarden with the installed icon's name" ||
    fail "the desktop entry does not start gatewarden with Icon=gatewarden"

# --- logrotate configuration ------------------------------------------------------------------
# Rotation itself is tested end to end against the running program (e2e.LogRotation.*); here the
# installed file must parse and name the service's logs.
rotate_conf=$stage/etc/logrotate.d/gatewarden
if ! have logrotate; then
    skip "logrotate missing: its configuration is not parsed"
elif [ -f "$rotate_conf" ]; then
    out=$(logrotate --debug --state "$work/logrotate.state" "$rotate_conf" 2>&1)
    if [ $? -eq 0 ] && ! grep -qi '^error' <<<"$out" &&
        grep -q 'rotating pattern: /var/lib/gatewarden/\*.log /var/lib/gatewarden/ERROR.LOG /var/lib/gatewarden/TRKERROR.LOG' <<<"$out"; then
        pass "logrotate reads the installed configuration for the service's three logs"
    else
        fail "logrotate --debug: $out"
    fi
fi

# --- units: exposure and what the program needs at run time ---------------------------------
unit=$source_dir/packaging/gatewarden.service
socket_unit=$source_dir/packaging/gatewarden.socket
status_unit=$source_dir/packaging/gatewarden-status.socket
if have systemd-analyze; then
    report=$(systemd-analyze security --offline=true "$unit" 2>&1)
    level=$(sed -n 's/.*Overall exposure level for gatewarden.service: \([0-9.]*\).*/\1/p' <<<"$report")
    if [ -z "$level" ]; then
        fail "systemd-analyze security gave no exposure level:"; sed 's/^/    /' <<<"$report"
    # With the socket passed in, no capability and a private network it rates 0.5 (it was
    # 1.5 when the service bound its port itself): a change that gives ground fails here.
    elif awk -v l="$level" 'BEGIN { exit !(l <= 1.0) }'; then
        pass "systemd-analyze security rates the unit's exposure $level (at most 1.0)"
    else
        fail "systemd-analyze security rates the unit's exposure $level, above 1.0"
        grep '✗' <<<"$report" | sed 's/^/    /'
    fi

    # The filter answers EPERM, so a forbidden call would fail quietly at run time: the
    # calls the server makes must all be inside @system-service less @privileged.
    expand() {
        local name
        systemd-analyze syscall-filter "$1" 2>/dev/null | sed -e 's/#.*//' -e 's/^ *//' -e '1d' | while read -r name; do
            [ -z "$name" ] && continue
            case $name in @*) expand "$name" ;; *) echo "$name" ;; esac
        done
    }
    allowed=$(comm -23 <(expand @system-service | sort -u) <(expand @privileged | sort -u))
    # Calls the unit allows by name after those sets (none while it grants no capability).
    allowed=$(printf '%s\n' "$allowed" $(sed -n 's/^SystemCallFilter=\([a-z_0-9]*\)$/\1/p' "$unit"))
    refused=""
    for call in socket bind listen accept4 setsockopt getsockopt getsockname getpeername connect sendto sendmsg recvfrom \
        epoll_create1 epoll_ctl epoll_wait epoll_pwait read write openat close fstat newfstatat \
        rename renameat fsync fdatasync unlink unlinkat mkdir mkdirat flock fcntl getrlimit setrlimit \
        prlimit64 pipe2 rt_sigaction rt_sigprocmask signalfd4 kill readlink umask getuid geteuid capget prctl \
        clock_gettime nanosleep futex mmap munmap mprotect brk exit_group; do
        grep -qx "$call" <<<"$allowed" || refused="$refused $call"
    done
    [ -z "$refused" ] && pass "the unit's system-call filter allows every call the server makes" ||
        fail "the unit's system-call filter refuses:$refused"
else
    skip "systemd-analyze missing (systemd): the unit's exposure is not rated"
fi
# Settings whose absence or presence would break the server at run time.
unit_problems=""
grep -qx 'SystemCallErrorNumber=EPERM' "$unit" || unit_problems="$unit_problems no-EPERM"
# The socket comes from the socket unit, so the service holds no capability; AF_UNIX stays
# for the lock and the notifications.
grep -qx 'Requires=gatewarden.socket' "$unit" && grep -q '^After=.*gatewarden\.socket' "$unit" ||
    unit_problems="$unit_problems not-tied-to-the-socket-unit"
grep -qx 'Type=notify' "$unit" || unit_problems="$unit_problems not-Type=notify"
grep -qx 'CapabilityBoundingSet=' "$unit" && grep -qx 'AmbientCapabilities=' "$unit" &&
    ! grep -q 'CAP_' "$unit" || unit_problems="$unit_problems holds-a-capability"
grep -qx 'RestrictAddressFamilies=AF_UNIX' "$unit" || unit_problems="$unit_problems address-families"
grep -qx 'ListenStream=843' "$socket_unit" && grep -qx 'BindIPv6Only=both' "$socket_unit" &&
    grep -qx 'Accept=no' "$socket_unit" || unit_problems="$unit_problems socket-unit-not-port-843-both-families"
# The lock in a runtime folder of the service's own, beside (not around) the status socket:
# systemd gives a runtime folder and everything in it to the service's user.
grep -qx 'Environment=XDG_RUNTIME_DIR=/run/gatewarden/service' "$unit" &&
    grep -qx 'RuntimeDirectory=gatewarden/service' "$unit" && grep -qx 'RuntimeDirectoryMode=0700' "$unit" ||
    unit_problems="$unit_problems no-runtime-folder-for-the-lock"
# The status socket: made by systemd root:adm 0660 and passed by name, the policy port's
# sockets named too; no command runs as root ("+" or "!") on a path the service may write.
grep -qx 'ListenStream=/run/gatewarden/gatewarden.sock' "$status_unit" && grep -qx 'SocketUser=root' "$status_unit" &&
    grep -qx 'SocketGroup=adm' "$status_unit" && grep -qx 'SocketMode=0660' "$status_unit" &&
    grep -qx 'FileDescriptorName=status' "$status_unit" && grep -qx 'Service=gatewarden.service' "$status_unit" ||
    unit_problems="$unit_problems status-socket-not-root:adm-0660-named-status"
grep -qx 'FileDescriptorName=policy' "$socket_unit" || unit_problems="$unit_problems policy-sockets-not-named"
grep -qx 'Sockets=gatewarden.socket gatewarden-status.socket' "$unit" && grep -qx 'Wants=gatewarden-status.socket' "$unit" ||
    unit_problems="$unit_problems status-socket-not-passed"
! grep -qE '^Exec[A-Za-z]*=[-@:]*[+!]' "$unit" || unit_problems="$unit_problems runs-a-command-as-root"
# A dynamic user takes the unit's name unless User= names another; systemd refuses to start
# the service when that name is the helper's group (gatewarden), which postinst makes.
grep -qx 'DynamicUser=yes' "$unit" && grep -qx 'User=gatewardend' "$unit" ||
    unit_problems="$unit_problems dynamic-user-named-like-the-helper-group"
grep -qx 'WorkingDirectory=/var/lib/gatewarden' "$unit" && grep -qx 'StateDirectory=gatewarden' "$unit" ||
    unit_problems="$unit_problems error-logs-not-beside-settings"
grep -q '^ExecReload=/bin/kill -HUP \$MAINPID$' "$unit" || unit_problems="$unit_problems no-reload"
[ -z "$unit_problems" ] && pass "the units keep what the server needs at run time" ||
    fail "the units:$unit_problems"

# --- the units' run-time setup, by hand -----------------------------------------------------
# No systemd runs here, so the units themselves cannot be started. What they set up can:
# the socket bound by root on a port below 1024 and passed on (systemd-socket-activate, as
# gatewarden.socket does), a private network namespace (PrivateNetwork=), an unprivileged
# user without any capability and without new privileges, a soft open-file limit below the
# hard one (the server raises it), a private runtime folder for the lock, and the state
# folder as application folder and working directory. The installed executable (no file
# capability) must then serve through the passed socket, reload on SIGHUP, answer the
# installed --probe, leave its logs in the state folder and stop on SIGTERM.
pick_low_port() {
    python3 - <<'PY' 2>/dev/null
import socket
for port in range(900, 1020):
    s = socket.socket()
    try:
        s.bind(("0.0.0.0", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
PY
}
wait_for() {  # wait_for SECONDS COMMAND...: polls until the command succeeds
    local deadline=$(($(date +%s) + $1)); shift
    until "$@"; do
        [ "$(date +%s)" -ge $deadline ] && return 1
        sleep 0.2
    done
}
serves_policy() {  # serves_policy PORT: the policy comes back, ended by its NUL
    python3 - "$1" <<'PY' 2>/dev/null
import socket, sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10) as client:
    client.sendall(b"<policy-file-request/>\0")
    reply = b""
    while not reply.endswith(b"\0"):
        part = client.recv(4096)
        if not part:
            break
        reply += part
sys.exit(0 if reply.endswith(b"</cross-domain-policy>\0") else 1)
PY
}
# ask_status PATH: the program's reply to "status" through the local socket at PATH.
ask_status() {
    python3 - "$1" <<'PY' 2>/dev/null
import socket, sys
with socket.socket(socket.AF_UNIX) as client:
    client.settimeout(10)
    client.connect(sys.argv[1])
    client.sendall(b"status\n")
    reply = b""
    while True:
        part = client.recv(4096)
        if not part:
            break
        reply += part
sys.stdout.write(reply.decode())
PY
}
# serve_as_nobody NAME PROGRAM HOW [PORT [GROUP]]: runs PROGRAM headless as nobody on PORT or a
# free port below 1024, in a state folder of its own that is also its working directory; HOW
# is "socket" (the units' way: the policy socket and the status socket passed in by name, a
# private network, no capability at all), "helper" (a plain user start, a member of GROUP:
# port 843 comes from gatewarden-bind with the capability postinst set, any other low port is
# refused) or "outsider" (the same, outside the helper's group: port 843 is refused, and why).
serve_as_nobody() {
    local name=$1 program=$2 how=$3 port=${4:-} group=${5:-} state=$work/$1/state runtime=$work/$1/run
    local status_path=$work/$1/status/gatewarden.sock status_file=""
    local launcher=() user=(setpriv --reuid=nobody --regid=nogroup)
    [ -n "$group" ] && user+=(--groups="$group") || user+=(--clear-groups)
    if [ -z "$port" ] && { ! port=$(pick_low_port) || [ -z "$port" ]; }; then
        skip "$name: no free port below 1024 to run the server on"
        return
    fi
    # systemd-socket-activate starts the program with the variables named here only.
    [ "$how" = socket ] && launcher=(systemd-socket-activate -l "$port" -l "$status_path" --fdname=policy:status
        -E XDG_RUNTIME_DIR="$runtime" -E ASAN_OPTIONS=detect_leaks=0 unshare --net --) &&
        user+=(--no-new-privs --inh-caps=-all --ambient-caps=-all --bounding-set=-all)
    mkdir -p "$state" "$runtime" "$(dirname "$status_path")"
    chmod 755 "$work" "$work/$name" "$(dirname "$status_path")"
    chown nobody:nogroup "$state" "$runtime"; chmod 700 "$state" "$runtime"
    printf 'listenport=%s\r\npolicy=<cross-domain-policy>\0<allow-access-from domain="*" to-ports="%s" />\0</cross-domain-policy>\r\n' \
        "$port" "$port" >"$state/Gatewarden.ini"
    chown nobody:nogroup "$state/Gatewarden.ini"
    (cd "$state" && exec env -i PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$runtime" ASAN_OPTIONS=detect_leaks=0 \
        prlimit --nofile=1024:"$(ulimit -Hn)" -- "${launcher[@]}" "${user[@]}" \
        "$program" --headless --app-dir "$state" >"$work/$name/out" 2>"$work/$name/err") &
    # Each tool execs the next, so the background job is the server itself.
    local server=$!
    # Until the shell reaps it, an ended server is a zombie that kill -0 still finds.
    server_gone() { ! kill -0 "$server" 2>/dev/null || grep -q '^State:.*Z' "/proc/$server/status" 2>/dev/null; }
    if [ "$how" = socket ]; then
        # The status socket as gatewarden-status.socket makes it, before the program starts
        # (at the first connection): root:adm 0660.
        if wait_for 20 test -S "$status_path"; then
            chown root:adm "$status_path"; chmod 0660 "$status_path"
            status_file=$(stat -c '%U:%G %a %i' "$status_path")
        fi
    fi
    if [ "$how" = outsider ]; then
        # Outside the helper's group: refused, with the reason and what to do about it.
        if wait_for 20 grep -q 'GWD v1.4.100101 Loaded' "$state/Gatewarden.log" 2>/dev/null &&
            wait_for 20 grep -q "this user may not run the bind helper .*: only root and the members of group gatewarden may (adduser nobody gatewarden, then log in again)" "$state/ERROR.LOG" 2>/dev/null &&
            ! serves_policy "$port"; then
            pass "$name: as nobody outside group gatewarden port 843 is refused, the error log names the group"
        else
            fail "$name: as nobody outside the group: $(cat "$work/$name/err" "$state/ERROR.LOG" 2>/dev/null)"
        fi
        grep -qx 'listen_failure=port 843 needs the bind helper, which only root and group gatewarden may run (adduser nobody gatewarden)' \
            <<<"$(ask_status "$runtime/gatewarden.sock")" &&
            pass "$name: --status says why it does not listen" || fail "$name: --status: $(ask_status "$runtime/gatewarden.sock")"
    elif [ "$how" = helper ] && [ "$port" = 843 ]; then
        # Any member's start gets port 843 from the helper and holds no capability itself.
        if wait_for 20 serves_policy "$port" && wait_for 20 grep -q 'GWD v1.4.100101 Loaded' "$state/Gatewarden.log"; then
            pass "$name: as nobody the server serves port 843 through gatewarden-bind"
        else
            fail "$name: as nobody port 843 was not served: $(cat "$work/$name/err" "$state/ERROR.LOG" 2>/dev/null)"
        fi
        [ "$(awk '/^Cap(Prm|Eff):/ { print $2 }' "/proc/$server/status" 2>/dev/null | sort -u)" = 0000000000000000 ] &&
            pass "$name: the server holds no capability" ||
            fail "$name: the server holds $(grep '^Cap' "/proc/$server/status" 2>/dev/null | tr '\n' ' ')"
        [ ! -e "$state/ERROR.LOG" ] && pass "$name: no error-log line" || fail "$name: error log: $(cat "$state/ERROR.LOG")"
    elif [ "$how" = helper ]; then
        # The helper binds port 843 alone: another low port stays refused.
        if wait_for 20 grep -q 'GWD v1.4.100101 Loaded' "$state/Gatewarden.log" 2>/dev/null &&
            wait_for 20 grep -q "Permission denied (port $port)" "$state/ERROR.LOG" 2>/dev/null && ! serves_policy "$port"; then
            pass "$name: as nobody no low port but 843 is bound (port $port refused)"
        else
            fail "$name: as nobody port $port was served or not refused: $(cat "$work/$name/err" "$state/ERROR.LOG" 2>/dev/null)"
        fi
        kill -HUP "$server" 2>/dev/null
        sleep 0.5
        ! server_gone && pass "$name: after SIGHUP the server runs on" || fail "$name: the server did not survive SIGHUP"
    else
        # A passed socket starts the program at the first connection: ask first, then look.
        if wait_for 20 serves_policy "$port" && wait_for 20 grep -q 'GWD v1.4.100101 Loaded' "$state/Gatewarden.log" 2>/dev/null; then
            pass "$name: as nobody the server serves its policy on port $port"
        else
            fail "$name: as nobody the server did not serve on port $port: $(cat "$work/$name/err" "$state/ERROR.LOG" 2>/dev/null)"
        fi
        [ "$(awk '/^CapPrm:/ { print $2 }' "/proc/$server/status" 2>/dev/null)" = 0000000000000000 ] &&
            pass "$name: the server holds no capability" ||
            fail "$name: the server holds $(grep '^Cap' "/proc/$server/status" 2>/dev/null | tr '\n' ' ')"
        # The passed socket outlives the reload.
        kill -HUP "$server" 2>/dev/null
        wait_for 20 serves_policy "$port" && ! server_gone && pass "$name: after SIGHUP the server runs on and serves" ||
            fail "$name: the server did not survive SIGHUP"
        local probed
        probed=$("$program" --probe "127.0.0.1:$port" --timeout 10 2>&1)
        [ $? -eq 0 ] && grep -q '</cross-domain-policy>' <<<"$probed" && grep -q '^sound: 0 error' <<<"$probed" &&
            pass "$name: the installed --probe gets the policy and finds it sound" ||
            fail "$name: --probe 127.0.0.1:$port: $probed"
        [ ! -e "$state/ERROR.LOG" ] && pass "$name: no error-log line" ||
            fail "$name: error log: $(cat "$state/ERROR.LOG")"
        # --status through the status socket, for a member of adm and no one else; the
        # program leaves the socket as it was made and makes none of its own.
        local member outsider
        member=$(setpriv --reuid=nobody --regid=nogroup --groups=adm -- /usr/bin/python3 -c "import socket, sys
s = socket.socket(socket.AF_UNIX); s.settimeout(10); s.connect(sys.argv[1]); s.sendall(b'status\\n')
print(s.recv(4096).decode().split(chr(10))[0])" "$status_path" 2>&1)
        outsider=$(setpriv --reuid=nobody --regid=nogroup --clear-groups -- /usr/bin/python3 -c "import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])" "$status_path" 2>&1)
        [ "$member" = listening=1 ] && grep -q PermissionError <<<"$outsider" &&
            [ -n "$status_file" ] && [ "$(stat -c '%U:%G %a %i' "$status_path")" = "$status_file" ] &&
            [ ! -e "$runtime/gatewarden.sock" ] &&
            pass "$name: the passed status socket answers group adm alone and stays root:adm 0660 as made" ||
            fail "$name: status socket: member '$member', outsider '$outsider', $status_file -> $(stat -c '%U:%G %a %i' "$status_path" 2>&1), own socket: $(ls "$runtime")"
    fi
    kill -TERM "$server" 2>/dev/null
    wait_for 20 server_gone && wait_for 5 grep -q 'GWD Unloaded' "$state/Gatewarden.log" &&
        pass "$name: SIGTERM stops the server with the stop banner in its folder's log" ||
        fail "$name: SIGTERM did not stop the server cleanly"
    server_gone || kill -KILL "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    [ "$(stat -c %U "$state/Gatewarden.log" 2>/dev/null)" = nobody ] &&
        pass "$name: the activity log lands in the state folder, written by the server's user" ||
        fail "$name: no activity log of the server's user in the state folder"
}
can_serve_as_nobody() {
    # Another user than root asks the status socket with the system's python3.
    if [ "$(id -u)" != 0 ] || ! have setpriv || ! have python3 || ! [ -x /usr/bin/python3 ] || ! have prlimit ||
        ! have unshare || ! have systemd-socket-activate; then
        skip "running the server as nobody needs root, setpriv, prlimit, unshare, systemd-socket-activate and python3"
        return 1
    fi
    if ! "$1" --help 2>/dev/null | grep -q -- --headless; then
        skip "this build has no headless server to run"
        return 1
    fi
}
if [ -x "$stage/usr/bin/gatewardend" ] && can_serve_as_nobody "$stage/usr/bin/gatewardend"; then
    serve_as_nobody "service setup" "$stage/usr/bin/gatewardend" socket
fi

# --- the Debian packages ----------------------------------------------------------------------
# gatewarden-server: the daemon, the helper, the units, logrotate and the manual page, no Qt;
# gatewarden: the window program, its desktop entry and icons, on the server package.
if ! have dpkg-deb || ! have dpkg-shlibdeps; then
    skip "dpkg-deb or dpkg-shlibdeps missing (dpkg-dev): the packages are not built"
elif ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1; then
    fail "cpack -G DEB failed:"; sed 's/^/    /' "$work/cpack.log"
else
    deb=$(ls "$work"/deb/gatewarden-server_*.deb)
    desktop_deb=$(ls "$work"/deb/gatewarden_*.deb)
    for pair in "$deb:$server_files" "$desktop_deb:$desktop_files"; do
        file=${pair%%:*}; files=${pair#*:}
        listed=$(dpkg-deb -c "$file" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | sort)
        [ "$listed" = "$(awk '{ print $2 }' <<<"$files" | sort)" ] &&
            pass "$(basename "$file") holds exactly its installed files" ||
            { fail "$(basename "$file")'s files differ:"; diff <(awk '{ print $2 }' <<<"$files" | sort) <(echo "$listed") | sed 's/^/    /'; }
    done
    fields_ok=1
    [ "$(dpkg-deb -f "$deb" Package)" = gatewarden-server ] || fields_ok=0
    [ "$(dpkg-deb -f "$deb" Version)" = 1.4.100101-1 ] || fields_ok=0
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fields_ok=0
    depends=$(dpkg-deb -f "$deb" Depends)
    for dependency in libcap2-bin passwd libcap2 libsystemd0 libexpat1 libacl1 libc6; do
        grep -q "\b$dependency\b" <<<"$depends" || fields_ok=0
    done
    grep -qi 'qt' <<<"$depends" && fields_ok=0
    twice=$(tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/[[:space:]]//g' | sort | uniq -d)
    [ -z "$twice" ] || { echo "    named more than once in Depends: $twice"; fields_ok=0; }
    [ -z "$(dpkg-deb -f "$deb" Recommends)" ] || fields_ok=0
    [ "$(dpkg-deb -f "$deb" Suggests)" = logrotate ] || fields_ok=0
    # An install of the single package of earlier versions is upgraded in place.
    [ "$(dpkg-deb -f "$deb" Breaks)" = "gatewarden (<< 1.4.100101-1~)" ] || fields_ok=0
    [ "$(dpkg-deb -f "$deb" Replaces)" = "gatewarden (<< 1.4.100101-1~)" ] || fields_ok=0
    [ $fields_ok -eq 1 ] && pass "control fields: gatewarden-server 1.4.100101-1 without Qt, Depends: $depends" ||
        fail "control fields: $(dpkg-deb -f "$deb" Package Version Architecture Depends Recommends Suggests Breaks Replaces | tr '\n' ' ')"
    fields_ok=1
    desktop_depends=$(dpkg-deb -f "$desktop_deb" Depends)
    [ "$(dpkg-deb -f "$desktop_deb" Package)" = gatewarden ] || fields_ok=0
    [ "$(dpkg-deb -f "$desktop_deb" Version)" = 1.4.100101-1 ] || fields_ok=0
    grep -q 'gatewarden-server (= 1.4.100101-1)' <<<"$desktop_depends" && grep -q '\blibqt6widgets6\b' <<<"$desktop_depends" ||
        fields_ok=0
    [ "$(dpkg-deb -f "$desktop_deb" Recommends)" = qt6-qpa-plugins ] || fields_ok=0
    [ ! -e "$(dpkg-deb -e "$desktop_deb" "$work/desktop-control" && echo "$work/desktop-control/postinst")" ] || fields_ok=0
    [ $fields_ok -eq 1 ] && pass "control fields: gatewarden 1.4.100101-1 on the server package, Depends: $desktop_depends" ||
        fail "control fields: $(dpkg-deb -f "$desktop_deb" Package Version Depends Recommends | tr '\n' ' ')"
    # What the server package costs on a minimal Debian (debootstrap's minbase), with apt's
    # defaults: recommended packages come along.
    cost=$(python3 "$source_dir/tests/packaging/dependency_cost.py" "$deb" 2>&1); cost_status=$?
    if grep -q '\blibasan' <<<"$depends"; then
        skip "a sanitizer build's package brings the sanitizer runtimes: its cost is counted in the normal build"
    elif [ $cost_status -eq 77 ]; then
        skip "no package lists here (apt-get update): the server package's cost is not counted"
    elif [ $cost_status -ne 0 ]; then
        fail "counting what the server package brings: $cost"
    else
        read -r count kilobytes names <<<"$cost"
        [ "$count" -le 5 ] && [ "$kilobytes" -le 3072 ] &&
            pass "the server package brings $count packages, $kilobytes kB to a minimal Debian ($names)" ||
            fail "the server package brings $count packages, $kilobytes kB (at most 5 and 3 MB): $names"
    fi
    if have lintian; then
        out=$(lintian --fail-on error,warning --tag-display-limit 0 "$deb" "$desktop_deb" 2>&1); lint_status=$?
        out=$(grep -v 'running with root privileges' <<<"$out")
        [ $lint_status -eq 0 ] && ! grep -q '^[EW]:' <<<"$out" && pass "lintian finds no error or warning in either package" ||
            { fail "lintian (status $lint_status):"; sed 's/^/    /' <<<"$out"; }
    else
        skip "lintian missing: the packages are not linted"
    fi

    dpkg-deb -e "$deb" "$work/control"
    scripts_ok=1
    for script in postinst prerm postrm; do
        [ "$(stat -c %a "$work/control/$script")" = 755 ] && sh -n "$work/control/$script" || scripts_ok=0
    done
    grep -q 'setcap cap_net_bind_service=+ep "\$helper"' "$work/control/postinst" || scripts_ok=0
    grep -q 'setcap -r "\$program"' "$work/control/postinst" || scripts_ok=0
    # Removing the package stops the sockets as well, or they would start a missing program.
    grep -q 'stop gatewarden.socket gatewarden-status.socket gatewarden.service' "$work/control/prerm" || scripts_ok=0
    [ $scripts_ok -eq 1 ] && pass "maintainer scripts are executable shell and postinst moves the capability to the helper" ||
        fail "maintainer scripts: wrong mode, syntax, no setcap of the helper in postinst or a socket left running by prerm"
    # An administrator's changes to the logrotate configuration survive an upgrade.
    [ "$(cat "$work/control/conffiles" 2>/dev/null)" = /etc/logrotate.d/gatewarden ] &&
        pass "the logrotate configuration is a conffile" ||
        fail "conffiles: $(cat "$work/control/conffiles" 2>/dev/null)"

    # postinst without setcap: it says so and the install still succeeds. Every other tool it
    # calls is there.
    mkdir -p "$work/nosetcap/usr/bin" "$work/nosetcap/usr/libexec/gatewarden" "$work/tools"
    seed_root "$work/nosetcap"
    : >"$work/nosetcap/usr/libexec/gatewarden/gatewarden-bind"
    for tool in grep awk getent groupadd dpkg-statoverride; do ln -sf "$(type -P "$tool")" "$work/tools/$tool"; done
    message=$(DPKG_ROOT=$work/nosetcap PATH=$work/tools /bin/sh "$work/control/postinst" configure 2>&1)
    [ $? -eq 0 ] && grep -q 'setcap is missing' <<<"$message" &&
        pass "postinst without setcap warns and succeeds" ||
        fail "postinst without setcap: $message"

    # An upgrade from a version that gave the executable itself the capability: postinst takes
    # it away and gives it to the helper.
    if have setcap && have getcap; then
        mkdir -p "$work/old/usr/bin" "$work/old/usr/libexec/gatewarden"
        seed_root "$work/old"
        : >"$work/old/usr/bin/gatewarden"; : >"$work/old/usr/libexec/gatewarden/gatewarden-bind"
        if setcap cap_net_bind_service=+ep "$work/old/usr/bin/gatewarden" 2>/dev/null; then
            DPKG_ROOT=$work/old /bin/sh "$work/control/postinst" configure >/dev/null 2>&1
            [ -z "$(getcap "$work/old/usr/bin/gatewarden")" ] &&
                grep -q 'cap_net_bind_service=ep' <<<"$(getcap "$work/old/usr/libexec/gatewarden/gatewarden-bind")" &&
                pass "postinst takes an earlier version's capability off the executable" ||
                fail "postinst after an earlier version: $(getcap "$work/old/usr/bin/gatewarden" "$work/old/usr/libexec/gatewarden/gatewarden-bind")"
        else
            skip "this file system refuses file capabilities: the upgrade from a capable executable is not tried"
        fi
    fi

    # The real install, into a root of its own: dpkg runs the maintainer scripts outside a
    # chroot with DPKG_ROOT naming that root, which the scripts honour. The program runs its
    # helper only where the helper and every folder above it are root's alone: the root lies
    # in the build tree when that tree's folders qualify (else the helper is not tried).
    root=$work/root
    if roots_alone "$build"; then
        mkdir -p "$build/root-only" && chmod 755 "$build/root-only"
        pkgroot=$(mktemp -d "$build/root-only/gwpkg-XXXXXX") && chmod 755 "$pkgroot" && root=$pkgroot
    fi
    helper_path=/usr/libexec/gatewarden/gatewarden-bind
    seed_root "$root"
    dpkg_in_root() {  # dpkg_in_root ARGUMENTS...: dpkg on the private root
        dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root --log=/dev/null "$@"
    }
    install_package() {  # install_package LOG: dpkg -i of both packages into the private root
        # The server package breaks the single package of earlier versions until the desktop
        # package's upgrade has replaced it: dpkg may deconfigure it meanwhile, as apt lets it.
        dpkg_in_root --auto-deconfigure -i "$deb" "$desktop_deb" >"$1" 2>&1
    }
    # Where an earlier version is installed: the single package "gatewarden" 1.4.100101 held
    # the program and the service's files, which now pass to gatewarden-server.
    old=$work/old-package
    mkdir -p "$old/DEBIAN" "$old/usr/bin" "$old/usr/libexec/gatewarden" "$old/usr/lib/systemd/system"
    printf 'Package: gatewarden\nVersion: 1.4.100101\nArchitecture: %s\nMaintainer: test <test@example.org>\nDescription: the single package of earlier versions\n' \
        "$(dpkg --print-architecture)" >"$old/DEBIAN/control"
    : >"$old/usr/bin/gatewarden"; : >"$old/usr/libexec/gatewarden/gatewarden-bind"
    : >"$old/usr/lib/systemd/system/gatewarden.service"
    if dpkg-deb --root-owner-group -b "$old" "$work/old.deb" >/dev/null 2>&1 &&
        dpkg_in_root -i "$work/old.deb" >"$work/old.log" 2>&1; then
        :
    else
        fail "the earlier single package could not be made or installed:"; sed 's/^/    /' "$work/old.log" 2>/dev/null
    fi
    if install_package "$work/dpkg.log"; then
        owners=$(dpkg-query --admindir="$root/var/lib/dpkg" -S /usr/lib/systemd/system/gatewarden.service \
            /usr/libexec/gatewarden/gatewarden-bind /usr/bin/gatewarden 2>&1 | cut -d: -f1 | tr '\n' ' ')
        [ "$owners" = "gatewarden-server gatewarden-server gatewarden " ] &&
            [ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${Version}' gatewarden)" = 1.4.100101-1 ] &&
            pass "the earlier single package is upgraded: the service's files pass to gatewarden-server" ||
            fail "after the upgrade from the single package the files belong to: $owners"
        check_tree "$root" "dpkg -i into a private root" 750
        gid=$(group_id "$root")
        [ -n "$gid" ] && [ "$gid" -lt 1000 ] && pass "postinst made the system group gatewarden ($gid)" ||
            fail "postinst made no system group gatewarden: $(cat "$root/etc/group")"
        # Listed with the group by this machine's name for the number, if it has one.
        override=$(DPKG_ROOT=$root dpkg-statoverride --list "$helper_path" | awk '{ print $1, $3, $4 }')
        [ "$(helper_state "$root")" = "0:$gid 750" ] && [ "$override" = "root 750 $helper_path" ] &&
            pass "the helper is root:gatewarden 0750, kept with dpkg-statoverride" ||
            fail "the helper is $(helper_state "$root"), override '$override'"
        if have getcap; then
            caps=$(getcap "$root$helper_path")
            if grep -q 'cap_net_bind_service=ep' <<<"$caps" && [ -z "$(getcap "$root/usr/bin/gatewarden")" ]; then
                pass "postinst gave gatewarden-bind cap_net_bind_service and the executable none"
                # What a desktop user gets: no capability handed in, only the helper's own.
                if can_serve_as_nobody "$root/usr/bin/gatewarden"; then
                    serve_as_nobody "packaged executable" "$root/usr/bin/gatewarden" helper "" "$gid"
                    # The tests of port 843 in any build tree here take this lock (tests/testsupport/PortLock).
                    exec 9>"${TMPDIR:-/tmp}/gatewarden-test-port-843.lock"
                    have flock && flock 9
                    if [ -z "$pkgroot" ]; then
                        skip "the build tree's folders are not root's alone: the program would not run the packaged helper"
                    elif python3 -c 'import os, sys; sys.exit(0 if os.statvfs(sys.argv[1]).f_flag & os.ST_NOSUID else 1)' "$root"; then
                        skip "$root is mounted nosuid: file capabilities do not count there, port 843 is not tried"
                    elif ! python3 -c 'import socket; socket.socket().bind(("127.0.0.1", 843))' 2>/dev/null; then
                        skip "port 843 is in use on this machine: the helper's port is not tried"
                    elif [ "$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start)" -le 843 ]; then
                        skip "every user may bind port 843 here (net.ipv4.ip_unprivileged_port_start): no helper is asked"
                    else
                        serve_as_nobody "packaged helper" "$root/usr/bin/gatewarden" helper 843 "$gid"
                        serve_as_nobody "packaged helper, outside its group" "$root/usr/bin/gatewarden" outsider 843
                    fi
                    exec 9>&-
                fi
            elif grep -q 'could not give' "$work/dpkg.log"; then
                skip "this file system refuses file capabilities; postinst warned and went on"
            else
                fail "postinst left no capability on the helper and no warning, or one on the executable: $caps $(getcap "$root/usr/bin/gatewarden")"
            fi
        else
            skip "getcap missing (libcap2-bin): the capability is not checked"
        fi
        # Upgrades (the package installed again): dpkg gives the new helper the override's owner
        # and mode as it unpacks it, postinst its capability, and an override the administrator
        # chose instead is kept; the group is made once.
        for mode in 750 710; do
            if [ "$mode" = 710 ]; then
                DPKG_ROOT=$root dpkg-statoverride --remove "$helper_path" &&
                    DPKG_ROOT=$root dpkg-statoverride --add root "#$gid" 0710 "$helper_path"
            fi
            if install_package "$work/upgrade.log"; then
                caps=$(getcap "$root$helper_path" 2>/dev/null)
                [ "$(helper_state "$root")" = "0:$gid $mode" ] && grep -c '^gatewarden:' "$root/etc/group" | grep -qx 1 &&
                    { ! have getcap || grep -q 'cap_net_bind_service=ep' <<<"$caps" || grep -q 'could not give' "$work/upgrade.log"; } &&
                    pass "an upgrade keeps the helper root:gatewarden $mode with its capability" ||
                    fail "after an upgrade the helper is $(helper_state "$root") ($caps), groups: $(grep -c '^gatewarden:' "$root/etc/group")"
            else
                fail "dpkg -i of the package again failed:"; sed 's/^/    /' "$work/upgrade.log"
            fi
        done
    else
        fail "dpkg -i into a private root failed:"; sed 's/^/    /' "$work/dpkg.log"
    fi

    # systemd-analyze verify resolves the unit's dependencies (sysinit.target and the
    # rest), its commands (/bin/kill too) and its Documentation= inside --root; it needs no
    # running systemd. So the root gets the system's own units and kill, and man looks in
    # the root's manual pages.
    if have systemd-analyze && [ -x "$root/usr/bin/gatewardend" ]; then
        mkdir -p "$root/usr/lib/systemd/system" "$root/usr/bin"
        cp -an /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/" 2>/dev/null
        cp "$(type -P kill)" "$root/usr/bin/kill"
        ln -sfn usr/bin "$root/bin"; ln -sfn usr/lib "$root/lib"
        out=$(MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" gatewarden.socket gatewarden-status.socket \
            gatewarden.service 2>&1)
        [ $? -eq 0 ] && [ -z "$out" ] && pass "systemd-analyze verify accepts the installed socket units and service unit" ||
            fail "systemd-analyze verify: $out"
    elif ! have systemd-analyze; then
        skip "systemd-analyze missing (systemd): the unit is not verified"
    fi

    # Enabled as the README says (the status socket comes along), then purged: no enable link
    # and no override is left behind; the group stays, as Debian packages leave system groups.
    if have systemctl && have deb-systemd-helper && [ -x "$root/usr/bin/gatewardend" ]; then
        systemctl --root="$root" enable gatewarden.socket gatewarden.service >/dev/null 2>&1
        links=$(find "$root/etc/systemd/system" -name 'gatewarden*' -type l 2>/dev/null | wc -l)
        status_link=$(find "$root/etc/systemd/system" -name 'gatewarden-status.socket' -type l 2>/dev/null)
        if [ "$links" -eq 0 ] || [ -z "$status_link" ]; then
            fail "systemctl --root enable made no link to check the purge with, or none for the status socket"
        elif dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root --log=/dev/null \
            --purge gatewarden gatewarden-server >"$work/purge.log" 2>&1; then
            left=$(find "$root/etc/systemd/system" -name 'gatewarden*' 2>/dev/null)
            [ -z "$left" ] && pass "purge removes the $links enable links" ||
                fail "purge left the enable links: $left"
            override=$(DPKG_ROOT=$root dpkg-statoverride --list "$helper_path")
            [ -z "$override" ] && [ -n "$(group_id "$root")" ] &&
                pass "purge removes the helper's override and leaves the group gatewarden" ||
                fail "after purge: override '$override', group '$(group_id "$root")'"
        else
            fail "dpkg --purge in the private root failed:"; sed 's/^/    /' "$work/purge.log"
        fi
    else
        skip "systemctl or deb-systemd-helper missing: the purge of enable links is not checked"
    fi
fi

echo "packaging checks: $ok ok, $failed failed, $skipped skipped"
[ $failed -gt 0 ] && exit 1
[ $ok -eq 0 ] && exit 77
exit 0
