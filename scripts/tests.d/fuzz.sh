#!/usr/bin/env bash
# fuzz.sh BUILD ASAN_BUILD: builds the libFuzzer targets (clang, sanitizers) and runs each for a bounded time.
# The committed corpus under tests/fuzz/corpus holds the seeds and every input that once failed; it is
# replayed first on every run. GW_FUZZ_SECONDS sets the time per target (default 60).
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
out="${build%/}-fuzz"
seconds=${GW_FUZZ_SECONDS:-60}

mkdir -p "$out"
cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DGW_FUZZ=ON -DGW_SANITIZE=ON -DGW_BUILD_TESTS=OFF -DGW_BUILD_BENCH=OFF >"$out/configure.log" 2>&1 ||
  { cat "$out/configure.log"; exit 1; }

targets=(fuzz_number_from_text:number fuzz_settings_file:settings)
[ -e "$src/tests/fuzz/fuzz_protocol.cpp" ] && targets+=(fuzz_protocol:protocol)
names=()
for t in "${targets[@]}"; do names+=("${t%%:*}"); done
cmake --build "$out" -j2 --target "${names[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$src/tests/lsan.supp"
export QT_QPA_PLATFORM=offscreen
# The error trap of the protocol writes ERROR.LOG into the current folder: keep it in the build.
cd "$out"
passed=0; failed=0
for t in "${targets[@]}"; do
  name=${t%%:*}; corpus=${t##*:}
  work="$out/corpus-$corpus"; mkdir -p "$work" "$out/artifacts"
  echo "--- $name: ${seconds}s"
  if "$out/fuzz/$name" "$work" "$src/tests/fuzz/corpus/$corpus" -max_total_time="$seconds" -timeout=10 \
       -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 -artifact_prefix="$out/artifacts/$name-" \
       >"$out/$name.log" 2>&1; then
    passed=$((passed + 1)); grep -E '^(Done|stat::number_of_executed_units)' "$out/$name.log" || true
  else
    failed=$((failed + 1)); tail -60 "$out/$name.log"
    echo "$name FAILED: the input is in $out/artifacts; add it to tests/fuzz/corpus/$corpus once fixed"
  fi
done
echo "fuzz targets: $passed ok, $failed failed"
[ "$failed" -eq 0 ]
