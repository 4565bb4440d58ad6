#!/usr/bin/env bash
# build-soak.sh BUILD: builds the soak and fault tests (tests/soak) into BUILD-soak and prints that folder.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
out="$build-soak"
mkdir -p "$out"
cmake -S "$src/tests/soak" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$out/configure.log" 2>&1 ||
  { cat "$out/configure.log" >&2; exit 1; }
cmake --build "$out" -j2 >&2
echo "$out"
