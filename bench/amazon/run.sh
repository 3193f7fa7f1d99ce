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

RECORDS_PER_LOG=2
ANALYZE=(AKIDBENCH bench-logs/cdn --from 2019-12-04 --to "$last")
source bench/cloud_runs.sh  # the working folder is the repository's root
