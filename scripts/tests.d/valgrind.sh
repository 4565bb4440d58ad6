#!/usr/bin/env bash
# valgrind.sh BUILD ASAN_BUILD: every ctest test of the normal build once under memcheck, child processes
# (the real executable that the end-to-end tests start) included. Any memcheck error fails the stage.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
exec python3 "$here/valgrind-ctest.py" "$build" "$src/tests/valgrind.supp"
