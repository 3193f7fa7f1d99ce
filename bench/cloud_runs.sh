# The measured runs of a cloud benchmark, sourced by bench/amazon/run.sh and
# bench/rackspace/run.sh once their peer holds LOGS logs: one at a time against
# 8 at once, twice, then a re-run with nothing new. Each figure is checked
# first: the run reports LOGS listed and the expected number fetched, and the
# combined log holds RECORDS_PER_LOG * LOGS records.
# Needs: CLI, WORK, STORE (the endpoint's store folder), LOGS, RECORDS_PER_LOG,
# and ANALYZE (the analyze arguments: provider, endpoint, --from, --to).

run() {  # name, parallel fetches, expected fetched
  local name=$1 parallel=$2 want=$3
  /usr/bin/time -f "%e %M" -o "$WORK/time" "$CLI" analyze "${ANALYZE[@]}" \
    --countries no --parallel "$parallel" > "$WORK/out" 2> "$WORK/err" || { cat "$WORK/err"; exit 1; }
  grep -q "$LOGS listed, $want fetched" "$WORK/out" || { echo "$name: wrong run: $(cat "$WORK/out")" >&2; exit 1; }
  local records
  records=$(( $(wc -l < "$STORE/combined.log") - 2 ))
  [[ $records == $((RECORDS_PER_LOG * LOGS)) ]] ||
    { echo "$name: $records records, not $((RECORDS_PER_LOG * LOGS))" >&2; exit 1; }
  read -r secs kb < "$WORK/time"
  python3 -c "print('| %s | %d | %.2f | %.0f | %.0f |' % ('$name', $LOGS, $secs, $want / $secs if $want else 0, $kb / 1024))"
}
clear_store() { if [[ -d $STORE ]]; then find "$STORE" -type f ! -name combined.log -delete; fi; }

echo "| run | logs | wall s | logs fetched/s | peak MiB |"
echo "|---|---|---|---|---|"
for round in 1 2; do
  clear_store; run "one at a time" 1 "$LOGS"
  clear_store; run "8 at once" 8 "$LOGS"
done
run "re-run, nothing new" 8 0
