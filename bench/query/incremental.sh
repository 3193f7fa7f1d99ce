#!/usr/bin/env bash
# A local folder of 30 daily logs analysed again after one more day arrives,
# all figures from one run:
#  - appended: ingestion appends the day to the combined log (its manifest
#    still describes it) and the first query appends the day to the columns
#    file, taking the manifest's word for the earlier bytes;
#  - written whole: the same with the manifest removed first, which is how
#    every run went before (the whole combined log written again, the columns
#    file's check reading and hashing the whole earlier log);
#  - columns from scratch: the first query with no columns file at all;
#  - the same through `vantorial-cli analyze` (ingestion and the two date
#    queries of the analysis run), an endpoint appended against one whose
#    manifest was removed;
#  - three more days appended the same way, then the report's first page over
#    the columns file with its appended parts, in fresh processes, against the
#    same log's columns file written whole.
# Run by hand:  bench/query/incremental.sh [RECORDS_PER_DAY]   (default 170000, about 5M in all)
# With PROFILE=1 the appended first query and analyze run under `perf record`
# (their reports are printed; their times then include perf's own).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${VANTORIAL_BUILD_DIR:-build}
WORK=${BENCH_WORK:-/tmp/vantorial-bench}/incremental
PER_DAY=${1:-170000}
cmake --build "$BUILD" -j2 --target vantorial-loggen vantorial-cli vantorial-query-bench >/dev/null
rm -rf "$WORK" && mkdir -p "$WORK/logs" "$WORK/data"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for d in $(seq 1 34); do
  "$BUILD/bench/vantorial-loggen" --format clf --records "$PER_DAY" --seed "$d" --days 1 --out "$WORK/day.tmp" >/dev/null
  if ((d <= 31)); then day="$(printf %02d "$d")/Oct"; else day="$(printf %02d $((d - 31)))/Nov"; fi
  sed "s|\[01/Oct/2026:|[$day/2026:|" "$WORK/day.tmp" > "$WORK/day$(printf %02d "$d").log"
done
rm "$WORK/day.tmp"
cli="$BUILD/src/cli/vantorial-cli"
export XDG_DATA_HOME="$WORK/data"
first() { echo "SELECT TOP 1 date FROM '$1' ORDER BY date ASC"; }
secs() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }
profiled() {  # NAME COMMAND...: the command, under perf when asked
  local name=$1; shift
  if [[ ${PROFILE:-0} == 1 ]]; then perf record -q -g -o "$WORK/$name.perf" -- "$@"; else "$@"; fi
}
report() { [[ ${PROFILE:-0} == 1 ]] && perf report -i "$WORK/$1.perf" --no-children --stdio 2>/dev/null | grep -E '^ +[0-9.]+%' | head -25 || true; }
for d in $(seq -w 1 30); do mv "$WORK/day$d.log" "$WORK/logs/"; done

# The 30 days, analysed four times over: two combined logs for the ingestion
# and query figures, two endpoints for the analyze figures.
for name in appended whole; do
  "$cli" ingest "$WORK/logs" --out "$WORK/$name/combined.log" >/dev/null
  "$cli" query "$(first "$WORK/$name/combined.log")" >/dev/null  # the columns file of the 30 days
  "$cli" provider add folder "$WORK/logs" --name "site-$name" >/dev/null
  "$cli" analyze "Log Files" "site-$name" --countries no >/dev/null
done
echo "30 days: $(stat -c %s "$WORK/appended/combined.log") bytes in the combined log"
store_log() { find "$XDG_DATA_HOME" -path "*site-$1/combined.log"; }

mv "$WORK/day31.log" "$WORK/logs/"
echo "machine before day 31: load average $(cut -d' ' -f1-3 /proc/loadavg)"
log="$WORK/appended/combined.log"
echo "day 31 added, appended: ingest $(secs "$cli" ingest "$WORK/logs" --out "$log") s," \
     "first query $(secs profiled query "$cli" query "$(first "$log")") s"
report query
log="$WORK/whole/combined.log"
rm "$log.manifest"
echo "day 31 added, written whole: ingest $(secs "$cli" ingest "$WORK/logs" --out "$log") s," \
     "first query $(secs "$cli" query "$(first "$log")") s"
rm "$log.columns"
echo "columns from scratch: first query $(secs "$cli" query "$(first "$log")") s"
cmp "$WORK/appended/combined.log" "$WORK/whole/combined.log" && echo "appended and whole combined logs: identical"
echo "analyze, appended: $(secs profiled analyze "$cli" analyze "Log Files" site-appended --countries no) s"
report analyze
rm "$(store_log whole).manifest"
echo "analyze, written whole: $(secs "$cli" analyze "Log Files" site-whole --countries no) s"
cmp "$(store_log appended)" "$(store_log whole)" && echo "analyzed combined logs: identical"
echo "combined log: $(stat -c %s "$log") bytes, columns file $(stat -c %s "$log.columns") bytes"

# Three more days, each appended; then the first page over the columns file
# with its parts against a copy of the same log whose columns file is written whole.
log="$WORK/appended/combined.log"
for d in 32 33 34; do
  mv "$WORK/day$d.log" "$WORK/logs/"
  echo "day $d added, appended: ingest $(secs "$cli" ingest "$WORK/logs" --out "$log") s," \
       "first query $(secs "$cli" query "$(first "$log")") s"
done
mkdir -p "$WORK/copy" && cp "$log" "$WORK/copy/combined.log"
"$BUILD/bench/query/vantorial-query-bench" reopen "$WORK/copy/combined.log" >/dev/null  # written whole
cat "$log.columns" "$WORK/copy/combined.log.columns" >/dev/null
echo "columns file with its appended parts: $(stat -c %s "$log.columns") bytes; written whole:" \
     "$(stat -c %s "$WORK/copy/combined.log.columns") bytes"
for run in 1 2 3; do
  for which in "$log" "$WORK/copy/combined.log"; do
    "$BUILD/bench/query/vantorial-query-bench" reopen "$which"
  done
done
echo "machine after: load average $(cut -d' ' -f1-3 /proc/loadavg)"
