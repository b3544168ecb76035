#!/usr/bin/env bash
# Builds the R package TavrinR against the client library of a build folder:
#   scripts/build-rpackage.sh BUILD_DIR
# stages rbinding/TavrinR with the shared modules it compiles in (code pages, lasting instances,
# timing constants) under BUILD_DIR/rpackage, checks that the committed Rcpp glue is current, makes the source
# tarball (R CMD build), installs it into BUILD_DIR/rlib and makes the binary package (R CMD INSTALL
# --build; it carries the library in its lib/), which it puts into BUILD_DIR/R4.2 where the setup
# program beside it looks for the package. The library is found through BUILD_DIR/tavrinapi.pc.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
stage="$build/rpackage"
package="$stage/TavrinR"

rm -rf "$package"
mkdir -p "$stage" "$build/rlib"
cp -a "$source_dir/rbinding/TavrinR" "$package"
"$package/cleanup"
cp "$source_dir/platform/codepage.cpp" "$package/src/codepage.cpp"
mkdir -p "$package/src/platform" "$package/src/core"
cp "$source_dir/platform/codepage.h" "$package/src/platform/codepage.h"
cp "$source_dir/core/lasting_instance.h" "$package/src/core/lasting_instance.h"
cp "$source_dir/core/timing.h" "$package/src/core/timing.h"
cp "$source_dir/core/timing.cpp" "$package/src/timing.cpp"

# The committed RcppExports must be what compileAttributes makes of the sources.
Rscript -e 'invisible(Rcpp::compileAttributes(commandArgs(TRUE)[1]))' "$package" >/dev/null
for generated in R/RcppExports.R src/RcppExports.cpp; do
  if ! cmp -s "$package/$generated" "$source_dir/rbinding/TavrinR/$generated"; then
    echo "build-rpackage: rbinding/TavrinR/$generated is stale; run Rscript -e 'Rcpp::compileAttributes(\"rbinding/TavrinR\")'" >&2
    exit 1
  fi
done

export PKG_CONFIG_PATH="$build${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
# The package's sources compile in parallel, as the rest of the build does.
export MAKEFLAGS="-j$(nproc)"
cd "$stage"
rm -f TavrinR_*.tar.gz
R CMD build --no-manual --no-build-vignettes TavrinR >build.log 2>&1 || { cat build.log >&2; exit 1; }
tarball=$(ls TavrinR_*.tar.gz)
rm -rf binary && mkdir binary && cd binary
R CMD INSTALL --build --library="$build/rlib" "../$tarball" >../install.log 2>&1 || { cat ../install.log >&2; exit 1; }
binary=$(ls TavrinR_*.tar.gz)
rm -rf "$build/R4.2" && mkdir -p "$build/R4.2"
cp "$binary" "$build/R4.2/"
echo "build-rpackage: $stage/$tarball installed into $build/rlib; binary package $build/R4.2/$binary"
