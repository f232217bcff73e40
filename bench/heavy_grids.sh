#!/usr/bin/env bash
# Heavy grids as whole processes, measured side by side in one run (this
# machine's speed drifts within minutes, so every figure is a ratio of runs
# taken in turn):
#   - 300/30/3 and 1000/30/3 (radial, vertical, angle): all cores against
#     --threads 1, rounds taking turns, hyperfine medians;
#   - peak memory (GNU time) of 300/30/3, 1000/30/3 and radial 500 /
#     vertical 300 on all cores and on 256 threads;
#   - the fine grid (30/10/3): all cores against one thread and against the
#     numpy peer's computation alone (its median of 3), in turn.
# Run from the checkout after a build: bash bench/heavy_grids.sh [build] [rounds]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
rounds="${2:-3}"
program="$build/src/tirvanox"
python=/usr/bin/python3
for tool in "$program" "$python" /usr/bin/time; do
  [[ -x "$tool" ]] || { echo "missing: $tool" >&2; exit 2; }
done
command -v hyperfine >/dev/null || { echo "missing: hyperfine (apt-get install hyperfine)" >&2; exit 2; }

# The numpy peer the targets name (beside the checkout), else the copy here.
peer_script="$here/../shared/peer/numpy_peer.py"
[[ -f "$peer_script" ]] || peer_script="$here/bench/peer/numpy_peer.py"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A grid's key script: the menu entries, the run with its three displays, -1.
grid_keys() {
  local file="$work/$1.keys"
  shift
  printf '%s\n' "$@" >"$file"
  printf '\n\n\n\n\n-1\n' >>"$file"
  echo "$file"
}
keys_300="$(grid_keys g300 1 300 2 30 3 3)"
keys_1000="$(grid_keys g1000 1 1000 2 30 3 3)"
keys_500="$(grid_keys g500 1 500 2 300)"
keys_fine="$(grid_keys fine 1 30 2 10 3 3)"

median_ms() {
  "$python" - "$1" <<'PY'
import json, statistics, sys
times = json.load(open(sys.argv[1]))["results"][0]["times"]
print(f"{statistics.median(times) * 1000:.1f}")
PY
}

# One thread and all cores in turn, `runs` runs each a round; the medians of
# each round and their ratio.
turns() {
  local name="$1" keys="$2" runs="$3"
  for round in $(seq "$rounds"); do
    hyperfine -N --runs "$runs" --export-json "$work/one.json" \
      "$program --headless --keys $keys --threads 1" >/dev/null
    hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/all.json" \
      "$program --headless --keys $keys" >/dev/null
    local one all
    one="$(median_ms "$work/one.json")"
    all="$(median_ms "$work/all.json")"
    "$python" -c 'import sys; n, r, one, all_ = sys.argv[1:]; one, all_ = float(one), float(all_)
print(f"{n} round {r}: 1 thread {one:.0f} ms, all cores {all_:.0f} ms: {one / all_:.1f}x")' \
      "$name" "$round" "$one" "$all"
  done
}

echo "== heavy grids as processes: one thread against all cores ($(nproc) cores), in turn"
turns "300/30/3" "$keys_300" 3
turns "1000/30/3" "$keys_1000" 1

echo "== peak memory (GNU time, resident)"
for grid in "300/30/3:$keys_300" "1000/30/3:$keys_1000" "radial 500 / vertical 300:$keys_500"; do
  name="${grid%%:*}"
  keys="${grid#*:}"
  for threads in all 256; do
    extra=()
    [[ "$threads" == all ]] || extra=(--threads "$threads")
    /usr/bin/time -q -f "%M %e" -o "$work/peak" "$program" --headless --keys "$keys" "${extra[@]}" >/dev/null
    read -r kb seconds <"$work/peak"
    echo "$name on $threads threads: peak $((kb / 1024)) MB, $seconds s"
  done
done

echo "== fine grid as a process: all cores against one thread and the numpy peer's computation, in turn"
for round in $(seq "$rounds"); do
  hyperfine -N --warmup 1 --runs 5 --export-json "$work/one.json" \
    "$program --headless --keys $keys_fine --threads 1" >/dev/null
  hyperfine -N --warmup 2 --runs 10 --export-json "$work/all.json" \
    "$program --headless --keys $keys_fine" >/dev/null
  peer="$("$python" "$peer_script" 30 10 3 --repeat 3 | head -1 | sed 's/.*median \([0-9.]*\) ms.*/\1/')"
  one="$(median_ms "$work/one.json")"
  all="$(median_ms "$work/all.json")"
  "$python" -c 'import sys; r, one, all_, peer = sys.argv[1:]; one, all_, peer = map(float, (one, all_, peer))
print(f"round {r}: 1 thread {one:.0f} ms, all cores {all_:.1f} ms ({one / all_:.1f}x), peer {peer:.0f} ms ({peer / all_:.1f}x)")' \
    "$round" "$one" "$all" "$peer"
done
