#!/usr/bin/env bash
# What a new process spends outside its computation, measured side by side in
# one run (this machine's speed drifts within minutes, so every figure is a
# ratio of runs taken in turn, with the load average beside it):
#   - start-up and exit alone: `tirvanox --version` against /bin/true;
#   - the default cycle (snapshots into a fresh folder each run) and the fine
#     grid (30/10/3), headless on all cores, as whole processes against the
#     same computation inside integration_bench (BM_DefaultRun/N and
#     BM_FineRun/N, N the cores: one engine, its grid built and its memory
#     in place);
#   - with a second program (BEFORE), the same processes of both programs in
#     turn, and their ratio.
# Run from the checkout after a build:
#   bash bench/process_overhead.sh [build] [rounds] [BEFORE]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
rounds="${2:-3}"
before="${3:-}"
program="$build/src/tirvanox"
bench="$build/bench/integration_bench"
python=/usr/bin/python3
for tool in "$program" "$bench" "$python" ${before:+"$before"}; do
  [[ -x "$tool" ]] || { echo "missing: $tool" >&2; exit 2; }
done
command -v hyperfine >/dev/null || { echo "missing: hyperfine (apt-get install hyperfine)" >&2; exit 2; }
cores="$(nproc)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf '1\n30\n2\n10\n3\n3\n\n\n\n\n\n-1\n' >"$work/fine.keys"
mkdir "$work/snapshots"

# The median of a hyperfine export, in milliseconds.
median_ms() {
  "$python" -c 'import json, statistics, sys
times = json.load(open(sys.argv[1]))["results"][0]["times"]
print(f"{statistics.median(times) * 1000:.2f}")' "$1"
}
# The median of one integration benchmark, in milliseconds.
bench_ms() {
  "$bench" --benchmark_filter="^$1/$cores/real_time\$" --benchmark_repetitions="$2" \
    --benchmark_report_aggregates_only=true --benchmark_time_unit=ms 2>/dev/null |
    awk '/_median/ {print $2}'
}
# A whole process: its median over `runs` runs.
process_ms() {
  local runs="$1"
  shift
  hyperfine -N --warmup 2 --runs "$runs" --export-json "$work/run.json" \
    --prepare "bash -c 'rm -rf $work/snapshots && mkdir $work/snapshots'" "$*" >/dev/null
  median_ms "$work/run.json"
}
ratio() { "$python" -c 'import sys; print(f"{float(sys.argv[1]) / float(sys.argv[2]):.2f}")' "$1" "$2"; }

cycle_args="--headless --keys $here/examples/default_cycle.keys --snapshots $work/snapshots"
fine_args="--headless --keys $work/fine.keys"

echo "== $cores cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
  floor="$(process_ms 30 /bin/true)"
  version="$(process_ms 30 "$program" --version)"
  cycle="$(process_ms 20 "$program" $cycle_args)"
  cycle_bench="$(bench_ms BM_DefaultRun 5)"
  fine="$(process_ms 10 "$program" $fine_args)"
  fine_bench="$(bench_ms BM_FineRun 3)"
  echo "round $round: start-up and exit $version ms (/bin/true $floor ms);" \
    "default cycle $cycle ms, its computation $cycle_bench ms ($(ratio "$cycle" "$cycle_bench")x);" \
    "fine grid $fine ms, its computation $fine_bench ms ($(ratio "$fine" "$fine_bench")x)"
  if [[ -n "$before" ]]; then
    old_version="$(process_ms 30 "$before" --version)"
    old_cycle="$(process_ms 20 "$before" $cycle_args)"
    old_fine="$(process_ms 10 "$before" $fine_args)"
    echo "round $round: before: start-up and exit $old_version ms ($(ratio "$old_version" "$version")x)," \
      "default cycle $old_cycle ms ($(ratio "$old_cycle" "$cycle")x), fine grid $old_fine ms ($(ratio "$old_fine" "$fine")x)"
  fi
  echo "   load average $(cut -d' ' -f1-3 /proc/loadavg)"
done
