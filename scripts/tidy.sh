#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over every C++ file of src/, tests/, bench/ and
# fuzz/, using the compile commands of the main build (VANTORIAL_BUILD_DIR,
# default build) and, for fuzz/, of the clang build (VANTORIAL_ASAN_BUILD_DIR,
# default build-asan) when it exists. Any finding fails the run.
#   scripts/tidy.sh [FILE-REGEX]        e.g. scripts/tidy.sh 'src/logs/'
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${VANTORIAL_BUILD_DIR:-build}
ASAN_DIR=${VANTORIAL_ASAN_BUILD_DIR:-build-asan}
filter=${1:-}
if [[ ! -f $BUILD_DIR/compile_commands.json ]]; then
  echo "tidy: $BUILD_DIR/compile_commands.json is missing (configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)" >&2
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/vantorial-tidy.XXXXXXXX")
trap 'rm -rf "$work"' EXIT
python3 - "$BUILD_DIR/compile_commands.json" "$ASAN_DIR/compile_commands.json" "$work/compile_commands.json" <<'PY'
import json, os, sys
main, asan, out = sys.argv[1:4]
entries = json.load(open(main))
if os.path.exists(asan):
    entries += [e for e in json.load(open(asan)) if "/fuzz/" in e["file"]]
with open(out, "x") as f:
    json.dump(entries, f)
PY
root=$(pwd -P)
# The exception logger is left out: it redefines the runtime's __cxa_throw as
# GCC accepts it, which clang refuses to compile.
run-clang-tidy -p "$work" -j "$(nproc)" -quiet "^$root/(src|tests|bench|fuzz)/(?!app/exception_logger\\.cpp$).*${filter}" >"$work/tidy.log" 2>&1 && status=0 || status=$?
if ((status)); then
  # The findings without the colour codes and the per-file chatter.
  sed -e 's/\x1b\[[0-9;]*m//g' "$work/tidy.log" | grep -v -E '^(clang-tidy|[0-9]+ warnings? generated|Suppressed|Use -header-filter)' >&2 || true
  echo "tidy: the findings above fail the run" >&2
  exit 1
fi
echo "tidy: no findings"
