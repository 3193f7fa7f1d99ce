#!/usr/bin/env bash
# Country lookups per second over 10M client addresses (70 % IPv4, 30 % IPv6), one
# core, with libGeoIP on the same addresses in the same run. Checks the answers
# against the data's own files before it reports a figure.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${VANTORIAL_BUILD_DIR:-build}
cmake --build "$BUILD" -j2 --target vantorial-country-bench vantorial_country_data >/dev/null
WORK=${BENCH_WORK:-/tmp/vantorial-bench}
mkdir -p "$WORK"
taskset -c 0 "$BUILD/bench/country/vantorial-country-bench" "$BUILD/country-data" "$WORK" "${1:-10000000}"
