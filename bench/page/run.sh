#!/usr/bin/env bash
# The served report on a generated W3C log with countries of N records
# (default 1,000,000): serve start-up, /statistics per page, click to drawn page.
set -euo pipefail
cd "$(dirname "$0")/../.."
N=${1:-1000000}
BUILD=${VANTORIAL_BUILD_DIR:-build}
cmake --build "$BUILD" -j2 --target vantorial-loggen vantorial-cli vantorial_tpl >/dev/null
WORK=${BENCH_WORK:-/tmp/vantorial-bench}
mkdir -p "$WORK"
LOG=$WORK/w3c-country-$N.log
[[ -f $LOG ]] || "$BUILD/bench/vantorial-loggen" --format w3c --records "$N" --country --out "$LOG"
VANTORIAL_BUILD_DIR="$PWD/$BUILD" node bench/page/serve_bench.mjs "$LOG" "${RUNS:-9}"
