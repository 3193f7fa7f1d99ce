#!/usr/bin/env bash
# Amazon Stage 1-3 benchmark: 1,000 small CloudFront .gz logs (10 days of 100)
# on the local S3 server (127.0.0.1), analysed end to end by the command line
# with several fetches at once against one at a time, then a re-run with
# nothing new (listing only). Every figure is checked first: the combined log
# must hold every record. Prints wall seconds, logs per second and peak memory.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${VANTORIAL_BUILD_DIR:-build}
LOGS=${1:-1000}
CLI="$BUILD/src/cli/vantorial-cli"
cmake --build "$BUILD" -j2 --target vantorial-cli >/dev/null
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vantorial-bench-amazon.XXXXXX")
PEER_PID=
cleanup() { [[ -n $PEER_PID ]] && kill "$PEER_PID" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT

# The objects: the CloudFront fixture (2 records) under distinct keys.
gzip -c tests/fixtures/logs/cloudfront.log > "$WORK/body.gz"
: > "$WORK/seed"
for ((i = 0; i < LOGS; i++)); do
  day=$((4 + i / 100)); hour=$(((i / 4) % 24))
  printf 'bench-logs\tcdn/E1BENCH.2019-12-%02d-%02d.%05d.gz\t%s\n' "$day" "$hour" "$i" "$WORK/body.gz" >> "$WORK/seed"
done
S3_ACCESS_KEY=AKIDBENCH S3_SECRET_KEY=bench-secret NODE_PATH="$PWD/node_modules" \
  node tests/support/s3rver_peer.js "$WORK/s3" "$WORK/seed" > "$WORK/peer.out" &
PEER_PID=$!
for _ in $(seq 600); do grep -q listening "$WORK/peer.out" 2>/dev/null && break; sleep 0.1; done
URL="http://$(awk '/listening/ {print $2}' "$WORK/peer.out")"
export VANTORIAL_S3_URL=$URL XDG_DATA_HOME="$WORK/data"
echo bench-secret > "$WORK/secret"
"$CLI" provider add amazon --access-key AKIDBENCH --secret-key-file "$WORK/secret" --prefix cdn >/dev/null
last=$(printf '2019-12-%02d' $((4 + (LOGS - 1) / 100)))
STORE="$WORK/data/Vantorial/AKIDBENCH/bench-logs/cdn"

run() {  # name, parallel fetches, expected fetched
  local name=$1 parallel=$2 want=$3
  /usr/bin/time -f "%e %M" -o "$WORK/time" "$CLI" analyze AKIDBENCH bench-logs/cdn --from 2019-12-04 --to "$last" \
    --countries no --parallel "$parallel" > "$WORK/out" 2> "$WORK/err" || { cat "$WORK/err"; exit 1; }
  grep -q "$LOGS listed, $want fetched" "$WORK/out" || { echo "$name: wrong run: $(cat "$WORK/out")" >&2; exit 1; }
  local records
  records=$(( $(wc -l < "$STORE/combined.log") - 2 ))
  [[ $records == $((2 * LOGS)) ]] || { echo "$name: $records records, not $((2 * LOGS))" >&2; exit 1; }
  read -r secs kb < "$WORK/time"
  python3 -c "print('| %s | %d | %.2f | %.0f | %.0f |' % ('$name', $LOGS, $secs, $want / $secs if $want else 0, $kb / 1024))"
}
clear_store() { if [[ -d $STORE ]]; then find "$STORE" -type f ! -name combined.log -delete; fi; }

echo "| run | logs | wall s | logs fetched/s | peak MiB |"
echo "|---|---|---|---|---|"
for round in 1 2; do
  clear_store; run "one at a time" 1 "$LOGS"
  clear_store; run "8 at once" 8 "$LOGS"
done
run "re-run, nothing new" 8 0
