#!/usr/bin/env bash
# faults.sh BUILD ASAN_BUILD: unwritable folder, unreadable policy.xml, full disk, port taken and SIGKILL
# during the settings file's creation, against the real executable of both builds.
set -euo pipefail
build=$(cd "$1" && pwd)
asan=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
out=$(bash "$src/scripts/build-soak.sh" "$build")
status=0
GW_GATEWARDEN="$build/gatewarden" "$out/faults_test" --gtest_color=no || status=1
if [ -x "$asan/gatewarden" ]; then
  echo "--- the same faults against the sanitizer build"
  # Some runs are as nobody, who may not reach the checkout (a clone under /root): a readable copy.
  supp=$(mktemp /tmp/gw-lsan-XXXXXX)
  trap 'rm -f "$supp"' EXIT
  cp "$src/tests/lsan.supp" "$supp"; chmod 0644 "$supp"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$supp"
  GW_GATEWARDEN="$asan/gatewarden" "$out/faults_test" --gtest_color=no || status=1
fi
exit $status
