#!/usr/bin/env bash
# Local ingestion benchmark: a folder of generated CLF logs (5M lines in 50
# gzip files by default) ingested with countries, against GoAccess reading the
# same files through zcat to a JSON report. Prints MB/s of uncompressed log and
# peak memory of both.
set -euo pipefail
cd "$(dirname "$0")/../.."
LINES=${1:-5000000}
FILES=${2:-50}
BUILD=${VANTORIAL_BUILD_DIR:-build}
WORK=${BENCH_WORK:-/tmp/vantorial-bench}/ingest-$LINES-$FILES
cmake --build "$BUILD" -j2 --target vantorial-loggen vantorial-cli >/dev/null
mkdir -p "$WORK/logs"
per=$((LINES / FILES))
if [[ ! -f $WORK/.done ]]; then
  for ((i = 0; i < FILES; i++)); do
    f=$(printf "%s/logs/access-%03d.log" "$WORK" "$i")
    "$BUILD/bench/vantorial-loggen" --format clf --records "$per" --first-record $((i * per)) --out "$f"
  done
  # Uncompressed size, then compress.
  du -cb "$WORK"/logs/*.log | tail -1 | cut -f1 > "$WORK/raw-bytes"
  gzip -f "$WORK"/logs/*.log
  # A country table of 200,000 ranges.
  python3 - "$WORK/ip2nation.csv" <<'PY'
import random, sys
random.seed(7)
starts = sorted(random.sample(range(1 << 32), 200000))
with open(sys.argv[1], "w", newline="") as f:
    f.write("IP, Country\r\n")
    for i, s in enumerate(starts):
        f.write('%d, "Country %d"\r\n' % (s, i % 240))
PY
  touch "$WORK/.done"
fi
RAW=$(cat "$WORK/raw-bytes")
measure() {  # name, command...
  local name=$1; shift
  /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null 2>"$WORK/stderr" || { cat "$WORK/stderr"; exit 1; }
  read -r secs kb < "$WORK/time"
  python3 -c "import sys; r=$RAW; s=$secs; print('| %s | %d | %.1f | %.2f | %.1f | %.0f |' % ('$name', $LINES, r/1e6, s, r/1e6/s, $kb/1024))"
}
echo "| run | lines | MB (uncompressed) | s | MB/s | peak MiB |"
echo "|---|---|---|---|---|---|"
for run in 1 2; do
  measure "vantorial-cli ingest --countries" "$BUILD/src/cli/vantorial-cli" ingest "$WORK/logs" --out "$WORK/combined.log" --countries "$WORK/ip2nation.csv"
  measure "zcat \| goaccess (JSON)" bash -c "zcat '$WORK'/logs/*.gz | goaccess --log-format=COMBINED --no-progress -o '$WORK/report.json' -"
done
ls -l "$WORK/combined.log" | awk '{printf "combined.log: %.1f MB\n", $5/1e6}'
