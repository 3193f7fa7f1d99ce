#!/usr/bin/env bash
# Benchmark of the log query engine against DuckDB and sqlite3 on the shared
# generator's canonical W3C logs (1M and 5M records by default). Run by hand:
#   bench/query/run.sh [RECORDS...]
# Figures go to stdout; copy them into bench/RESULTS.md.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${VANTORIAL_BUILD_DIR:-build}
WORK=${BENCH_WORK:-/tmp/vantorial-bench}
RUNS=${RUNS:-15}
SIZES=("$@")
[[ ${#SIZES[@]} -gt 0 ]] || SIZES=(1000000 5000000)
cmake --build "$BUILD" -j2 --target vantorial-loggen vantorial-query-bench >/dev/null
[[ -d node_modules/@duckdb/node-api ]] || npm install --no-audit --no-fund >/dev/null
mkdir -p "$WORK"
# One week in the middle of the generated month, and its most frequent agent.
D1=2026-10-08
D2=2026-10-14
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for n in "${SIZES[@]}"; do
  log="$WORK/w3c-$n.log"
  [[ -f $log ]] || "$BUILD/bench/vantorial-loggen" --format w3c --records "$n" --out "$log" --country
  agent=$(head -n 200002 "$log" | tail -n +3 | cut -d' ' -f10 | sort | uniq -c | sort -rn | awk 'NR == 1 {print $2}')
  echo "== $n records, $(stat -L -c %s "$log") bytes, range $D1..$D2, agent $agent"
  cat "$log" >/dev/null  # the file in the page cache for every engine
  for run in 1 2 3; do  # best of three fresh processes (the machine is shared)
    "$BUILD/bench/query/vantorial-query-bench" cold "$log"
  done
  "$BUILD/bench/query/vantorial-query-bench" warm "$log" "$D1" "$D2" "$agent" "$RUNS"
  node bench/query/compare.mjs "$log" "$D1" "$D2" "$agent" "$RUNS"
done
