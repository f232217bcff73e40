"""cmake --install puts the program, the package and its stubs under the
prefix, and the installed package imports from there alone."""
import os
import subprocess
import sys


def test_installed_package_imports_and_carries_its_stubs(build_dir, tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(build_dir), "--prefix", str(prefix)],
                   check=True, capture_output=True)
    package = prefix / os.environ["TIRVANOX_PYTHON_INSTALL_DIR"] / "tirvanox"
    for name in ("__init__.py", "_core.pyi", "py.typed"):
        assert (package / name).is_file(), name
    assert (prefix / "bin" / "tirvanox").is_file()

    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(package.parent)
    shown = subprocess.run(
        [sys.executable, "-c",
         "import tirvanox; print(tirvanox.__file__); print(tirvanox.parameter('disk_type').default)"],
        cwd=tmp_path, env=env, check=True, capture_output=True, text=True).stdout.split()
    assert shown == [str(package / "__init__.py"), "2.0"]
