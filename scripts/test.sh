#!/usr/bin/env bash
# Runs every test: installs what is missing, checks the format of changed lines,
# builds, runs the C++ tests (ctest) and the browser tests (node's test runner
# driving Chromium); then builds the C++ tests again with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer and runs them, runs each fuzz target for a
# short while, and runs clang-tidy over the files changed since the tree was
# last found clean (scripts/tidy.sh alone checks the whole tree).
# VANTORIAL_QUICK=1 stops after the browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/check-format.sh
BUILD_DIR=${VANTORIAL_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" --timeout 900
if [[ -d tests/e2e ]] && compgen -G "tests/e2e/*.test.mjs" >/dev/null; then
  VANTORIAL_BUILD_DIR="$PWD/$BUILD_DIR" node --test --test-concurrency=1 tests/e2e/
fi
if [[ ${VANTORIAL_QUICK:-0} == 1 ]]; then
  echo "All tests passed (quick run: no sanitizer build, fuzzing or clang-tidy)."
  exit 0
fi

# One clang build serves the sanitized tests and the fuzz targets.
ASAN_DIR=${VANTORIAL_ASAN_BUILD_DIR:-build-asan}
export VANTORIAL_ASAN_BUILD_DIR=$ASAN_DIR
cmake -S . -B "$ASAN_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DVANTORIAL_FUZZ=ON -DVANTORIAL_BENCH=OFF \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$ASAN_DIR" -j"$(nproc)"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$ASAN_DIR" --output-on-failure -j"$(nproc)" --timeout 1800 -LE no_sanitizer
./scripts/fuzz.sh "${VANTORIAL_FUZZ_SECONDS:-20}"
# The whole tree was found clean at the commit in scripts/tidy-clean-at (about
# ten minutes on two cores); the run holds every file changed since to it.
./scripts/tidy.sh --changed
echo "All tests passed."
