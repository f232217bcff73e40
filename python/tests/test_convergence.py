"""convergence() against `tirvanox run --convergence`: the same file but for
the times taken, its columns' doubles bit for bit; the chosen grid is run()'s
run; the refinement keeps to its budget; the report survives pickling."""
import csv
import io
import pickle
import re
import subprocess

import numpy as np
import pytest

import tirvanox


@pytest.fixture(scope="module")
def report():
    return tirvanox.convergence(levels=3, radial_divisions=3)


def test_level_zero_is_the_run_itself_and_later_levels_refine_it(report):
    run = tirvanox.run(radial_divisions=3)
    assert report.model_levels_kms.shape == (3, 70)
    assert report.model_levels_kms[0].tobytes() == run.model_speed_kms.tobytes()
    # The report forms the components' speeds from the pull at the distance,
    # the export at the star's orbit radius (a part in 1e6 closer in).
    for name in ("bulge", "disk"):
        assert np.allclose(getattr(report, f"{name}_levels_kms")[0], getattr(run, f"{name}_speed_kms"), rtol=2e-6)
    assert report.distance_ly.tolist() == run.distance_ly.tolist()
    grids = [level["grid"] for level in report.levels]
    assert grids == [{"radial_divisions": 3 * 2 ** k, "vertical_divisions": 3 * 2 ** k, "angle_step_deg": 10 / 2 ** k}
                     for k in range(3)]
    assert report.levels[0]["cells"] == run.grid["cells_integrated"]
    assert report.cells == pytest.approx(sum(l["cells"] for l in report.levels) +
                                         sum(d["cells"] for d in report.directions) +
                                         sum(a["cells"] for a in report.angle_levels))
    # The angle step alone halved 2 to 4 times (once among the directions).
    assert [a["grid"]["angle_step_deg"] for a in report.angle_levels] == [10 / 2 ** k for k in range(2, 5)]
    assert {d["direction"] for d in report.directions} == {"radial", "vertical", "angle"}
    # The bars are finite and bound the chosen grid's distance from the extrapolation.
    assert np.all(np.isfinite(report.model_chosen_error_kms))
    assert np.all(np.abs(report.model_levels_kms[0] - report.model_extrapolated_kms)
                  <= report.model_chosen_error_kms * (1 + 1e-12))
    # The summary quotes the report's own bar on the chosen grid, and says so.
    assert report.summary.startswith("grid error at most ")
    assert report.summary.endswith("; bar: model_error_chosen_kms")
    assert report.worst_error["kms"] == np.max(report.model_chosen_error_kms)
    assert report.stopped == ""
    assert report.run.to_csv() == run.to_csv()


def without_times(text):
    return re.sub(r"\b\d+\.\d+ s\b", "T s", text)


@pytest.mark.parametrize("fmt", ["csv", "json"])
def test_the_files_are_the_commands_but_for_the_times_taken(program, report, fmt):
    done = subprocess.run([str(program), "run", "--quiet", "--convergence", "3", "--set", "radial_divisions=3",
                           "--format", fmt, "--output", "-"], check=True, capture_output=True, text=True)
    ours = report.to_csv() if fmt == "csv" else report.to_json()
    if fmt == "json":
        ours = re.sub(r'"seconds": [0-9.e-]+', '"seconds": T', ours)
        theirs = re.sub(r'"seconds": [0-9.e-]+', '"seconds": T', done.stdout)
        assert without_times(ours) == without_times(theirs)
        return
    assert without_times(ours) == without_times(done.stdout)
    rows = list(csv.DictReader(io.StringIO("".join(l for l in done.stdout.splitlines(True)
                                                   if not l.startswith("#")))))
    for name in ("model", "bulge", "disk"):
        for level in range(3):
            exported = np.array([float(r[f"{name}_kms_level{level}"]) for r in rows])
            assert getattr(report, f"{name}_levels_kms")[level].tobytes() == exported.tobytes()
        assert getattr(report, f"{name}_error_basis") == tuple(r[f"{name}_error_extrapolated_basis"] for r in rows)
    for name in ("bulge_rounding_share", "bulge_rounding_kms", "model_rounding_kms"):
        for level in range(3):
            exported = np.array([float(r[f"{name}_level{level}"]) for r in rows])
            assert getattr(report, name)[level].tobytes() == exported.tobytes()
    for name in ("model", "bulge"):
        assert getattr(report, f"{name}_levels_used") == tuple(int(r[f"{name}_levels_used"]) for r in rows)


def test_the_cell_budget_stops_the_refinement_before_it_is_passed():
    small = tirvanox.convergence(levels=4, cell_budget=2e6, one_at_a_time=False)
    assert len(small.levels) == 1 and small.directions == ()
    assert "over the budget" in small.stopped
    assert np.all(np.isnan(small.model_chosen_error_kms))


def test_pickled_report_is_the_same_report(report):
    restored = pickle.loads(pickle.dumps(report))
    assert restored.to_csv() == report.to_csv()
    assert restored.to_json() == report.to_json()
    assert restored.model_kind == report.model_kind
    assert restored.disk_error_basis == report.disk_error_basis
    assert restored.levels == report.levels and restored.directions == report.directions
    with pytest.raises(ValueError):
        report.model_extrapolated_kms[0] = 0


@pytest.mark.parametrize("arguments, error", [
    ({"levels": 0}, ValueError), ({"levels": 9}, ValueError), ({"cell_budget": 0}, ValueError),
    ({"radial_divisions": 1}, ValueError), ({"radius": 3}, TypeError),
])
def test_refused_arguments(arguments, error):
    with pytest.raises(error):
        tirvanox.convergence(**arguments)


def test_a_failing_chosen_grid_raises_run_error():
    with pytest.raises(tirvanox.RunError, match="chosen grid"):
        tirvanox.convergence(disk_type=5)
