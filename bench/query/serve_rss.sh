#!/usr/bin/env bash
# Peak memory of `vantorial-cli serve` over a generated log: the log is linked
# as a combined log (so it keeps its columns file) in a folder of its own,
# serve is started, every page's /statistics is requested once, and the serve
# process's peak RSS (VmHWM) is read. Run twice: the first start parses the
# log and writes the columns file, the second maps it.
#   bench/query/serve_rss.sh LOG
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${VANTORIAL_BUILD_DIR:-build}
log=$(realpath "$1")
dir=$(mktemp -d "$(dirname "$log")/serve-rss.XXXXXX")
ln "$log" "$dir/combined.log"  # a hard link: the same file, so its columns file stays current
trap 'rm -rf "$dir"' EXIT
for round in first-open reopen; do
  out=$(mktemp)
  start=$(date +%s.%N)
  "$BUILD/src/cli/vantorial-cli" serve --log "$dir/combined.log" --endpoint Bench/site --port 0 >"$out" 2>&1 &
  pid=$!
  until grep -q '^http:' "$out"; do
    kill -0 $pid 2>/dev/null || { cat "$out"; exit 1; }
    sleep 0.05
  done
  ready=$(date +%s.%N)
  url=$(grep -m1 '^http:' "$out")
  base=${url%%/index.html*}
  query=${url#*\?}
  for p in $(seq 1 15); do
    curl -s -o /dev/null "$base/statistics?${query/page=1/page=$p}"
  done
  done_at=$(date +%s.%N)
  hwm=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
  kill $pid
  wait $pid 2>/dev/null || true
  rm -f "$out"
  echo "serve $round: start-up $(echo "$ready - $start" | bc) s, 15 pages $(echo "$done_at - $ready" | bc) s, peak RSS $((hwm / 1024)) MB"
done
