#!/usr/bin/env bash
# Checks the README's first C program: the program shown there is examples/first.c as it stands,
# and the build's BUILD_DIR/first, run against tavrin-sim, logs in and prints the trading dates.
#   scripts/check-first-example.sh BUILD_DIR
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
fail() { echo "check-first-example: $*" >&2; exit 1; }
[ -x "$build/first" ] || { echo "check-first-example: $build/first is missing; build first" >&2; exit 2; }

shown=$(awk '/^```c$/ { inside = 1; next } /^```$/ { if (inside) exit } inside' "$source_dir/README.md")
[ "$shown" == "$(cat "$source_dir/examples/first.c")" ] || fail "the README's first.c differs from examples/first.c"

status=0
output=$("$source_dir/scripts/run-with-sim.sh" "$build" bash -c '"$1" "$TAVRIN_SIM_DATA_DIR"' first "$build/first" 2>&1) ||
  status=$?
echo "$output"
[ "$status" -eq 0 ] || fail "first exited with $status"
grep -qx "start: 0 success" <<<"$output" || fail "start did not succeed"
grep -qx "tradedates: 0 success" <<<"$output" || fail "tradedates did not succeed"
grep -qx " 2024/5/6 .* 2024/5/31" <<<"$output" || fail "the trading dates of May 2024 are missing"
echo "check-first-example: first logged in and read the trading dates"
