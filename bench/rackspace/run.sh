#!/usr/bin/env bash
# Rackspace Stage 1-3 benchmark: 1,000 small gzip CDN logs (10 days of 100) in
# the Swift store of the test peer (Debian's Swift with our identity stub, on
# 127.0.0.1), analysed end to end by the command line with several fetches at
# once against one at a time, then a re-run with nothing new. Every figure is
# checked first: the combined log must hold every record.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${VANTORIAL_BUILD_DIR:-build}
LOGS=${1:-1000}
CLI="$BUILD/src/cli/vantorial-cli"
cmake --build "$BUILD" -j2 --target vantorial-cli >/dev/null
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vantorial-bench-rackspace.XXXXXX")
PEER_PID=
cleanup() { if [[ -n $PEER_PID ]]; then kill "$PEER_PID" 2>/dev/null; wait "$PEER_PID" 2>/dev/null || true; fi; rm -rf "$WORK"; }
trap cleanup EXIT

RECORDS=$(grep -c . tests/fixtures/logs/rackspace_cdn.log)
gzip -c tests/fixtures/logs/rackspace_cdn.log > "$WORK/body.gz"
: > "$WORK/seed"
for ((i = 0; i < LOGS; i++)); do
  day=$((15 + i / 100)); hour=$(((i / 4) % 24))
  printf '.CDN_ACCESS_LOGS\tsite/2014/07/%02d/%02d/%05d.log.gz\t%s\n' "$day" "$hour" "$i" "$WORK/body.gz" >> "$WORK/seed"
done
mkdir -p "$WORK/swift"
SWIFT_TEST_KEY=bench-key /usr/bin/python3 tests/sources/swift_peer.py "$WORK/swift" "$WORK/seed" > "$WORK/peer.out" 2> "$WORK/peer.err" &
PEER_PID=$!
for _ in $(seq 1800); do grep -q listening "$WORK/peer.out" 2>/dev/null && break; sleep 0.1; done
grep -q listening "$WORK/peer.out" || { cat "$WORK/peer.err"; exit 1; }
export VANTORIAL_RACKSPACE_AUTH_URL="http://$(awk '/listening/ {print $2}' "$WORK/peer.out")/v2.0/tokens"
export XDG_DATA_HOME="$WORK/data"
echo bench-key > "$WORK/key"
"$CLI" provider add rackspace --user tester --api-key-file "$WORK/key" >/dev/null
last=$(printf '2014-07-%02d' $((15 + (LOGS - 1) / 100)))
STORE="$WORK/data/Vantorial/tester/site"

RECORDS_PER_LOG=$RECORDS
ANALYZE=(tester site --from 2014-07-15 --to "$last")
source bench/cloud_runs.sh  # the working folder is the repository's root
