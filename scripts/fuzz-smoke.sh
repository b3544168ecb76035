#!/usr/bin/env bash
# Builds every libFuzzer target with clang (ASan + UBSan) and runs each over a copy of its seed
# corpus for a fixed number of runs. Exit status is non-zero on a build failure or a finding.
#   scripts/fuzz-smoke.sh            FUZZ_RUNS (default 20000), FUZZ_BUILD_DIR (default build-fuzz)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
runs="${FUZZ_RUNS:-20000}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DTAVRIN_FUZZ=ON -DTAVRIN_TESTS=OFF -DTAVRIN_BENCH=OFF \
    -DTAVRIN_SANITIZE=address,undefined >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for source in "$root"/fuzz/*_fuzz.cpp; do
    target="$(basename "$source" .cpp)"
    corpus="$root/fuzz/corpus/${target%_fuzz}"
    cmake --build "$build" -j"$(nproc)" --target "$target"
    # New inputs go to a scratch copy, never into the tree.
    mkdir -p "$work/$target"
    if [ -d "$corpus" ]; then cp -r "$corpus/." "$work/$target/"; fi
    echo "fuzz: $target, $runs runs"
    "$build/fuzz/$target" -runs="$runs" -seed=1 -max_len=4096 -print_final_stats=1 "$work/$target"
done
