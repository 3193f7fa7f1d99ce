#!/usr/bin/env bash
# Builds and starts Vantorial Log Analyzer. Until the desktop window lands this
# runs the command line tool; arguments are passed on (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_DIR=${VANTORIAL_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target vantorial-cli >/dev/null
exec "$BUILD_DIR/src/cli/vantorial-cli" "${@:---help}"
