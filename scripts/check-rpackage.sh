#!/usr/bin/env bash
# Runs R CMD check on the TavrinR tarball of a build folder, its tests against tavrin-sim:
#   scripts/check-rpackage.sh BUILD_DIR
# Offline: R's repositories point at an empty local one, so check never asks CRAN. Passes when
# check ends with "Status: OK" and the package compiled without warnings.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
stage="$build/rpackage"
tarball=$(ls "$stage"/TavrinR_*.tar.gz 2>/dev/null | head -n 1)
[ -n "$tarball" ] || { echo "check-rpackage: no TavrinR tarball in $stage; build first" >&2; exit 2; }

check_dir="$stage/check"
repo="$stage/empty-repo"
rm -rf "$check_dir"
mkdir -p "$check_dir" "$repo/src/contrib"
: >"$repo/src/contrib/PACKAGES"
profile="$stage/Rprofile.check"
echo "options(repos = c(CRAN = 'file://$repo'))" >"$profile"

export R_PROFILE_USER="$profile"
export MAKEFLAGS=-j4
export PKG_CONFIG_PATH="$build${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
export _R_CHECK_FORCE_SUGGESTS_=false
# The simulator scripts the answers of several tables that the package's tests read.
export TAVRIN_SIM_SCENARIO="$source_dir/rbinding/check_scenario.json"
cd "$check_dir"
status=0
"$source_dir/scripts/run-with-sim.sh" "$build" R CMD check --no-manual -o "$check_dir" "$tarball" \
  >"$check_dir/check.log" 2>&1 || status=$?
cat "$check_dir/check.log"
# The package builds without compiler warnings (check lets most of them pass).
install_log="$check_dir/TavrinR.Rcheck/00install.out"
if grep -E '^[^ ]+:[0-9]+(:[0-9]+)?: warning:' "$install_log"; then
  echo "check-rpackage: the package build gave compiler warnings (above; $install_log)" >&2
  status=1
fi
if [ "$status" -ne 0 ] || ! grep -q '^Status: OK' "$check_dir/check.log"; then
  for log in "$check_dir"/TavrinR.Rcheck/00install.out "$check_dir"/TavrinR.Rcheck/tests/*.Rout.fail; do
    [ -f "$log" ] && { echo "---- $log"; tail -n 80 "$log"; }
  done
  exit 1
fi
