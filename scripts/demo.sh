#!/usr/bin/env bash
# Runs the example program against tavrin-sim on loopback:
#   scripts/demo.sh BUILD_DIR
# starts BUILD_DIR/tavrin-sim on a fresh data folder, takes the client settings from its "sim.env",
# runs BUILD_DIR/tavrin_example on that folder, stops the simulator and exits with the example's
# status.
set -euo pipefail
build=${1:-build}
sim="$build/tavrin-sim"
example="$build/tavrin_example"
for program in "$sim" "$example"; do
  [ -x "$program" ] || { echo "demo: $program is missing; build first" >&2; exit 2; }
done

data_dir=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-demo-XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$data_dir" "$data_dir.sim.log"
}
trap cleanup EXIT

"$sim" --data-dir "$data_dir" >"$data_dir.sim.log" 2>&1 &
sim_pid=$!

# The simulator writes its files once every server listens.
for _ in $(seq 1 300); do
  if [ -s "$data_dir/sim.env" ] && [ -s "$data_dir/ServerList.json" ] && [ -s "$data_dir/config" ]; then break; fi
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "demo: tavrin-sim ended early:" >&2
    cat "$data_dir.sim.log" >&2
    exit 1
  fi
  sleep 0.1
done
[ -s "$data_dir/sim.env" ] || { echo "demo: tavrin-sim wrote no sim.env" >&2; exit 1; }

# shellcheck disable=SC1091
. "$data_dir/sim.env"
status=0
"$example" "$data_dir" || status=$?

kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
exit "$status"
