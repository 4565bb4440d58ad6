#!/usr/bin/env bash
# soak.sh BUILD ASAN_BUILD: about a minute of 1,000 mixed concurrent clients against BUILD's real executable.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
out=$(bash "$src/scripts/build-soak.sh" "$build")
GW_GATEWARDEN="$build/gatewarden" "$out/soak_test" --gtest_color=no
