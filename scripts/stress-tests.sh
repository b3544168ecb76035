#!/usr/bin/env bash
# Runs the test suite of a build folder N times on two cores with busy loops beside it, the way a
# slow, loaded machine runs CI, and prints every test that failed at least once. Run it before
# submitting; it is not part of CI.
#   scripts/stress-tests.sh [-b build] [-n runs] [-l label] [-c cores] [-k busy-loops] [-j jobs]
set -uo pipefail
build=build runs=5 label= cores=0,1 busy=4 jobs=2
while getopts "b:n:l:c:k:j:" option; do
  case $option in
    b) build=$OPTARG ;;
    n) runs=$OPTARG ;;
    l) label=$OPTARG ;;
    c) cores=$OPTARG ;;
    k) busy=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) sed -n '2,6p' "$0"; exit 2 ;;
  esac
done
[ -d "$build" ] || { echo "no build folder $build" >&2; exit 2; }
command -v taskset > /dev/null || { echo "taskset is missing (util-linux)" >&2; exit 2; }

loops=()
stop_loops() { [ ${#loops[@]} -eq 0 ] || kill "${loops[@]}" 2> /dev/null; }
trap stop_loops EXIT
for _ in $(seq "$busy"); do
  taskset -c "$cores" sh -c 'while :; do :; done' &
  loops+=($!)
done

failures=$(mktemp)
logs=$(mktemp -d)  # each run's ctest output, with the output of every failed test, kept when one failed
trap 'stop_loops; [ -s "$failures" ] || rm -rf "$logs"; rm -f "$failures"' EXIT
selection=()
[ -n "$label" ] && selection=(-L "$label")
for run in $(seq "$runs"); do
  started=$(date +%s)
  log=$(cd "$build" && taskset -c "$cores" ctest --output-on-failure -j "$jobs" "${selection[@]}" --timeout 300 2>&1)
  echo "$log" > "$logs/run-$run.log"
  # ctest lists each failed test as "  123 - Suite.Name (Failed)".
  echo "$log" | awk '/^The following tests FAILED:/ { listed = 1; next } listed && / - / {
      sub(/^[[:space:]]*[0-9]+ - /, ""); print; next } listed && !/ - / { listed = 0 }' |
    sed "s/^/run $run: /" | tee -a "$failures"
  echo "run $run of $runs: $(echo "$log" | grep -E '^[0-9]+% tests passed') in $(( $(date +%s) - started )) s"
done

echo "== tests that failed at least once (of $runs runs on cores $cores with $busy busy loops)"
if [ -s "$failures" ]; then
  sed 's/^run [0-9]*: //' "$failures" | sort | uniq -c | sort -rn
  echo "the runs' output: $logs"
  exit 1
fi
echo "none"
