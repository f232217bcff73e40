"""fit() against `tirvanox run --data FILE --fit [--halo KIND]`: the same file
byte for byte, the same graph; arrays read as a file is read; the scale
factors of a curve made from known ones recovered."""
import pickle
import subprocess

import numpy as np
import pytest

import tirvanox

BULGE_SCALE, DISK_SCALE = 1.3, 0.8


def synthetic_curve(folder, error_kms):
    """A measured curve drawn from the model's own components with known
    scale factors, at the model's distances from 2 to 20 kpc."""
    run = tirvanox.run()
    rows = slice(6, 66, 3)
    radius = run.distance_kpc[rows]
    speed = np.sqrt(BULGE_SCALE * run.bulge_speed_kms[rows] ** 2 + DISK_SCALE * run.disk_speed_kms[rows] ** 2)
    error = np.full(radius.shape, error_kms)
    path = folder / "synthetic.txt"
    path.write_text("# name: synthetic\n# units: kpc km/s\n" +
                    "".join(f"{r!r} {v!r} {e!r}\n" for r, v, e in zip(radius, speed, error)))
    return {"path": path, "radius_kpc": radius, "speed_kms": speed, "error_kms": error}


@pytest.fixture(scope="module")
def curve(tmp_path_factory):
    return synthetic_curve(tmp_path_factory.mktemp("curve"), 5.0)


def command(program, *args):
    return subprocess.run([str(program), "run", "--quiet", *args], check=True, capture_output=True).stdout


@pytest.mark.parametrize("halo", [None, "nfw", "burkert"])
def test_fit_gives_the_commands_file(program, curve, halo):
    result = tirvanox.fit(str(curve["path"]), halo=halo)
    halo_args = [] if halo is None else ["--halo", halo]
    base = ["--data", str(curve["path"]), "--fit", *halo_args, "--output", "-"]
    assert result.to_csv().encode() == command(program, *base, "--format", "csv")
    assert result.to_json().encode() == command(program, *base, "--format", "json")
    assert result.halo == halo
    assert result.run.to_csv() == tirvanox.run().to_csv()
    assert set(result.points) >= {"radius_kpc", "speed_kms", "error_kms", "fit_speed_kms", "fit_residual_kms"}
    assert result.curves["fit_total_speed_kms"].shape == (70,)


def test_known_scale_factors_are_recovered_from_a_file_and_from_arrays(tmp_path):
    # Small errors: the fit takes errV^2 off each Vobs^2 (the bias of a noisy
    # square), which a noiseless curve does not have.
    curve = synthetic_curve(tmp_path, 0.01)
    from_file = tirvanox.fit(curve["path"])
    from_arrays = tirvanox.fit({k: curve[k] for k in ("radius_kpc", "speed_kms", "error_kms")}, name="synthetic")
    for result in (from_file, from_arrays):
        assert result.parameters["bulge_scale"]["value"] == pytest.approx(BULGE_SCALE, rel=1e-6)
        assert result.parameters["disk_scale"]["value"] == pytest.approx(DISK_SCALE, rel=1e-6)
        assert result.statistics["chi2"] < 1e-3
        assert result.model_statistics["chi2"] > 1
    # repr: the same figures, NaN errors included (a noiseless fit's scatter can round below 0).
    assert repr(from_arrays.parameters) == repr(from_file.parameters)
    assert repr(from_arrays.statistics) == repr(from_file.statistics)
    assert from_arrays.points["fit_speed_kms"].tobytes() == from_file.points["fit_speed_kms"].tobytes()
    assert from_arrays.head["measured"]["file"] == "(arrays)"
    assert from_file.curve_name == from_arrays.curve_name == "synthetic"


def test_pickled_fit_is_the_same_fit(curve):
    result = tirvanox.fit(curve["path"], halo="isothermal")
    restored = pickle.loads(pickle.dumps(result))
    assert restored.to_csv() == result.to_csv()
    assert repr(restored.parameters) == repr(result.parameters)
    with pytest.raises(ValueError):
        result.points["speed_kms"][0] = 0


def test_graph_png_of_a_fit_is_the_commands_png(program, curve, tmp_path):
    result = tirvanox.fit(curve["path"])
    png = tirvanox.graph_png(result)
    command(program, "--data", str(curve["path"]), "--fit", "--png", str(tmp_path / "fit.png"),
            "--output", str(tmp_path / "fit.csv"))
    assert png == (tmp_path / "fit.png").read_bytes()
    assert png != tirvanox.graph_png(result.run)


def test_refused_data(curve, tmp_path):
    bad = tmp_path / "bad.txt"
    bad.write_text("# units: kpc km/s\n1 200 5\n2 two 5\n")
    with pytest.raises(ValueError, match=r"bad.txt:3"):
        tirvanox.fit(bad)
    with pytest.raises(ValueError, match="halo takes"):
        tirvanox.fit(curve["path"], halo="cored")
    with pytest.raises(ValueError):
        tirvanox.fit({"radius_kpc": [1, 2, 3], "speed_kms": [100, 150, 170], "error_kms": [5, -5, 5]})
    with pytest.raises(ValueError, match="differ in length"):
        tirvanox.fit({"radius_kpc": [1, 2], "speed_kms": [100], "error_kms": [5, 5]})
    with pytest.raises(TypeError, match="unknown column"):
        tirvanox.fit({"radius_kpc": [1], "speed_kms": [1], "error_kms": [1], "vobs": [1]})
    with pytest.raises(TypeError):
        tirvanox.fit(42)
    with pytest.raises(ValueError, match="must be at least 2"):
        tirvanox.fit(curve["path"], radial_divisions=1)


def test_a_file_that_cannot_be_read_is_an_oserror(tmp_path):
    with pytest.raises(FileNotFoundError) as missing:
        tirvanox.fit(tmp_path / "none.csv")
    assert missing.value.filename == str(tmp_path / "none.csv")
    with pytest.raises(IsADirectoryError):
        tirvanox.fit(tmp_path)


def test_arrays_refused_by_the_index_of_their_point():
    arrays = {"radius_kpc": [1, 2, 3], "speed_kms": [100, 150, 170], "error_kms": [5, 0, 5]}
    with pytest.raises(ValueError, match=r"^data: the point at index 1: zero error"):
        tirvanox.fit(arrays)
    with pytest.raises(ValueError, match=r"^data: the point at index 2: negative radius"):
        tirvanox.fit(dict(arrays, radius_kpc=[1, 2, -3], error_kms=[5, 5, 5]))
    # With gas the arrays are read in the database layout, which has no head.
    with pytest.raises(ValueError, match=r"^data: the point at index 0: negative error"):
        tirvanox.fit(dict(arrays, error_kms=[-5, 5, 5], gas_kms=[1, 2, 3]))


def test_a_name_cannot_add_lines_to_the_curve():
    # A line break in the name would be read as head lines of its own: here
    # a units line making the radii light years.
    arrays = {"radius_kpc": [2, 4, 6], "speed_kms": [100, 150, 170], "error_kms": [5, 5, 5]}
    with pytest.raises(ValueError, match="line breaks"):
        tirvanox.fit(arrays, name="mine\n# units: ly km/s")
    assert tirvanox.fit(arrays, name="mine").curve_name == "mine"


@pytest.mark.parametrize("threads", [0, -1, 257])
def test_threads_outside_the_command_lines_bounds_are_refused(curve, threads):
    fit = tirvanox.fit(curve["path"])
    for call in (lambda: tirvanox.run(threads=threads), lambda: tirvanox.fit(curve["path"], threads=threads),
                 lambda: tirvanox.graph_png(fit, threads=threads), lambda: tirvanox.graph_png(fit.run, threads=threads),
                 lambda: tirvanox.convergence(levels=1, threads=threads)):
        with pytest.raises(ValueError, match="threads must be a whole number from 1 to 256"):
            call()
