#!/usr/bin/python3
"""The Python module's speed figures, measured side by side in one run so that
they share the machine's state:

  1. run() for the default grid against the same run inside the batch command
     (bench/model_run_bench: run_model with an engine of its own, as
     `tirvanox run` makes it), all cores and one thread, in rounds that take
     turns; the ratio of the medians per round (target: at most 1.10);
  2. a sweep of 1000 default runs from Python (sweep() on all cores) against
     the float64 numpy peer computing default runs one after the other in one
     process, and the batch command's own sweep of the same 1000 runs into a
     scratch folder (target: Python at least 20 times the peer's rate).

Run after a build, from the checkout:
    /usr/bin/python3 bench/python_side_by_side.py [--build build] [--peer PATH] [--peer-runs N] [--rounds N]
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
import importlib.util

here = pathlib.Path(__file__).resolve().parent.parent


def cpp_run_ms(bench, threads, runs):
    """Median wall time of one run_model in the C++ benchmark, in ms."""
    out = subprocess.run([str(bench), f"--benchmark_filter=BM_DefaultRun/{threads}/",
                          f"--benchmark_repetitions={runs}", "--benchmark_min_time=0.2",
                          "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            return b["real_time"]
    raise RuntimeError("no median in the benchmark's output")


def python_run_ms(tirvanox, threads, seconds=1.0):
    times = []
    threads_arg = None if threads == 0 else threads
    began = time.perf_counter()
    while time.perf_counter() - began < seconds or len(times) < 10:
        t = time.perf_counter()
        tirvanox.run(threads=threads_arg)
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1000, len(times)


def load_peer(path):
    found = importlib.util.spec_from_file_location("numpy_peer", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(here / "build"))
    parser.add_argument("--peer", default=str(here.parent / "shared" / "peer" / "numpy_peer.py"),
                        help="the numpy peer (default: ../shared/peer/numpy_peer.py beside the checkout)")
    parser.add_argument("--peer-runs", type=int, default=100, help="default runs the peer computes (rate from them)")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    build = pathlib.Path(args.build)
    sys.path.insert(0, str(build / "python"))
    import tirvanox

    bench = build / "bench" / "model_run_bench"
    program = build / "src" / "tirvanox"
    print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at the start")

    print("== run() for the default grid against run_model inside the batch command (median ms per run)")
    tirvanox.run()
    for threads in (0, 1):
        label = "all cores" if threads == 0 else "one thread"
        ratios = []
        for round_number in range(1, args.rounds + 1):
            cpp = cpp_run_ms(bench, threads, 5)
            py, count = python_run_ms(tirvanox, threads)
            ratios.append(py / cpp)
            print(f"{label}, round {round_number}: batch run_model {cpp:.2f} ms | Python run() {py:.2f} ms "
                  f"(of {count}) | ratio {py / cpp:.3f}")
        print(f"{label}: median ratio {statistics.median(ratios):.3f} (target at most 1.10)")

    print("== 1000 default runs: Python sweep() on all cores, the batch command's sweep, the numpy peer")
    began = time.perf_counter()
    results = tirvanox.sweep(radial_divisions=[5] * 1000)
    sweep_s = time.perf_counter() - began
    assert len(results) == 1000 and all(r.error is None for r in results)
    with tempfile.TemporaryDirectory() as folder:
        began = time.perf_counter()
        subprocess.run([str(program), "run", "--quiet", "--sweep", "radial_divisions=5:5:1000",
                        "--output-dir", folder], check=True)
        command_s = time.perf_counter() - began
    peer = load_peer(args.peer)
    peer.full_run()
    began = time.perf_counter()
    for _ in range(args.peer_runs):
        peer.full_run()
    peer_s = time.perf_counter() - began
    peer_rate = args.peer_runs / peer_s
    sweep_rate = 1000 / sweep_s
    print(f"Python sweep(): {sweep_s:.2f} s, {sweep_rate:.0f} runs/s")
    print(f"batch command sweep (files written): {command_s:.2f} s, {1000 / command_s:.0f} runs/s")
    print(f"numpy peer: {args.peer_runs} runs in {peer_s:.2f} s, {peer_rate:.1f} runs/s")
    print(f"Python sweep against the peer: {sweep_rate / peer_rate:.1f} x (target at least 20 x)")
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
