#!/bin/sh
# Runs a script and fails when the program's peak resident memory passes the limit.
#   peak_memory.sh <tanvo> <script> <limit in KB>
set -eu
tanvo=$1 script=$2 limit=$3
report=$(mktemp)
trap 'rm -f "$report"' EXIT
/usr/bin/time -f %M -o "$report" "$tanvo" run "$script" >/dev/null
peak=$(tail -n 1 "$report")
echo "peak resident memory: $peak KB (limit $limit KB)"
[ "$peak" -le "$limit" ]
