#!/usr/bin/env bash
# The first open of a large log with no columns file, to its first page
# (summary + daily table): the engine as a server or the window reads it (the
# typed fields first, the rest after the page), the engine reading every field
# before the page (VANTORIAL_BENCH_ONE_PASS=1), and DuckDB's streaming read_csv
# answering the summary, in turn in each round. The columns files both engine
# runs write must be the same bytes.
# Run by hand:  bench/query/first_open.sh [RECORDS [ROUNDS]]   (default 50000000 2)
# The log goes to $BENCH_WORK (default /tmp/vantorial-bench), 10.5 GB at 50M.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${VANTORIAL_BUILD_DIR:-build}
WORK=${BENCH_WORK:-/tmp/vantorial-bench}
N=${1:-50000000}
ROUNDS=${2:-2}
cmake --build "$BUILD" -j2 --target vantorial-loggen vantorial-query-bench >/dev/null
[[ -d node_modules/@duckdb/node-api ]] || npm install --no-audit --no-fund >/dev/null
mkdir -p "$WORK"
log="$WORK/w3c-$N.log"
[[ -f $log ]] || "$BUILD/bench/vantorial-loggen" --format w3c --records "$N" --out "$log" --country
echo "== $N records, $(stat -L -c %s "$log") bytes; $(nproc) cores"
cat "$log" >/dev/null
engine() {  # $1: 0 two passes, 1 one pass
  rm -f "$log.columns"
  local out
  out=$(VANTORIAL_BENCH_ONE_PASS=$1 /usr/bin/time -f 'process wall_s=%e cpu_s=%U+%S max_rss_kb=%M' \
    "$BUILD/bench/query/vantorial-query-bench" reopen "$log" 2>&1)
  grep -q "records=$N " <<<"$out" || { echo "wrong record count: $out" >&2; exit 1; }
  [[ -s $log.columns ]] || { echo "no columns file written" >&2; exit 1; }
  echo "$out"
  md5sum <"$log.columns" | cut -d' ' -f1 >"$log.columns.md5.$1"
}
for round in $(seq 1 "$ROUNDS"); do
  echo "-- round $round, load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "engine, two passes:"; engine 0
  echo "DuckDB read_csv:"
  peer=$(/usr/bin/time -f 'process wall_s=%e cpu_s=%U+%S max_rss_kb=%M' node bench/query/reopen.mjs stream "$log" 2>&1)
  grep -q "hits=$N\b" <<<"$peer" || { echo "DuckDB counted otherwise: $peer" >&2; exit 1; }
  echo "$peer"
  echo "engine, one pass:"; engine 1
  cmp -s "$log.columns.md5.0" "$log.columns.md5.1" || { echo "the columns files differ" >&2; exit 1; }
done
rm -f "$log.columns.md5.0" "$log.columns.md5.1"
echo "columns files: the same bytes either way"
