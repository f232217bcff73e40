"""The module against the real program: run() gives the batch command's
doubles bit for bit and its export byte for byte, and graph_png() gives the
headless snapshot of the rotation graph."""
import csv
import io
import json
import math
import subprocess

import numpy as np
import pytest

import tirvanox

CASES = {
    "defaults": {},
    "coarse grid, profile 4, thick disk": {"radial_divisions": 3, "disk_type": 4, "disk_thickness_ly": 3000},
    "profile 3, galaxy to 70000 ly, slower sun": {"disk_type": 3, "galaxy_radius_ly": 70000, "sun_speed_kms": 220},
    "no calibration": {"calibration_mode": 0},
    "fine angles, small bulge, flat shape": {"vertical_divisions": 2, "angle_step_deg": 15, "bulge_radius_ly": 5000,
                                             "disk_shape": 0.5, "disk_density_correction": 1.25},
}


def batch_export(program, parameters, fmt, *extra):
    sets = [arg for name, value in parameters.items() for arg in ("--set", f"{name}={value!r}")]
    done = subprocess.run([str(program), "run", "--quiet", *sets, "--format", fmt, "--output", "-", *extra],
                          check=True, capture_output=True)
    return done.stdout.decode()


@pytest.mark.parametrize("parameters", CASES.values(), ids=CASES.keys())
def test_run_gives_the_batch_commands_doubles_and_bytes(program, parameters):
    result = tirvanox.run(**parameters)
    exported = batch_export(program, parameters, "csv")
    assert result.to_csv() == exported
    assert result.to_json() == batch_export(program, parameters, "json")

    rows = list(csv.reader(io.StringIO("".join(l for l in exported.splitlines(True) if not l.startswith("#")))))
    names, values = rows[0], np.array([[float(v) for v in row] for row in rows[1:]])
    assert tuple(names) == result.columns
    assert values.shape == (70, len(names))
    for i, name in enumerate(names):
        column = getattr(result, name)
        assert column.dtype == np.float64
        # Bit for bit: the same 64-bit patterns, not merely close values.
        assert column.view(np.uint64).tolist() == values[:, i].view(np.uint64).tolist(), name

    head = json.loads(exported and batch_export(program, parameters, "json"))
    assert result.summary == head["summary"]
    assert result.grid == head["grid"]
    assert result.manifest["parameters"] == head["parameters"] == result.parameters
    passes = head["calibration"]["passes"]
    assert len(result.calibration) == passes
    for p in result.calibration:
        assert p["model_mass_kg"] == head["calibration"][f"pass_{p['pass']}_model_mass_kg"]
        assert p["sun_speed_kms"] == head["calibration"][f"pass_{p['pass']}_sun_speed_kms"]
    assert result.to_dict() == head


def test_any_number_of_threads_gives_the_same_doubles():
    one = tirvanox.run(threads=1, radial_divisions=7)
    for threads in (3, None):
        assert tirvanox.run(threads=threads, radial_divisions=7).to_csv() == one.to_csv()


def menu_keys(parameters):
    """The keys that set the parameters at the menu, start the run, answer the
    calibration prompt and page through the displays to the end."""
    keys = "".join(f"{tirvanox.parameter(name).number}\n{value!r}\n" for name, value in parameters.items())
    calibrates = parameters.get("calibration_mode", 1) != 0
    return keys + "\n" + ("\n" if calibrates else "") + "\n\n\n-1\n"


def headless_graph(program, parameters, folder):
    keys = folder / "cycle.keys"
    keys.write_text(menu_keys(parameters))
    shots = folder / "shots"
    shots.mkdir()
    subprocess.run([str(program), "--headless", "--keys", str(keys), "--snapshots", str(shots)],
                   check=True, capture_output=True, cwd=folder)
    graphs = [t for t in sorted(shots.glob("*.txt")) if "GALAXY ROTATION CURVE" in t.read_text()]
    assert len(graphs) == 1
    return graphs[0].with_suffix(".png").read_bytes()


@pytest.mark.parametrize("parameters", [CASES["defaults"], CASES["profile 3, galaxy to 70000 ly, slower sun"],
                                        CASES["no calibration"]], ids=["defaults", "profile 3", "no calibration"])
def test_graph_png_is_the_headless_snapshot_and_the_batch_png(program, parameters, tmp_path):
    result = tirvanox.run(**parameters)
    written = tmp_path / "graph.png"
    png = tirvanox.graph_png(result, written)
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    assert written.read_bytes() == png
    assert png == headless_graph(program, parameters, tmp_path)
    batch_export(program, parameters, "csv", "--png", str(tmp_path / "batch.png"))
    assert (tmp_path / "batch.png").read_bytes() == png


def test_refused_values_leave_nothing_computed_and_name_the_rule():
    with pytest.raises(ValueError, match=r"^radial_divisions=1: must be at least 2$"):
        tirvanox.run(radial_divisions=1)
    with pytest.raises(ValueError, match="not a finite number"):
        tirvanox.run(sun_speed_kms=math.inf)
    with pytest.raises(TypeError, match="unexpected keyword argument 'radius'"):
        tirvanox.run(radius=5)
    with pytest.raises(TypeError, match="disk_type needs a number, not str"):
        tirvanox.run(disk_type="2")
    with pytest.raises(TypeError, match="needs a number, not bool"):
        tirvanox.run(calibration_mode=True)
    # numpy's scalars are numbers.
    assert tirvanox.run(radial_divisions=np.float64(3)).to_csv() == tirvanox.run(radial_divisions=3).to_csv()


def test_a_run_time_error_raises_run_error_with_the_programs_report(program):
    # Profile 5 with the default grid meets a ring without thickness.
    with pytest.raises(tirvanox.RunError, match="END dzdiskcor") as raised:
        tirvanox.run(disk_type=5)
    done = subprocess.run([str(program), "run", "--quiet", "--set", "disk_type=5", "--output", "-"],
                          capture_output=True, text=True)
    assert done.returncode != 0 and str(raised.value) in done.stderr
