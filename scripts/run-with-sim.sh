#!/usr/bin/env bash
# Runs a command against tavrin-sim on loopback:
#   scripts/run-with-sim.sh BUILD_DIR COMMAND [ARG...]
# starts BUILD_DIR/tavrin-sim on a fresh data folder, waits for its files, exports the client
# settings of its "sim.env", TAVRIN_SIM_DATA_DIR (the data folder), TAVRIN_SIM_SCENARIO (its
# scenario file, read again on SIGHUP), TAVRIN_SIM_LOG (what it logs) and TAVRIN_SIM_REQUEST_LOG
# (the requests it received, credentials masked), runs the command, stops the simulator and exits
# with the command's status. A TAVRIN_SIM_SCENARIO given on entry is the scenario it starts from.
set -euo pipefail
build=${1:?usage: run-with-sim.sh BUILD_DIR COMMAND [ARG...]}
shift
sim="$build/tavrin-sim"
[ -x "$sim" ] || { echo "run-with-sim: $sim is missing; build first" >&2; exit 2; }

data_dir=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-sim-XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$data_dir" "$data_dir.sim.log"
}
trap cleanup EXIT

# The scenario is a copy in the data folder, of the given one or empty; a command may rewrite it
# and send SIGHUP to the pid in "sim.pid".
scenario="$data_dir/scenario.json"
if [ -n "${TAVRIN_SIM_SCENARIO:-}" ]; then cp "$TAVRIN_SIM_SCENARIO" "$scenario"; else echo '{}' >"$scenario"; fi
request_log="$data_dir/requests.log"
"$sim" --data-dir "$data_dir" --scenario "$scenario" --request-log "$request_log" >"$data_dir.sim.log" 2>&1 &
sim_pid=$!

# The simulator writes its files once every server listens.
for _ in $(seq 1 300); do
  if [ -s "$data_dir/sim.env" ] && [ -s "$data_dir/ServerList.json" ] && [ -s "$data_dir/config" ] &&
     [ -s "$data_dir/sim.pid" ]; then break; fi
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "run-with-sim: tavrin-sim ended early:" >&2
    cat "$data_dir.sim.log" >&2
    exit 1
  fi
  sleep 0.1
done
[ -s "$data_dir/sim.env" ] || { echo "run-with-sim: tavrin-sim wrote no sim.env" >&2; exit 1; }

# shellcheck disable=SC1091
. "$data_dir/sim.env"
export TAVRIN_SIM_DATA_DIR="$data_dir"
export TAVRIN_SIM_SCENARIO="$scenario"
export TAVRIN_SIM_LOG="$data_dir.sim.log"
export TAVRIN_SIM_REQUEST_LOG="$request_log"
status=0
"$@" || status=$?

kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
exit "$status"
