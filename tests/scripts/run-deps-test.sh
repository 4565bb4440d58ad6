#!/usr/bin/env bash
# run-deps-test.sh BUILD: `make run` builds the target run-deps; it must reach the program
# and none of the tests, benchmarks or fuzzers.
set -uo pipefail
build=$1
[ -f "$build/build.ninja" ] || { echo "SKIP: not a Ninja build"; exit 77; }
inputs=$(ninja -C "$build" -t inputs run-deps 2>&1) || { echo "FAIL: ninja: $inputs"; exit 1; }
failed=0
direct=$(ninja -C "$build" -t query run-deps 2>&1)
grep -qx '    gatewarden' <<<"$direct" || { echo "FAIL: run-deps does not build gatewarden"; failed=1; }
extra=$(grep -E '(^|/)(tests|bench)/|(^|/)(test_|bench_|fuzz_)' <<<"$inputs")
if [ -n "$extra" ]; then
    echo "FAIL: run-deps builds more than running needs:"
    sed 's/^/    /' <<<"$extra" | head -20
    failed=1
fi
[ $failed -eq 0 ] && echo "ok: run-deps builds the program and $(grep -c . <<<"$inputs") inputs, none of them tests"
exit $failed
