#!/usr/bin/env bash
# Runs the R example (examples/tavrin_example.R) against tavrin-sim, with the TavrinR package that
# the build installed into BUILD_DIR/rlib:
#   scripts/check-r-example.sh BUILD_DIR
# Passes when the example exits with 0 and says it finished, the library logs nothing but errors
# into its output (the example logs in with LOGLEVEL=3) and no call shows a NULL.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
fail() { echo "check-r-example: $*" >&2; exit 1; }
[ -d "$build/rlib/TavrinR" ] || { echo "check-r-example: no TavrinR in $build/rlib; build first" >&2; exit 2; }

status=0
# zrcst of the example returns after 2 s without a message instead of 20.
output=$(R_LIBS="$build/rlib" TAVRIN_TIMING="${TAVRIN_TIMING:+$TAVRIN_TIMING,}r_cst_idle=2000" \
  "$source_dir/scripts/run-with-sim.sh" "$build" \
  bash -c 'Rscript "$1" "$TAVRIN_SIM_DATA_DIR"' example "$source_dir/examples/tavrin_example.R" 2>&1) || status=$?
echo "$output"
[ "$status" -eq 0 ] || fail "the R example exited with $status"
grep -qx "R example finished" <<<"$output" || fail "the R example did not finish"
if grep -E '^\[Zr_(Debug|Info)\]' <<<"$output"; then fail "the R example logs more than errors (above)"; fi
if grep -x 'NULL' <<<"$output"; then fail "a call of the R example shows NULL"; fi
echo "check-r-example: the R example finished"
