#!/usr/bin/env bash
# Checks that every C++ line changed since the format rules came in follows
# .clang-format. Only changed lines are held to it, so touching a file never
# asks for the whole file to be reformatted.
#
# The base is the commit that added .clang-format (found in the history, so it
# exists on every full clone and survives a rebase); VANTORIAL_FORMAT_BASE names
# another. `--fix` rewrites the offending lines in the working tree instead.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
if [[ ${1:-} == --fix ]]; then fix=1; fi

if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "check-format: $PWD is not a git checkout, so no changed lines to check" >&2
  exit 1
fi
base=${VANTORIAL_FORMAT_BASE:-$(git log --diff-filter=A --format=%H -- .clang-format | tail -n 1)}
if [[ -z $base ]] || ! git cat-file -e "$base^{commit}" 2>/dev/null; then
  echo "check-format: no base commit (.clang-format not in the history, or VANTORIAL_FORMAT_BASE='${VANTORIAL_FORMAT_BASE:-}' unknown)" >&2
  exit 1
fi

paths=(src tests bench fuzz)
if ((fix)); then
  git clang-format --force --extensions cpp,hpp,h,cc "$base" -- "${paths[@]}"
  exit 0
fi
# git clang-format --diff exits 0 whether or not it finds a difference (clang 14),
# so the verdict is read from its output: a diff means lines out of style.
out=$(git clang-format --diff --extensions cpp,hpp,h,cc "$base" -- "${paths[@]}" 2>&1) || true
if ! grep -q '^diff --git' <<<"$out" && ! grep -qi 'error' <<<"$out"; then
  echo "check-format: lines changed since ${base:0:12} follow .clang-format"
else
  printf '%s\n' "$out"
  echo "check-format: the lines above, changed since ${base:0:12}, do not follow .clang-format;" \
       "scripts/check-format.sh --fix rewrites them" >&2
  exit 1
fi
