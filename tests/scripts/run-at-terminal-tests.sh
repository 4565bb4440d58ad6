#!/usr/bin/env bash
# run-at-terminal-tests.sh SOURCE: the dependency script, the stage runner and `make deps`
# run at a pseudo-terminal, as typed over ssh, must finish. Their apt-get is a stand-in on
# PATH that sets the terminal's modes the way apt-get and dpkg do: in a background process
# group of the terminal that stops it (SIGTTOU), so a wrapper that moves it there hangs.
# Nothing is installed and the network is not used.
set -uo pipefail
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/gwtty-XXXXXX")
trap 'rm -rf "$work"' EXIT

for tool in script stty timeout make; do
    command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is missing"; exit 77; }
done

failed=0
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failed=1; }

# The stand-ins: apt-get logs its arguments once it has set the terminal's modes; id says
# root, so the dependency script goes as far as apt-get whoever runs the test.
mkdir -p "$work/bin"
cat >"$work/bin/apt-get" <<'FAKE'
#!/bin/sh
echo $$ >>"$GW_TEST_PIDS"
stty sane </dev/tty || exit 3
echo "$*" >>"$GW_TEST_LOG"
FAKE
cat >"$work/bin/id" <<'FAKE'
#!/bin/sh
[ "${1:-}" = "-u" ] && { echo 0; exit 0; }
exec /usr/bin/id "$@"
FAKE
cat >"$work/bin/touch-terminal" <<'FAKE'
#!/bin/sh
echo $$ >>"$GW_TEST_PIDS"
stty sane </dev/tty || exit 3
echo "touched" >>"$GW_TEST_LOG"
FAKE
chmod +x "$work/bin/"*
absent=gatewarden-test-package-that-is-not-installed
printf '# one package this machine lacks\n%s\n' "$absent" >"$work/packages.txt"

# Each case: a name, the command typed at the terminal, and the lines its stand-ins must log.
cases=(
  "dependency script|bash $source_dir/scripts/install-deps.sh|update -qq
install -y -qq --no-install-recommends $absent"
  "make deps|make -s -C $source_dir deps|update -qq
install -y -qq --no-install-recommends $absent"
  "stage runner|bash $source_dir/scripts/stage.sh terminal 60 touch-terminal|touched"
)

for entry in "${cases[@]}"; do
    name=${entry%%|*}; rest=${entry#*|}
    command=${rest%%|*}; expected=${rest#*|}
    log=$work/log; pids=$work/pids; : >"$log"; : >"$pids"
    # A stopped job never ends by itself: the generous deadline only turns a hang into a failure.
    env PATH="$work/bin:$PATH" GW_PACKAGE_LIST="$work/packages.txt" GW_TEST_LOG="$log" GW_TEST_PIDS="$pids" \
        timeout -s KILL 60 script -qec "$command" /dev/null >"$work/out" 2>&1 </dev/null
    rc=$?
    if [ $rc -eq 0 ] && [ "$(cat "$log")" = "$expected" ]; then
        pass "$name finishes at a terminal"
    else
        fail "$name at a terminal: exit $rc, its stand-ins logged:"
        sed 's/^/    /' "$log"
        echo "    and it printed:"
        sed 's/^/    /' "$work/out"
        # A stand-in stopped in the background outlives the terminal: end it.
        xargs -r kill -KILL <"$pids" 2>/dev/null
    fi
done

exit $failed
