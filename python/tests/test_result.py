"""The result object: immutable, picklable, its columns consistent."""
import copy
import pickle

import numpy as np
import pytest

import tirvanox


@pytest.fixture(scope="module")
def result():
    return tirvanox.run(radial_divisions=3)


def test_nothing_about_a_result_can_be_changed(result):
    before = result.to_json()
    with pytest.raises(AttributeError):
        result.model_speed_kms = np.zeros(70)
    with pytest.raises(AttributeError):
        result.extra = 1
    with pytest.raises(ValueError):
        result.model_speed_kms[0] = 0.0
    result.parameters["radial_divisions"] = 9
    result.summary["total_mass_kg"] = 0
    result.manifest["program"]["version"] = "changed"
    assert result.to_json() == before
    assert result.parameters["radial_divisions"] == 3


def test_pickle_and_copy_keep_every_figure(result):
    sweep = tirvanox.sweep(disk_type=[2, 5])  # the second ends in a run-time error
    for original in (result, *sweep):
        for restored in (pickle.loads(pickle.dumps(original)), copy.deepcopy(original)):
            assert restored.to_csv() == original.to_csv()
            assert restored.to_json() == original.to_json()
            assert (restored.error, restored.stopped, restored.run_number) == \
                   (original.error, original.stopped, original.run_number)
            assert restored.calibration == original.calibration
            for name in original.columns:
                assert getattr(restored, name).tobytes() == getattr(original, name).tobytes()
            if original.error is None:
                assert tirvanox.graph_png(restored) == tirvanox.graph_png(original)
    assert "END dzdiskcor" in sweep[1].error
    with pytest.raises(ValueError, match="run-time error"):
        tirvanox.graph_png(sweep[1])
    with pytest.raises(Exception):
        pickle.loads(pickle.dumps(result).replace(b"avx2", b"avx3").replace(b"x87", b"x88")[:-20])


def test_columns_and_their_meaning(result):
    assert result.columns[:2] == ("distance_ly", "distance_kpc")
    assert result.units["model_speed_kms"] == "km/s"
    assert result.distance_ly.tolist() == [1000.0 * i for i in range(1, 71)]
    # The components add in quadrature to the model speed, up to the star's own
    # mass and the roundings (4e-9 of v^2 at 1000 ly on this grid).
    squares = result.bulge_speed_kms * np.abs(result.bulge_speed_kms) + \
        result.disk_speed_kms * np.abs(result.disk_speed_kms)
    assert np.allclose(squares, result.model_speed_kms ** 2, rtol=1e-8, atol=0)
    assert result.speed_at_sun_kms == result.model_speed_kms[24]
    assert result.summary["total_mass_kg"] == pytest.approx(
        result.summary["bulge_mass_kg"] + result.summary["disk_mass_kg"], rel=1e-15)
    assert result.calibration[-1]["model_mass_kg"] == result.model_mass_kg
    assert result.manifest["program"]["version"] == tirvanox.__version__
    assert set(result.manifest) >= {"program", "parameters", "grid"}
    assert "RunResult(rows=70, speed_at_sun_kms=" in repr(result)


def test_point_mass_curve_is_keplers_about_the_mass_its_column_states(result):
    # Cross-checked with galpy's point-mass potential, in its natural units
    # with the distance unit 1 kpc and the speed unit 1 km/s (G M as the
    # amplitude, in kpc (km/s)^2).
    potential = pytest.importorskip("galpy.potential")
    import json
    import re
    meaning = {c["name"]: c["meaning"] for c in json.loads(result.to_json())["columns"]}["point_mass_speed_kms"]
    mass_kg = float(re.search(r"M = ([0-9.e+]+) kg", meaning).group(1))
    g_km3_per_kg_s2 = float(np.float32(6.67e-20))  # the model's single-precision G, as the rules say
    km_per_kpc = 3.0856775814913673e16
    kepler = potential.KeplerPotential(amp=g_km3_per_kg_s2 * mass_kg / km_per_kpc)
    galpy_kms = np.array([kepler.vcirc(r, 0.0) for r in result.distance_kpc])
    np.testing.assert_allclose(result.point_mass_speed_kms, galpy_kms, rtol=1e-10, atol=0)
    # Not the bulge and disk model's total mass, which is several times larger.
    assert result.summary["total_mass_kg"] > 2 * mass_kg
