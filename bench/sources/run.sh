#!/usr/bin/env bash
# Local ingestion benchmark: a folder of generated CLF logs (1M lines in 20
# gzip files by default) ingested with countries, against GoAccess reading the
# same files through zcat to a JSON report, in the same run. Each run's output
# is checked before its figure counts: the combined log must hold every record,
# tagged (by the country table built from the installed data), and GoAccess's
# report must count every request. Prints MB/s of
# uncompressed log and the peak memory of both.
set -euo pipefail
cd "$(dirname "$0")/../.."
LINES=${1:-1000000}
FILES=${2:-20}
BUILD=${VANTORIAL_BUILD_DIR:-build}
WORK=${BENCH_WORK:-/tmp/vantorial-bench}/ingest-$LINES-$FILES
cmake --build "$BUILD" -j2 --target vantorial-loggen vantorial-cli vantorial_country_data >/dev/null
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
  touch "$WORK/.done"
fi
RAW=$(cat "$WORK/raw-bytes")
# The country table of a fresh install: the registries' IPv4 and IPv6 ranges installed with the program.
"$BUILD/src/cli/vantorial-cli" country build "$WORK/ip2nation.csv" >/dev/null
check_combined() {
  python3 - "$WORK/combined.log" "$LINES" <<'PY'
import sys
path, want = sys.argv[1], int(sys.argv[2])
with open(path, 'rb') as f:
    head = [f.readline(), f.readline()]
    n = sum(1 for _ in f)
assert head[1].rstrip().endswith(b' c-country'), 'the combined log is not tagged: %r' % head[1]
assert n == want, 'the combined log holds %d records, not %d' % (n, want)
PY
}
check_goaccess() {
  python3 - "$WORK/report.json" "$LINES" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
n = r['general']['total_requests']
assert n == int(sys.argv[2]), 'GoAccess counted %d requests' % n
PY
}
measure() {  # name, check, command...
  local name=$1 check=$2; shift 2
  rm -f "$WORK/combined.log" "$WORK/report.json"
  /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null 2>"$WORK/stderr" || { cat "$WORK/stderr"; exit 1; }
  $check || { echo "$name: wrong output, figure void" >&2; exit 1; }
  read -r secs kb < "$WORK/time"
  python3 -c "import sys; r=$RAW; s=$secs; print('| %s | %d | %.1f | %.2f | %.1f | %.0f |' % ('$name', $LINES, r/1e6, s, r/1e6/s, $kb/1024))"
}
echo "| run | lines | MB (uncompressed) | s | MB/s | peak MiB |"
echo "|---|---|---|---|---|---|"
for run in 1 2; do
  measure "vantorial-cli ingest --countries" check_combined "$BUILD/src/cli/vantorial-cli" ingest "$WORK/logs" --out "$WORK/combined.log" --countries "$WORK/ip2nation.csv"
  measure "zcat \| goaccess (JSON)" check_goaccess bash -c "zcat '$WORK'/logs/*.gz | goaccess --log-format=COMBINED --no-progress -o '$WORK/report.json' -"
done
ls -l "$WORK/report.json" | awk '{printf "report.json: %.1f MB\n", $5/1e6}'
