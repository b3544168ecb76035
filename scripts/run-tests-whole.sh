#!/usr/bin/env bash
# Runs every test program of a build folder once whole, all its tests in one process. CTest runs each
# test in a process of its own, which hides state that one test leaves behind for the next.
#   scripts/run-tests-whole.sh [BUILD_DIR] [JOBS] [LABEL]
# With LABEL, only the programs that have a test with that CTest label run.
set -uo pipefail
build=${1:-build}
jobs=${2:-2}
label=${3:-}
programs=$(find "$build/tests" -maxdepth 1 -type f -executable -name 'tests_*' | sort)
if [ -n "$label" ]; then
  # The programs behind the label's tests, read from what CTest would run.
  labelled=$(cd "$build" && ctest -N -V -L "$label" | sed -n 's/^[0-9]*: Test command: \([^ ]*\).*/\1/p' | sort -u)
  programs=$(printf '%s\n' $programs | while read -r p; do
    printf '%s\n' $labelled | grep -qx "$(cd "$(dirname "$p")" && pwd)/$(basename "$p")" && echo "$p"
  done)
fi
[ -n "$programs" ] || { echo "no test programs${label:+ labelled $label} in $build/tests" >&2; exit 1; }
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
# Each program from its own folder, as CTest starts it; one log each, shown for those that fail.
printf '%s\n' $programs | xargs -P "$jobs" -I{} sh -c \
  'cd "$(dirname {})" && ./$(basename {}) --gtest_brief=1 > "$0/$(basename {}).log" 2>&1 && echo "passed whole: $(basename {})" || echo "FAILED whole: $(basename {})"' "$log" |
  tee "$log/summary"
status=0
for failed in $(sed -n 's/^FAILED whole: //p' "$log/summary"); do
  echo "== $failed"
  cat "$log/$failed.log"
  status=1
done
exit $status
