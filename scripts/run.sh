#!/usr/bin/env bash
# Builds and opens the Vantorial Log Analyzer window. Without a display it says
# so and points to the command line tool (`vantorial-cli serve` shows a report
# in any browser).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
exec ./scripts/run-window.sh "$@"
