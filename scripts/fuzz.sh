#!/usr/bin/env bash
# Runs each libFuzzer target for a while from its committed seed corpus.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (default: 30 s each, every target)
# Inputs grow up to VANTORIAL_FUZZ_MAX_LEN bytes (default 140000: two lines of
# the longest a log may hold, 64 KiB, and more); libFuzzer would otherwise take
# the largest seed's size, or 4096 bytes, and never try a long value.
# The targets come from the clang build (VANTORIAL_ASAN_BUILD_DIR, default
# build-asan, configured with -DVANTORIAL_FUZZ=ON). Inputs the run discovers go
# to a temporary folder, so the committed corpus is never written; an input
# that crashes is kept as BUILD/fuzz-artifacts/TARGET/crash-* and the script
# exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
ASAN_DIR=${VANTORIAL_ASAN_BUILD_DIR:-build-asan}
seconds=${1:-30}
max_len=${VANTORIAL_FUZZ_MAX_LEN:-140000}
if ! [[ $seconds =~ ^[0-9]+$ && $max_len =~ ^[0-9]+$ ]] || ((seconds == 0 || max_len == 0)); then
  echo "fuzz: SECONDS ($seconds) and VANTORIAL_FUZZ_MAX_LEN ($max_len) must be whole numbers above 0" >&2
  exit 2
fi
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
work=$(mktemp -d "${TMPDIR:-/tmp}/vantorial-fuzz.XXXXXXXX")
trap 'rm -rf "$work"' EXIT
# Files a target makes for its inputs go below the run's own folder.
mkdir "$work/tmp"
export TMPDIR="$work/tmp"
failed=()
for t in "${targets[@]}"; do
  bin="$ASAN_DIR/fuzz/$t"
  if [[ ! -x $bin ]]; then
    echo "fuzz: $bin is missing (build $ASAN_DIR with -DVANTORIAL_FUZZ=ON)" >&2
    exit 1
  fi
  artifacts="$ASAN_DIR/fuzz-artifacts/$t"
  mkdir -p "$work/$t" "$artifacts"
  args=(-max_total_time="$seconds" -max_len="$max_len" -artifact_prefix="$PWD/$artifacts/" -print_final_stats=1)
  if [[ -f fuzz/$t.dict ]]; then args+=(-dict="fuzz/$t.dict"); fi
  if "$bin" "${args[@]}" "$work/$t" "fuzz/corpus/$t" >"$work/$t.log" 2>&1; then
    echo "fuzz: $t $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t.log" | grep -o '[0-9]*$') inputs of up to $max_len bytes in ${seconds}s, no fault"
  else
    tail -n 60 "$work/$t.log" >&2
    echo "fuzz: $t found a fault; the input is in $artifacts/" >&2
    failed+=("$t")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: faults in ${failed[*]}" >&2
  exit 1
fi
