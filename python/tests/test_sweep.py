"""sweep() against the batch command's sweep: the same runs in the same
order, the same shards, byte-identical exports."""
import csv
import subprocess

import pytest

import tirvanox


def batch_sweep(program, folder, *args):
    subprocess.run([str(program), "run", "--quiet", "--output-dir", str(folder), *args],
                   capture_output=True)  # a run-time error in one run gives status 1
    with open(folder / "runs.csv", newline="") as index:
        return list(csv.DictReader(index))


@pytest.mark.parametrize("shard", [None, "1/4", (3, 4)])
def test_sweep_takes_the_command_lines_runs_and_writes_its_bytes(program, tmp_path, shard):
    shard_args = [] if shard is None else ["--shard", shard if isinstance(shard, str) else f"{shard[0]}/{shard[1]}"]
    index = batch_sweep(program, tmp_path, "--sweep", "radial_divisions=3:5:3", "--sweep", "disk_type=4:5:2",
                        "--sweep", "sun_speed_kms=200:260:2", *shard_args)
    results = tirvanox.sweep(radial_divisions="3:5:3", disk_type=[4, 5], sun_speed_kms=(200, 260), shard=shard)
    taken = [row for row in index if row["status"] != "pending"]
    assert [r.run_number for r in results] == [int(row["run"]) for row in taken]
    assert len(results) == (12 if shard is None else 3)
    for result, row in zip(results, taken):
        assert result.parameters["radial_divisions"] == float(row["radial_divisions"])
        assert result.parameters["disk_type"] == float(row["disk_type"])
        if row["status"] == "ok":
            assert result.error is None
            assert result.to_csv() == (tmp_path / row["file"]).read_text()
        else:
            assert result.error == row["message"]


def test_jobs_and_threads_change_nothing():
    one = tirvanox.sweep(jobs=1, threads=1, radial_divisions=[2, 6], vertical_divisions=[1, 2])
    many = tirvanox.sweep(jobs=3, radial_divisions=[2, 6], vertical_divisions=[1, 2])
    assert [r.to_csv() for r in one] == [r.to_csv() for r in many]
    assert [(r.parameters["radial_divisions"], r.parameters["vertical_divisions"]) for r in one] == \
        [(2, 1), (2, 2), (6, 1), (6, 2)]
    assert tirvanox.sweep(radial_divisions=4)[0].to_csv() == tirvanox.run(radial_divisions=4).to_csv()


@pytest.mark.parametrize("call, error, message", [
    (lambda: tirvanox.sweep(radial_divisions=[3, 1]), ValueError, "radial_divisions=1: must be at least 2"),
    (lambda: tirvanox.sweep(disk_type="1:5:0"), ValueError, "COUNT"),
    (lambda: tirvanox.sweep(disk_type="1:5"), ValueError, "^disk_type='1:5': a text of values needs FROM:TO:COUNT$"),
    (lambda: tirvanox.sweep(disk_type=[]), ValueError, "empty"),
    (lambda: tirvanox.sweep(disk_type=[1, "2"]), TypeError, "needs a number"),
    (lambda: tirvanox.sweep(radius=[1]), TypeError, "unexpected keyword argument 'radius'"),
    (lambda: tirvanox.sweep(disk_type=[1, 2], shard="2/2"), ValueError, "^shard '2/2': shard 2 is outside 0 to 1"),
    (lambda: tirvanox.sweep(disk_type=[1, 2], shard=(0, 0)), ValueError, "I/N"),
    (lambda: tirvanox.sweep(disk_type=[1, 2], jobs=0), ValueError, "jobs"),
])
def test_refused_sweeps(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_job_array_shard_from_the_environment(monkeypatch):
    for name in ("SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_COUNT", "SLURM_ARRAY_TASK_MIN",
                 "SLURM_ARRAY_TASK_MAX", "SLURM_ARRAY_TASK_STEP"):
        monkeypatch.delenv(name, raising=False)
    assert tirvanox.slurm_shard() is None
    monkeypatch.setenv("SLURM_ARRAY_TASK_ID", "2")
    monkeypatch.setenv("SLURM_ARRAY_TASK_COUNT", "3")
    assert tirvanox.slurm_shard() == (2, 3)
    monkeypatch.setenv("SLURM_ARRAY_TASK_COUNT", "three")
    with pytest.raises(ValueError):
        tirvanox.slurm_shard()
