#!/usr/bin/env bash
# Benchmark of the cluster backend: load throughput of a generated W3C log
# (20,000,000 records, or N given as $1) into a two-shard ClickHouse cluster
# started for the run, then report pages 1, 2, 8 and 9 from the cluster and
# from the local engine (first call and repeated calls), with the peak RSS of
# each step's process.
set -euo pipefail
cd "$(dirname "$0")/../.."
N=${1:-20000000}
BUILD=${VANTORIAL_BUILD_DIR:-build}
cmake --build "$BUILD" -j2 --target vantorial-loggen vantorial-cluster-bench >/dev/null
WORK=${BENCH_WORK:-/tmp/vantorial-bench}
mkdir -p "$WORK"
LOG=$WORK/w3c-country-$N.log
[[ -f $LOG ]] || "$BUILD/bench/vantorial-loggen" --format w3c --records "$N" --country --out "$LOG"
rm -rf "$WORK/cluster"
"$BUILD/bench/cluster/vantorial-cluster-bench" "$LOG" "$WORK/cluster" "${RUNS:-9}" | tee "$WORK/cluster-bench.txt"
rm -rf "$WORK/cluster"
