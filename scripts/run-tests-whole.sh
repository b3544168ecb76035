#!/usr/bin/env bash
# Runs every test program of a build folder once whole, all its tests in one process. CTest runs each
# test in a process of its own, which hides state that one test leaves behind for the next.
set -uo pipefail
build=${1:-build}
jobs=${2:-2}
programs=$(find "$build/tests" -maxdepth 1 -type f -executable -name 'tests_*' | sort)
[ -n "$programs" ] || { echo "no test programs in $build/tests" >&2; exit 1; }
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
