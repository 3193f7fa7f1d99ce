#!/usr/bin/env bash
# Reopening an analysed log: the engine maps the columns file kept beside the
# log; DuckDB opens its own database file holding the same records. Both
# answer the report's first page (summary + daily table) in a fresh process.
# Run by hand:  bench/query/reopen.sh [RECORDS...]   (default 5000000 20000000)
# With STREAM=1 also DuckDB's read_csv straight from the log (no database).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${VANTORIAL_BUILD_DIR:-build}
WORK=${BENCH_WORK:-/tmp/vantorial-bench}
SIZES=("$@")
[[ ${#SIZES[@]} -gt 0 ]] || SIZES=(5000000 20000000)
cmake --build "$BUILD" -j2 --target vantorial-loggen vantorial-query-bench >/dev/null
[[ -d node_modules/@duckdb/node-api ]] || npm install --no-audit --no-fund >/dev/null
mkdir -p "$WORK"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for n in "${SIZES[@]}"; do
  log="$WORK/w3c-$n.log"
  [[ -f $log ]] || "$BUILD/bench/vantorial-loggen" --format w3c --records "$n" --out "$log" --country
  echo "== $n records, $(stat -L -c %s "$log") bytes"
  cat "$log" >/dev/null
  rm -f "$log.columns"
  echo "first open (parse, columns file written):"
  /usr/bin/time -f 'wall_s=%e max_rss_mb=%M(kB)' "$BUILD/bench/query/vantorial-query-bench" reopen "$log"
  echo "columns file: $(stat -c %s "$log.columns") bytes"
  cat "$log.columns" >/dev/null
  for run in 1 2 3; do
    /usr/bin/time -f 'process wall_s=%e' "$BUILD/bench/query/vantorial-query-bench" reopen "$log"
  done
  "$BUILD/bench/query/vantorial-query-bench" reopen "$log" all
  db="$WORK/w3c-$n.duckdb"
  [[ -f $db ]] || node bench/query/reopen.mjs build "$log" "$db"
  cat "$db" >/dev/null
  for run in 1 2 3; do
    /usr/bin/time -f 'process wall_s=%e' node bench/query/reopen.mjs open "$db"
  done
  if [[ ${STREAM:-0} == 1 ]]; then node bench/query/reopen.mjs stream "$log"; fi
done
