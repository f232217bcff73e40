#!/usr/bin/env bash
# Sweep throughput of "tirvanox run" against the float64 numpy peer, side by
# side in one run: 1000 default-grid runs (the Sun's speed from 200 to 300 km/s,
# so that each run calibrates anew) as one process each way:
#   - tirvanox with --jobs on all cores (one thread per run),
#   - tirvanox with --jobs 1 (all cores' threads on the one run at a time),
#   - tirvanox with --jobs 1 --threads 1,
#   - the peer computing the same 1000 runs in one Python process.
# Prints hyperfine's table and the rates and ratios of the medians.
# Run from the checkout after a build:
#   bash bench/peer/sweep_side_by_side.sh [build] [peer.py] [runs]
# The peer defaults to ../shared/peer/numpy_peer.py beside the checkout, else
# bench/peer/numpy_peer.py; it must offer full_run(sun_speed_kms=...).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$here/build}"
peer="${2:-}"
runs="${3:-1000}"
if [[ -z "$peer" ]]; then
  peer="$here/../shared/peer/numpy_peer.py"
  [[ -f "$peer" ]] || peer="$here/bench/peer/numpy_peer.py"
fi
program="$build/src/tirvanox"
python=/usr/bin/python3
for tool in "$program" "$python" "$peer"; do
  [[ -e "$tool" ]] || { echo "missing: $tool" >&2; exit 2; }
done
command -v hyperfine >/dev/null || { echo "missing: hyperfine (apt-get install hyperfine)" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat >"$work/peer_sweep.py" <<PY
import importlib.util, sys
found = importlib.util.spec_from_file_location("peer", "$peer")
peer = importlib.util.module_from_spec(found)
found.loader.exec_module(peer)
n = $runs
for i in range(n):
    # The values of --sweep sun_speed_kms=200:300:n.
    v = 300.0 if i == n - 1 and n > 1 else 200.0 + (300.0 - 200.0) * (i / (n - 1) if n > 1 else 0)
    peer.full_run(sun_speed_kms=v)
PY

sweep="--sweep sun_speed_kms=200:300:$runs --quiet --output-dir $work/out"
echo "== $runs default-grid runs, $(nproc) cores; peer: $peer"
hyperfine --warmup 1 --runs 5 --export-json "$work/times.json" \
  --prepare "rm -rf $work/out" \
  -n "tirvanox, --jobs all cores" "$program run $sweep" \
  -n "tirvanox, --jobs 1" "$program run $sweep --jobs 1" \
  -n "tirvanox, --jobs 1 --threads 1" "$program run $sweep --jobs 1 --threads 1" \
  -n "numpy peer, one process" "$python $work/peer_sweep.py"

"$python" - "$work/times.json" "$runs" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
runs = int(sys.argv[2])
median = {r["command"]: statistics.median(r["times"]) for r in results}
peer = median["numpy peer, one process"]
for name, seconds in median.items():
    print(f"{name:34s} median {seconds:7.3f} s  {runs / seconds:8.1f} runs/s  {peer / seconds:6.2f}x the peer")
all_cores = median["tirvanox, --jobs all cores"]
print(f"all cores against --jobs 1: {median['tirvanox, --jobs 1'] / all_cores:.2f}x; "
      f"against --jobs 1 --threads 1: {median['tirvanox, --jobs 1 --threads 1'] / all_cores:.2f}x")
PY
