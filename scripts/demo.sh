#!/usr/bin/env bash
# Runs the examples against tavrin-sim on loopback:
#   scripts/demo.sh BUILD_DIR
# the C example (BUILD_DIR/tavrin_example) and then, when the R package was built into
# BUILD_DIR/rlib, the R example (examples/tavrin_example.R), each on the simulator's data folder;
# exits with the first failing status.
set -euo pipefail
build=${1:-build}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
example="$build/tavrin_example"
[ -x "$example" ] || { echo "demo: $example is missing; build first" >&2; exit 2; }

run_examples() {
  "$example" "$TAVRIN_SIM_DATA_DIR"
  if [ -d "$build/rlib/TavrinR" ]; then
    R_LIBS="$build/rlib${R_LIBS:+:$R_LIBS}" Rscript "$source_dir/examples/tavrin_example.R" "$TAVRIN_SIM_DATA_DIR"
  else
    echo "demo: the R package is not built (no R or Rcpp); the R example is skipped"
  fi
}
export -f run_examples
export build example source_dir
exec "$source_dir/scripts/run-with-sim.sh" "$build" bash -c run_examples
