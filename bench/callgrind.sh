#!/usr/bin/env bash
# Instructions per service call of the key operations, counted by callgrind
# (stable where wall-clock times are not). Each operation is prepared outside
# the counted region, run once to warm up, then run REPS times inside
# CallgrindRegion; the count is the region's inclusive instructions / calls.
# An entry NAME:N runs N times instead (for operations that are slow).
#   bench/callgrind.sh [BENCH_BINARY] [OUT_JSON]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/bench/bench/smmvar_bench}
out=${2:-bench/results/callgrind.json}
default_reps=${REPS:-200}
ops=(
  GetVariable/lookup-100/direct/index-on/hit
  GetVariable/lookup-100/direct/index-on/miss
  GetVariable/lookup-1000/direct/index-on/hit
  GetVariable/lookup-1000/direct/index-on/miss
  GetVariable/lookup-2000/direct/index-on/hit
  GetVariable/lookup-2000/direct/index-on/miss
  GetVariable/lookup-100/direct/index-off/hit
  GetVariable/lookup-1000/direct/index-off/hit
  GetVariable/lookup-1000/direct/index-off/miss
  GetVariable/lookup-2000/direct/index-off/hit
  GetVariable/lookup-2000/direct/index-off/miss
  GetVariable/churned/direct/index-on/hit
  GetVariable/churned/direct/index-off/hit
  GetVariable/lookup-1000/comm/index-on/hit
  Walk/lookup-100/direct/index-on
  Walk/lookup-2000/direct/index-on:20
  Walk/lookup-2000/direct/index-off:20
  QueryVariableInfo/lookup-100/direct:20
  QueryVariableInfo/lookup-2000/direct:1
  SetVariable/comm/update-same:50
  SetVariable/comm/update-changed:50
)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$(dirname "$out")"
echo "[" > "$out"
first=1
for entry in "${ops[@]}"; do
  op=${entry%%:*}
  reps=$default_reps
  [ "$op" != "$entry" ] && reps=${entry##*:}
  line=$(valgrind --tool=callgrind --collect-atstart=no --toggle-collect=CallgrindRegion \
           --callgrind-out-file="$tmp/cg.out" "$bin" --op="$op" --reps="$reps" 2>/dev/null | grep '^op=')
  calls=${line##*calls=}
  ir=$(grep -E '^(summary|totals):' "$tmp/cg.out" | head -1 | awk '{print $2}')
  per=$(( ir / calls ))
  printf '%-48s %12s instructions per call\n' "$op" "$per"
  [ $first = 1 ] || echo "," >> "$out"
  first=0
  printf '  {"name": "%s", "instructions_per_call": %s, "calls": %s, "instructions": %s}' \
         "$op" "$per" "$calls" "$ir" >> "$out"
done
echo "" >> "$out"
echo "]" >> "$out"
echo "results: $out"
