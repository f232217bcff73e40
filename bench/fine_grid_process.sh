#!/usr/bin/env bash
# The fine grid (30/10/3) as a whole process, two binaries side by side: every
# round runs each binary on all cores (10 runs) and on one thread (3 runs),
# in turn, so that both see the same machine. Prints each round's medians,
# the all-cores/one-thread ratio of each binary and the new binary's
# all-cores speed against the base's.
# Usage: bash bench/fine_grid_process.sh BASE_BINARY NEW_BINARY [rounds]
set -euo pipefail

base="${1:?base binary}"
new="${2:?new binary}"
rounds="${3:-3}"
python=/usr/bin/python3
for tool in "$base" "$new" "$python"; do
  [[ -x "$tool" ]] || { echo "missing: $tool" >&2; exit 2; }
done
command -v hyperfine >/dev/null || { echo "missing: hyperfine (apt-get install hyperfine)" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
keys="$work/fine.keys"
printf '%s\n' 1 30 2 10 3 3 >"$keys"
printf '\n\n\n\n\n-1\n' >>"$keys"

median_ms() {
  "$python" - "$1" <<'PY'
import json, statistics, sys
times = json.load(open(sys.argv[1]))["results"][0]["times"]
print(f"{statistics.median(times) * 1000:.2f}")
PY
}

echo "== fine grid as a process, base $base against new $new ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
for round in $(seq "$rounds"); do
  declare -A ms=()
  for which in base new; do
    binary="$base"
    [[ "$which" == new ]] && binary="$new"
    hyperfine -N --warmup 2 --runs 10 --export-json "$work/all.json" "$binary --headless --keys $keys" >/dev/null
    ms[$which-all]="$(median_ms "$work/all.json")"
    hyperfine -N --warmup 1 --runs 3 --export-json "$work/one.json" "$binary --headless --keys $keys --threads 1" >/dev/null
    ms[$which-one]="$(median_ms "$work/one.json")"
  done
  "$python" -c 'import sys; r, bo, ba, no, na = sys.argv[1:]; bo, ba, no, na = map(float, (bo, ba, no, na))
print(f"round {r}: base 1 thread {bo:.0f} ms, all cores {ba:.1f} ms ({bo / ba:.2f}x); new 1 thread {no:.0f} ms, all cores {na:.1f} ms ({no / na:.2f}x); new all cores {ba / na:.3f}x the base")' \
    "$round" "${ms[base-one]}" "${ms[base-all]}" "${ms[new-one]}" "${ms[new-all]}"
done
