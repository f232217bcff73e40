"""What a notebook relies on: Ctrl+C stops a long computation within moments
and raises KeyboardInterrupt with nothing left computing, and the GIL is free
while the model computes."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tirvanox

# A grid heavy enough to take far longer than the test waits (about 400 times
# the default run's cells per distance).
HEAVY = "radial_divisions=400, vertical_divisions=30, threads=2"

SCRIPT = textwrap.dedent("""
    import sys, time, tirvanox
    print("computing", flush=True)
    try:
        CALL
    except KeyboardInterrupt:
        stopped = time.monotonic()
        cpu = time.process_time()
        time.sleep(0.5)
        # The CPU time of the whole process: what its threads did meanwhile.
        print("interrupted", repr(stopped), repr(time.process_time() - cpu), flush=True)
        sys.exit(0)
    print("finished", flush=True)
""")


@pytest.mark.parametrize("call", [f"tirvanox.run({HEAVY})",
                                  f"tirvanox.sweep(jobs=2, radial_divisions=[400, 401, 402], "
                                  f"vertical_divisions=30, threads=1)",
                                  "tirvanox.convergence(levels=5, cell_budget=1e15, threads=2)"],
                         ids=["run", "sweep", "convergence"])
def test_ctrl_c_stops_the_computation_and_raises_keyboard_interrupt(call):
    child = subprocess.Popen([sys.executable, "-c", SCRIPT.replace("CALL", call)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "computing\n"
        time.sleep(0.5)  # well into the integration
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode == 0, err
    word, stopped, cpu_after = out.split()
    assert word == "interrupted"
    assert float(stopped) - sent < 0.5, "the computation went on after Ctrl+C"
    assert float(cpu_after) < 0.05, "threads kept computing after KeyboardInterrupt"


def test_the_gil_is_free_while_the_model_computes():
    done = threading.Event()
    worker = threading.Thread(target=lambda: (tirvanox.run(radial_divisions=60, threads=1), done.set()))
    gaps, last = [], time.monotonic()
    start = last
    worker.start()
    while not done.is_set():
        time.sleep(0.005)
        now = time.monotonic()
        gaps.append(now - last)
        last = now
    worker.join()
    took = time.monotonic() - start
    assert len(gaps) > 10, "the run was too short to tell"
    # A run that kept the GIL would stall this loop for about the whole run; a
    # loaded machine stalls it too, but for a small share of the run, which
    # slows down with it.
    limit = max(0.1, took / 4)
    assert max(gaps) < limit, f"the main thread waited {max(gaps):.3f} s for the GIL in a {took:.3f} s run"
