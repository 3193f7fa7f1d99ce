#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, then runs the C++ tests
# (ctest) and the browser tests (node's test runner driving Chromium).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_DIR=${VANTORIAL_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" --timeout 900
if [[ -d tests/e2e ]] && compgen -G "tests/e2e/*.test.mjs" >/dev/null; then
  VANTORIAL_BUILD_DIR="$PWD/$BUILD_DIR" node --test --test-concurrency=1 tests/e2e/
fi
echo "All tests passed."
