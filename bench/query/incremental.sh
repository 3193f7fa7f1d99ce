#!/usr/bin/env bash
# A local folder of 30 daily logs analysed again after one more day arrives:
# ingestion (the combined log written again) and the first query (the columns
# file brought up to date: only the new day parsed) against the same run when
# the columns file has to be built from scratch.
# Run by hand:  bench/query/incremental.sh [RECORDS_PER_DAY]   (default 170000, about 5M in all)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${VANTORIAL_BUILD_DIR:-build}
WORK=${BENCH_WORK:-/tmp/vantorial-bench}/incremental
PER_DAY=${1:-170000}
cmake --build "$BUILD" -j2 --target vantorial-loggen vantorial-cli >/dev/null
rm -rf "$WORK" && mkdir -p "$WORK/logs"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for d in $(seq 1 31); do
  "$BUILD/bench/vantorial-loggen" --format clf --records "$PER_DAY" --seed "$d" --days 1 --out "$WORK/day.tmp" >/dev/null
  sed "s|\[01/Oct/2026:|[$(printf %02d "$d")/Oct/2026:|" "$WORK/day.tmp" > "$WORK/day$(printf %02d "$d").log"
done
rm "$WORK/day.tmp"
cli="$BUILD/src/cli/vantorial-cli"
log="$WORK/combined.log"
first="SELECT TOP 1 date FROM '$log' ORDER BY date ASC"
secs() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }
for d in $(seq -w 1 30); do mv "$WORK/day$d.log" "$WORK/logs/"; done
"$cli" ingest "$WORK/logs" --out "$log" >/dev/null
"$cli" query "$first" >/dev/null  # the columns file of the 30 days
echo "30 days: $(stat -c %s "$log") bytes in the combined log"
mv "$WORK/day31.log" "$WORK/logs/"
echo "day 31 added, incremental: ingest $(secs "$cli" ingest "$WORK/logs" --out "$log") s," \
     "first query $(secs "$cli" query "$first") s"
rm "$log.columns"
echo "same folder, columns built from scratch: ingest $(secs "$cli" ingest "$WORK/logs" --out "$log") s," \
     "first query $(secs "$cli" query "$first") s"
echo "combined log: $(stat -c %s "$log") bytes, columns file $(stat -c %s "$log.columns") bytes"
