#!/usr/bin/env bash
# Where a sweep's parallel runs lose per run: the CPU time of one default-grid
# run (user + system, from each child's own rusage) measured
#   - alone: one process, --jobs 1 --threads 1;
#   - as P processes at once, each --jobs 1 --threads 1 (P = the usable cores);
#   - as one process of --jobs P (one thread per run), and its wall time times
#     P per run, what the sweep's throughput sees;
# beside a compute-only control, the bare exact cell arithmetic of
# bench/cell_bench (no memory to speak of), alone and P copies at once.
# Equal losses for P processes and P jobs put the loss outside the process
# (the cores' clock under load, shared caches and memory); a loss of the
# control too puts it in the cores themselves. Rounds in turn; medians.
# Run from the checkout after a full build (benchmarks included):
#   bash bench/peer/sweep_parallel_loss.sh [build] [runs per job] [rounds]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$here/build}"
runs="${2:-40}"
rounds="${3:-3}"
program="$build/src/tirvanox"
bench="$build/bench/cell_bench"
for tool in "$program" "$bench" /usr/bin/python3; do
  [[ -x "$tool" ]] || { echo "missing: $tool" >&2; exit 2; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$program" "$bench" "$runs" "$rounds" "$work" <<'PY'
import json, os, statistics, subprocess, sys, time

program, bench, runs, rounds, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
cores = len(os.sched_getaffinity(0))


def start(args):
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def finish(child):
    """Waits for the child: its CPU seconds and its standard output."""
    out = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise RuntimeError(f"{child.args[0]} ended with status {child.returncode}")
    return usage.ru_utime + usage.ru_stime, out


def sweep(folder, count, jobs):
    return [program, "run", "--sweep", f"sun_speed_kms=200:300:{count}", "--quiet", "--output-dir",
            os.path.join(work, folder), "--jobs", str(jobs), "--threads", "1"]


control = [bench, "--benchmark_filter=BM_BareExactVectorCell", "--benchmark_min_time=1",
           "--benchmark_format=json"]


def control_cpu(out):
    return json.loads(out)["benchmarks"][0]["cpu_time"]


figures = {name: [] for name in ("alone", "processes", "jobs", "jobs_wall", "control_alone", "control_many")}
for r in range(rounds):
    cpu, _ = finish(start(sweep(f"alone{r}", runs, 1)))
    figures["alone"].append(cpu / runs)

    children = [start(sweep(f"p{r}-{i}", runs, 1)) for i in range(cores)]
    figures["processes"].append(sum(finish(c)[0] for c in children) / (cores * runs))

    began = time.perf_counter()
    cpu, _ = finish(start(sweep(f"jobs{r}", runs * cores, cores)))
    wall = time.perf_counter() - began
    figures["jobs"].append(cpu / (runs * cores))
    figures["jobs_wall"].append(wall / runs)

    figures["control_alone"].append(control_cpu(finish(start(control))[1]))
    children = [start(control) for _ in range(cores)]
    figures["control_many"].append(statistics.mean(control_cpu(finish(c)[1]) for c in children))
    print(f"round {r + 1} of {rounds} done, load average {' '.join(open('/proc/loadavg').read().split()[:3])}")

m = {k: statistics.median(v) for k, v in figures.items()}
print(f"{cores} cores, {runs} default-grid runs per job")
print(f"one run alone:                 {1000 * m['alone']:7.2f} ms of CPU")
print(f"{cores:2d} processes at once:         {1000 * m['processes']:7.2f} ms of CPU a run  "
      f"({m['processes'] / m['alone']:.2f}x alone)")
print(f"one process of --jobs {cores:2d}:      {1000 * m['jobs']:7.2f} ms of CPU a run  "
      f"({m['jobs'] / m['alone']:.2f}x alone); wall x {cores} a run {1000 * m['jobs_wall']:.2f} ms "
      f"({m['jobs_wall'] / m['alone']:.2f}x alone)")
print(f"bare cell arithmetic control:  {cores} at once {m['control_many'] / m['control_alone']:.2f}x alone")
PY
