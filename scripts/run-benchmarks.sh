#!/usr/bin/env bash
# Runs every benchmark program of a build folder with the repetition settings that make the
# ratios to their floors stable on these machines (median of interleaved repetitions).
# The rows a user meets are the whole paths, from the socket to the caller: bench_quote_push_loopback
# (PushOverLoopback), bench_csd (BM_Csd_Ratio and every case's first-call peak) and
# bench_cst_loopback; cases labelled "inner: ..." time one stage alone, without a socket.
set -euo pipefail
# With --smoke, every case runs once, briefly: enough to show that it builds and runs.
build=${1:-build}
settings=(--benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
          --benchmark_report_aggregates_only=true)
[ "${2:-}" = "--smoke" ] && settings=(--benchmark_min_time=0.001)
for bench in "$build"/bench/bench_*; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench" "${settings[@]}"
done
