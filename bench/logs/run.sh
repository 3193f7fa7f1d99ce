#!/usr/bin/env bash
# Benchmark of the logs layer on generated logs of 1M lines (or N given as $1).
set -euo pipefail
cd "$(dirname "$0")/../.."
N=${1:-1000000}
BUILD=${VANTORIAL_BUILD_DIR:-build}
cmake --build "$BUILD" -j2 --target vantorial-loggen vantorial-logs-bench >/dev/null
WORK=${BENCH_WORK:-/tmp/vantorial-bench}
mkdir -p "$WORK"
for f in clf s3 cloudfront; do
  [[ -f $WORK/$f-$N.log ]] || "$BUILD/bench/vantorial-loggen" --format $f --records "$N" --out "$WORK/$f-$N.log"
done
taskset -c 0 "$BUILD/bench/logs/vantorial-logs-bench" "$WORK/clf-$N.log" "$WORK/s3-$N.log" "$WORK/cloudfront-$N.log" "$WORK"
