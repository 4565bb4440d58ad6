#!/usr/bin/env bash
# soak.sh BUILD ASAN_BUILD: about a minute of 1,000 mixed concurrent clients against BUILD's real executable.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
out="$build-soak"
mkdir -p "$out"
cmake -S "$src/tests/soak" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$out/configure.log" 2>&1 ||
  { cat "$out/configure.log"; exit 1; }
cmake --build "$out" -j2
GW_GATEWARDEN="$build/gatewarden" "$out/soak_test" --gtest_color=no
