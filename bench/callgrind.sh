#!/usr/bin/env bash
# Instructions per service call of the key operations, counted by callgrind
# (stable where wall-clock times are not). Each operation is prepared outside
# the counted region, run once to warm up, then run REPS times inside
# CallgrindRegion; the count is the region's inclusive instructions / calls.
# An entry NAME:N runs N times instead (for operations that are slow).
# Operations the binary does not list (--list-ops) are passed over, so an
# older build can be measured with the same list.
#   [JOBS=N] [REPS=N] bench/callgrind.sh [BENCH_BINARY] [OUT_JSON]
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
  GetVariable/lookup-100/direct/index-off/miss
  GetVariable/lookup-500/direct/index-on/hit
  GetVariable/lookup-500/direct/index-on/miss
  GetVariable/lookup-500/direct/index-off/hit
  GetVariable/lookup-500/direct/index-off/miss
  GetVariable/lookup-1000/direct/index-off/hit
  GetVariable/lookup-1000/direct/index-off/miss
  GetVariable/lookup-1500/direct/index-on/hit
  GetVariable/lookup-1500/direct/index-on/miss
  GetVariable/lookup-1500/direct/index-off/hit
  GetVariable/lookup-1500/direct/index-off/miss
  GetVariable/lookup-2000/direct/index-off/hit
  GetVariable/lookup-2000/direct/index-off/miss
  GetVariable/brim/direct/index-on/hit
  GetVariable/brim/direct/index-on/miss
  GetVariable/brim/direct/index-off/hit:10
  GetVariable/brim/direct/index-off/miss:10
  GetVariable/churned/direct/index-on/hit
  GetVariable/churned/direct/index-off/hit
  GetVariable/lookup-1000/comm/index-on/hit
  Walk/lookup-100/direct/index-on
  Walk/lookup-2000/direct/index-on:20
  Walk/lookup-2000/direct/index-off:20
  QueryVariableInfo/lookup-100/direct:20
  QueryVariableInfo/lookup-500/direct:5
  QueryVariableInfo/lookup-1000/direct:2
  QueryVariableInfo/lookup-1500/direct:1
  QueryVariableInfo/lookup-2000/direct:1
  SetVariable/comm/update-same:50
  SetVariable/comm/update-changed:50
)
# Operations the binary does not have (an older build) are passed over.
known=$("$bin" --list-ops)
# The source tree the binary was built from (its build folder names it): the
# driver's share is told by the files under its src/.
root=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$(dirname "$bin")/../CMakeCache.txt" 2>/dev/null || true)
root=${root:-$PWD}
jobs=${JOBS:-1}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$(dirname "$out")"

# One operation under callgrind; its JSON object goes to $tmp/<index>.json.
# The driver's own share (bench/driver_share.py: its code and the C library
# calls it makes, without the simulator's services) is counted beside the
# whole when the binary has debug information (scripts/bench builds it so).
count() {
  local index=$1 op=$2 reps=$3
  local line calls ir driver
  line=$(valgrind --tool=callgrind --collect-atstart=no --toggle-collect=CallgrindRegion \
           --callgrind-out-file="$tmp/$index.cg" "$bin" --op="$op" --reps="$reps" 2>/dev/null | grep '^op=')
  calls=${line##*calls=}
  ir=$(grep -E '^(summary|totals):' "$tmp/$index.cg" | head -1 | awk '{print $2}')
  driver=$(python3 bench/driver_share.py "$tmp/$index.cg" "$root")
  if [ "$driver" -gt 0 ]; then
    printf '%-48s %12s instructions per call, the driver %s\n' "$op" "$(( ir / calls ))" "$(( driver / calls ))"
    printf '  {"name": "%s", "instructions_per_call": %s, "driver_instructions_per_call": %s, "calls": %s, "instructions": %s}' \
           "$op" "$(( ir / calls ))" "$(( driver / calls ))" "$calls" "$ir" > "$tmp/$index.json"
  else
    printf '%-48s %12s instructions per call\n' "$op" "$(( ir / calls ))"
    printf '  {"name": "%s", "instructions_per_call": %s, "calls": %s, "instructions": %s}' \
           "$op" "$(( ir / calls ))" "$calls" "$ir" > "$tmp/$index.json"
  fi
}

# JOBS=N runs N operations at a time (each count is exact whatever the load).
index=0
for entry in "${ops[@]}"; do
  op=${entry%%:*}
  reps=$default_reps
  [ "$op" != "$entry" ] && reps=${entry##*:}
  index=$((index + 1))
  if ! grep -qxF "$op" <<<"$known"; then
    printf '%-48s %12s\n' "$op" "not in this build"
    continue
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  count "$(printf '%03d' "$index")" "$op" "$reps" &
done
wait

echo "[" > "$out"
first=1
for f in "$tmp"/*.json; do
  [ -e "$f" ] || continue
  [ $first = 1 ] || echo "," >> "$out"
  first=0
  cat "$f" >> "$out"
done
echo "" >> "$out"
echo "]" >> "$out"
echo "results: $out"
