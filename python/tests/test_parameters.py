"""The parameter table as Python sees it, and the entry rules' refusals."""
import math
import subprocess

import pytest

import tirvanox

NAMES = ["radial_divisions", "vertical_divisions", "angle_step_deg", "bulge_radius_ly",
         "galaxy_radius_ly", "disk_thickness_ly", "disk_shape", "sun_speed_kms",
         "disk_type", "disk_density_correction", "calibration_mode"]


def test_rows_in_menu_order_with_defaults_their_rules_accept():
    rows = tirvanox.parameters()
    assert [p.name for p in rows] == NAMES
    assert [p.number for p in rows] == list(range(1, 12))
    for p in rows:
        assert p.check(p.default) == p.default
        assert tirvanox.parameter(p.name) is p
        assert tirvanox.parameter(p.number) is p
        assert p.label.startswith(f"{p.number} = ")
    assert tirvanox.parameter("disk_shape").default == pytest.approx(0.1, rel=1e-7)
    assert tirvanox.parameter("bulge_radius_ly").unit == "ly"


@pytest.mark.parametrize("name, value, rule", [
    ("radial_divisions", 1, "at least 2"),
    ("angle_step_deg", 2.999, "at least 3"),
    ("galaxy_radius_ly", 70000.5, "at most 70000"),
    ("disk_thickness_ly", 999, "from 1000 to 10000"),
    ("disk_thickness_ly", 10001, "from 1000 to 10000"),
    ("disk_shape", -0.1, "from 0 to 1"),
    ("disk_type", 2.5, "whole number from 1 to 5"),
    ("disk_type", 0, "whole number from 1 to 5"),
    ("calibration_mode", 0.5, "whole number"),
    ("sun_speed_kms", math.nan, "not a finite number"),
    ("bulge_radius_ly", math.inf, "not a finite number"),
])
def test_a_value_its_rule_would_change_is_refused_with_the_rule(name, value, rule):
    with pytest.raises(ValueError) as refused:
        tirvanox.parameter(name).check(value)
    assert str(refused.value).startswith(f"{name}=")
    assert str(refused.value).endswith(rule)


def test_rule_stores_as_the_menu_does():
    # The menu clamps to the bound, and a whole-number rule drops the fraction.
    assert tirvanox.parameter("radial_divisions").rule(1) == 2
    assert tirvanox.parameter("disk_type").rule(7.9) == 5
    assert tirvanox.parameter("disk_type").rule(3.9) == 3
    assert tirvanox.parameter("disk_thickness_ly").check(10000) == 10000


# A value its rule would change, through both front doors: the module and the
# command line refuse it with the same text, and the command line's --clamp
# stores what the rule gives, the run of that value given as it is.
@pytest.mark.parametrize("name, text, stored", [
    ("radial_divisions", "1", "2"),
    ("angle_step_deg", "2.5", "3"),
    ("bulge_radius_ly", "1999.5", "2000"),
    ("galaxy_radius_ly", "8e4", "70000"),
    ("disk_thickness_ly", "500", "1000"),
    ("disk_shape", "1.5", "1"),
    ("sun_speed_kms", "-250", "100"),
    ("disk_type", "3.7", "3"),
    ("disk_density_correction", "-0.25", "0"),
    ("calibration_mode", "1.5", "1"),
])
def test_both_front_doors_agree_on_a_value_the_rule_would_change(program, tmp_path, name, text, stored):
    def command(*args):
        return subprocess.run([str(program), "run", "--quiet", *args], capture_output=True, text=True, cwd=tmp_path)

    value = float(text)
    with pytest.raises(ValueError) as refused_run:
        tirvanox.run(**{name: value})
    with pytest.raises(ValueError) as refused_sweep:
        tirvanox.sweep(**{name: [value]})
    shortest = repr(value).removesuffix(".0")
    refusal = f"{name}={shortest}: must be {tirvanox.parameter(name).rule_text}"
    assert str(refused_run.value) == refusal
    assert str(refused_sweep.value) == refusal
    hint = f" (--clamp stores {stored} as the menu does)"

    done = command("--set", f"{name}={text}")
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"tirvanox: {refusal}{hint}\n"
    done = command("--sweep", f"{name}={text}:{text}:1", "--output-dir", "out")
    assert (done.returncode, done.stderr) == (2, f"tirvanox: --sweep {name}={text}:{text}:1: {refusal}{hint}\n")
    assert not (tmp_path / "out").exists()

    done = command("--clamp", "--set", f"{name}={text}")
    assert done.returncode == 0, done.stderr
    rule = tirvanox.parameter(name).rule(value)
    assert repr(rule).removesuffix(".0") == stored
    assert done.stdout == tirvanox.run(**{name: rule}).to_csv()


@pytest.mark.parametrize("key", ["Disk_type", "12", 0, "3.0", ""])
def test_unknown_parameter(key):
    with pytest.raises(KeyError):
        tirvanox.parameter(key)
