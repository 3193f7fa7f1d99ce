#!/usr/bin/env bash
# Click to drawn page inside the desktop window (the real MainWindow offscreen),
# and the same clicks through `vantorial-cli serve` in Chromium on the same log,
# for a generated W3C log with countries of N records (default 1,000,000).
#   bench/window/run.sh [N] [RUNS]
# PEER=0 leaves the served peer out. The window's own split of each page's time
# (build, hand-over, run in the page) goes to stderr with
# QT_LOGGING_RULES="vantorial.report.timing=true".
set -euo pipefail
cd "$(dirname "$0")/../.."
N=${1:-1000000}
RUNS=${2:-${RUNS:-5}}
BUILD=${VANTORIAL_BUILD_DIR:-build}
cmake --build "$BUILD" -j2 --target vantorial-loggen vantorial-cli vantorial_tpl vantorial-window-bench >/dev/null
WORK=${BENCH_WORK:-/tmp/vantorial-bench}
mkdir -p "$WORK"
LOG=$WORK/w3c-country-$N.log
if [[ ! -f $LOG ]]; then
  # Made beside under a name of its own and renamed, so a run cut short leaves no half log.
  part=$(mktemp "$WORK/.w3c-country-$N.XXXXXX")
  rm -f "$part"
  "$BUILD/bench/vantorial-loggen" --format w3c --records "$N" --country --out "$part"
  mv -n "$part" "$LOG"
  rm -f "$part"
fi
echo "## window, $N records, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} QTWEBENGINE_CHROMIUM_FLAGS=${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu} \
  "$BUILD/bench/window/vantorial-window-bench" "$LOG" "$RUNS"
if [[ ${PEER:-1} != 0 ]]; then
  echo "## served in Chromium, $N records, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  VANTORIAL_BUILD_DIR="$PWD/$BUILD" node bench/page/serve_bench.mjs "$LOG" "$RUNS"
fi
