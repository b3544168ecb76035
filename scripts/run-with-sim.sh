#!/usr/bin/env bash
# Runs a command against tavrin-sim on loopback:
#   scripts/run-with-sim.sh BUILD_DIR COMMAND [ARG...]
# starts BUILD_DIR/tavrin-sim on a fresh data folder, waits for its files, exports the client
# settings of its "sim.env" and TAVRIN_SIM_DATA_DIR (the data folder), runs the command, stops the
# simulator and exits with the command's status. With TAVRIN_SIM_SCENARIO set the simulator follows
# that scenario file; it logs the requests it receives (credentials masked) to the file named by
# TAVRIN_SIM_REQUEST_LOG, "requests.log" in the data folder.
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

request_log="$data_dir/requests.log"
"$sim" --data-dir "$data_dir" --request-log "$request_log" ${TAVRIN_SIM_SCENARIO:+--scenario "$TAVRIN_SIM_SCENARIO"} \
  >"$data_dir.sim.log" 2>&1 &
sim_pid=$!

# The simulator writes its files once every server listens.
for _ in $(seq 1 300); do
  if [ -s "$data_dir/sim.env" ] && [ -s "$data_dir/ServerList.json" ] && [ -s "$data_dir/config" ]; then break; fi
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
export TAVRIN_SIM_REQUEST_LOG="$request_log"
status=0
"$@" || status=$?

kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
exit "$status"
