#!/usr/bin/env bash
# The speed figures of the integration against the numpy peer, measured one
# after the other in one run so that they share the machine's state:
#   - the whole headless default cycle as a process (start-up, displays 1-3
#     with snapshots into a fresh folder, the menu, -1), in rounds that take
#     turns with the peer's default computation alone (both: median and best);
#   - the peer's fine-grid computation alone (its best of 3);
#   - the fine-grid and default display-1 computation on 1, 2, 4, 8 and all
#     cores (bench/integration_bench);
#   - the fine grid as a whole process, one thread and all cores in turn;
#   - the fine grid on one thread, on all cores and in the peer, in turn.
# Run from the checkout after a build: bash bench/peer/side_by_side.sh [build]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$here/build}"
program="$build/src/tirvanox"
bench="$build/bench/integration_bench"
python=/usr/bin/python3
for tool in "$program" "$bench" "$python"; do
  [[ -x "$tool" ]] || { echo "missing: $tool" >&2; exit 2; }
done
command -v hyperfine >/dev/null || { echo "missing: hyperfine (apt-get install hyperfine)" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The machine's speed drifts within minutes: the cycle and the peer's default
# computation take turns, five rounds of each, and each round is reported.
echo "== whole default cycle as a process (fresh snapshot folder each run) against the peer's default computation"
for round in 1 2 3 4 5; do
  hyperfine -N --warmup 3 --runs 20 --export-json "$work/cycle.json" \
    --prepare "bash -c 'rm -rf $work/snapshots && mkdir $work/snapshots'" \
    "$program --headless --keys $here/examples/default_cycle.keys --snapshots $work/snapshots" >/dev/null
  cycle="$("$python" - "$work/cycle.json" <<'EOF'
import json, statistics, sys
times = json.load(open(sys.argv[1]))["results"][0]["times"]
print(f"median {statistics.median(times) * 1000:.1f} ms, best {min(times) * 1000:.1f} ms (of {len(times)})")
EOF
)"
  peer="$("$python" "$here/bench/peer/numpy_peer.py" --repeat 20 | head -1)"
  echo "round $round: cycle $cycle | peer $peer"
done

echo "== numpy peer, fine grid"
"$python" "$here/bench/peer/numpy_peer.py" 30 10 3 --repeat 3 | head -1

# The fine grid as a user runs it: a new process each time (start-up, the
# cell cache built, a first pass with nothing known, displays 1-3 without
# snapshots), one thread and all cores taking turns.
echo "== fine grid as a process: one thread against all cores, in turn"
printf '1\n30\n2\n10\n3\n3\n\n\n\n\n\n-1\n' >"$work/fine.keys"
"$python" - "$program" "$work/fine.keys" <<'EOF'
import statistics, subprocess, sys, time
program, keys = sys.argv[1:3]
times = {"one": [], "all": []}
for i in range(10):
    for label in ("one", "all") if i % 2 == 0 else ("all", "one"):
        extra = ["--threads", "1"] if label == "one" else []
        start = time.perf_counter()
        subprocess.run([program, "--headless", "--keys", keys, *extra], check=True)
        times[label].append((time.perf_counter() - start) * 1000)
one, all_ = statistics.median(times["one"]), statistics.median(times["all"])
print(f"1 thread {one:.0f} ms, all cores {all_:.1f} ms (medians of 10): {one / all_:.1f}x")
EOF

echo "== integration (display 1 computation)"
"$bench" --benchmark_filter='BM_(DefaultRun|FineRun)/' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep median

# The fine grid's two ratios from runs taken close together: one thread, all
# cores and the peer in turn, three rounds.
echo "== fine grid: one thread, all cores and the peer in turn"
for round in 1 2 3; do
  one="$("$bench" --benchmark_filter='BM_FineRun/1/' --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true 2>/dev/null | awk '/median/ {print $2}')"
  all="$("$bench" --benchmark_filter='BM_FineRun/15/' --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true 2>/dev/null | awk '/median/ {print $2}')"
  peer="$("$python" "$here/bench/peer/numpy_peer.py" 30 10 3 --repeat 2 | head -1 | sed 's/.*: \([0-9.]*\) ms.*/\1/')"
  "$python" -c "import sys; one, all_, peer = map(float, sys.argv[1:]); \
print(f'round $round: 1 thread {one:.0f} ms, 15 threads {all_:.1f} ms ({one / all_:.1f}x), peer {peer:.0f} ms ({peer / all_:.1f}x)')" \
    "$one" "$all" "$peer"
done
