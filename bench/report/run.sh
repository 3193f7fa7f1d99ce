#!/usr/bin/env bash
# Benchmark of the report page builder on a generated 5M-record W3C log with
# countries (or N records given as $1): the cold first page in a fresh process,
# then pages 1, 2, 8 and 9 with the engine's cache warm.
set -euo pipefail
cd "$(dirname "$0")/../.."
N=${1:-5000000}
BUILD=${VANTORIAL_BUILD_DIR:-build}
cmake --build "$BUILD" -j2 --target vantorial-loggen vantorial-report-bench >/dev/null
WORK=${BENCH_WORK:-/tmp/vantorial-bench}
mkdir -p "$WORK"
LOG=$WORK/w3c-country-$N.log
[[ -f $LOG ]] || "$BUILD/bench/vantorial-loggen" --format w3c --records "$N" --country --out "$LOG"
"$BUILD/bench/report/vantorial-report-bench" warm "$LOG" "${RUNS:-15}" | tee "$WORK/report-warm.txt"
range=$(sed -n 's/^range=\([^ ]*\)\.\.\([^ ]*\) .*/\1 \2/p' "$WORK/report-warm.txt")
# Page cache warm (the file was just read), engine cache cold: a fresh process.
"$BUILD/bench/report/vantorial-report-bench" cold "$LOG" $range
