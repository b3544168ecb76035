#!/usr/bin/env bash
# Runs the examples against tavrin-sim on loopback:
#   scripts/demo.sh BUILD_DIR
# the C example (BUILD_DIR/tavrin_example) and then, when the build made the R package (its binary in
# BUILD_DIR/R4.2), installs it with the setup program (BUILD_DIR/TavrinAPISetupForR --install all)
# into a fresh library of the build, BUILD_DIR/demo-rlib, put first in .libPaths() through R_LIBS,
# and runs the R example (examples/tavrin_example.R) from there; each example gets the simulator's
# data folder. Exits with the first failing status.
set -euo pipefail
build=${1:-build}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
example="$build/tavrin_example"
[ -x "$example" ] || { echo "demo: $example is missing; build first" >&2; exit 2; }
build=$(cd "$build" && pwd)

run_examples() {
  "$example" "$TAVRIN_SIM_DATA_DIR"
  if compgen -G "$build/R4.2/TavrinR_*.tar.gz" >/dev/null; then
    # The library must exist before R starts: R leaves a missing R_LIBS folder out of .libPaths(),
    # and the program refuses to install rather than go into the next library.
    local library="$build/demo-rlib"
    rm -rf "$library" && mkdir -p "$library"
    echo "demo: TavrinAPISetupForR --install all into $library"
    R_LIBS="$library" "$build/TavrinAPISetupForR" --install all </dev/null
    # zrcst of the example returns after 2 s without a message instead of 20.
    R_LIBS="$library" TAVRIN_TIMING="${TAVRIN_TIMING:+$TAVRIN_TIMING,}r_cst_idle=2000" \
      Rscript "$source_dir/examples/tavrin_example.R" "$TAVRIN_SIM_DATA_DIR"
  else
    echo "demo: the R package is not built (no R or Rcpp); the R example is skipped"
  fi
}
export -f run_examples
export build example source_dir
# -e: the first failing step ends the run with its status.
exec "$source_dir/scripts/run-with-sim.sh" "$build" bash -ec run_examples
