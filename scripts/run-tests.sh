#!/usr/bin/env bash
# run-tests.sh BUILD ASAN_BUILD: every test suite, each stage with its own time limit.
set -uo pipefail
build=$1; asan=$2
here=$(cd "$(dirname "$0")" && pwd)
failed=0
run() { bash "$here/stage.sh" "$@" || failed=1; }

run "tests" 1500 ctest --test-dir "$build" --output-on-failure -j2
run "tests (sanitizers)" 1800 ctest --test-dir "$asan" --output-on-failure -j2
for extra in "$here"/tests.d/*.sh; do
  [ -e "$extra" ] || continue
  run "$(basename "$extra" .sh)" 1200 bash "$extra" "$build" "$asan"
done

if [ $failed -ne 0 ]; then
  echo "SOME TEST STAGES FAILED" >&2
  exit 1
fi
echo "ALL TEST STAGES PASSED"
