#!/usr/bin/env bash
# stage.sh NAME SECONDS COMMAND...: runs one stage of the build or tests under its own time limit.
set -uo pipefail
name=$1; limit=$2; shift 2
start=$(date +%s)
echo "=== $name"
# At a terminal the stage stays in the terminal's foreground process group, so Ctrl-C reaches
# it and nothing in it is stopped for touching the terminal; elsewhere timeout gives it a
# process group of its own and, when the time is up, ends the whole group.
foreground=()
if (: </dev/tty) 2>/dev/null; then foreground=(--foreground); fi
timeout "${foreground[@]}" --kill-after=30 "$limit" "$@"
rc=$?
if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
  echo "=== $name: TIMED OUT after ${limit}s" >&2
  exit 124
fi
[ $rc -ne 0 ] && echo "=== $name: FAILED (exit $rc)" >&2
echo "=== $name: $(( $(date +%s) - start ))s"
exit $rc
