"""Shared helpers of the module's tests: where the built program and the
source tree are (CTest passes them in the environment)."""
import os
import pathlib

import pytest


def _path_from_env(name):
    value = os.environ.get(name)
    if not value:
        pytest.skip(f"{name} is not set: run the Python tests through CTest")
    return pathlib.Path(value)


@pytest.fixture(scope="session")
def program():
    """The tirvanox executable of the same build."""
    return _path_from_env("TIRVANOX_BIN")


@pytest.fixture(scope="session")
def source_dir():
    return _path_from_env("TIRVANOX_SOURCE_DIR")


@pytest.fixture(scope="session")
def build_dir():
    return _path_from_env("TIRVANOX_BUILD_DIR")
