#!/bin/sh
# The benchmark log generator writes its output like every other writer: a new
# file renamed into place, never through a link to someone else's file, and an
# earlier output replaced whole.
set -u
loggen=$1
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

printf 'precious\n' > "$dir/victim"
ln -s victim "$dir/linked.log"
if "$loggen" --format clf --records 5 --out "$dir/linked.log" 2> "$dir/err"; then
    fail "writing through a symbolic link was not refused"
fi
grep -q 'symbolic link' "$dir/err" || fail "the refusal does not say why: $(cat "$dir/err")"
[ "$(cat "$dir/victim")" = precious ] || fail "the linked file was changed"
[ -L "$dir/linked.log" ] || fail "the link was replaced"

"$loggen" --format w3c --records 5 --out "$dir/new.log" || fail "a new output was not written"
[ "$(grep -vc '^#' "$dir/new.log")" = 5 ] || fail "the new output does not hold 5 records"
"$loggen" --format w3c --records 3 --out "$dir/new.log" || fail "an earlier output was not replaced"
[ "$(grep -vc '^#' "$dir/new.log")" = 3 ] || fail "the replaced output does not hold 3 records"
[ -z "$(find "$dir" -name '*.vantorial-tmp')" ] || fail "a temporary file was left behind"
echo ok
