#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over every C++ file of src/, tests/, bench/ and
# fuzz/, using the compile commands of the main build (VANTORIAL_BUILD_DIR,
# default build) and, for fuzz/, of the clang build (VANTORIAL_ASAN_BUILD_DIR,
# default build-asan) when it exists. Any finding fails the run.
#   scripts/tidy.sh [FILE-REGEX]        e.g. scripts/tidy.sh 'logs/' (matched after src/, tests/, bench/ or fuzz/)
#   scripts/tidy.sh --changed           only the files changed since the commit
#                                       named in scripts/tidy-clean-at
# The whole tree takes about ten minutes on two cores, so the test run uses
# --changed: scripts/tidy-clean-at names the last commit at which a whole-tree
# run found nothing, and every C++ file changed since then is held to it.
# After a clean whole-tree run, write HEAD's hash there.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${VANTORIAL_BUILD_DIR:-build}
ASAN_DIR=${VANTORIAL_ASAN_BUILD_DIR:-build-asan}
filter=${1:-}
if [[ $filter == --changed ]]; then
  base=$(tr -d '[:space:]' <scripts/tidy-clean-at)
  if ! git cat-file -e "$base^{commit}" 2>/dev/null; then
    echo "tidy: scripts/tidy-clean-at names '$base', which is not a commit of this history" >&2
    exit 1
  fi
  mapfile -t changed < <(git diff --name-only --diff-filter=AMR "$base" -- src tests bench fuzz | grep -E '\.cpp$' || true)
  if ((${#changed[@]} == 0)); then
    echo "tidy: no C++ file changed since ${base:0:12}, which a whole-tree run found clean"
    exit 0
  fi
  echo "tidy: ${#changed[@]} C++ files changed since ${base:0:12}"
  filter=""
  for f in "${changed[@]}"; do filter+="${filter:+|}$(sed 's/[.]/\\./g' <<<"${f#*/}")"; done
  filter="($filter)\$"
fi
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
