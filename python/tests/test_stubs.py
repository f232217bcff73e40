"""The type stubs describe the extension as it is: every name, every
property of its classes, nothing more; help() of the package's calls shows
each parameter with its default."""
import ast
import inspect
import pathlib

import tirvanox
from tirvanox import _core


def stub_names():
    tree = ast.parse((pathlib.Path(_core.__file__).parent / "_core.pyi").read_text())
    top, classes = set(), {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            top.add(node.name)
            classes[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
        elif isinstance(node, ast.FunctionDef):
            top.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            top.add(node.target.id)
    return top, classes


def public(names):
    return {n for n in names if not n.startswith("__") or n == "__version__"}


def test_stubs_name_everything_the_extension_has():
    top, classes = stub_names()
    assert public(dir(_core)) == top - {"_Column"}
    for name in ("Parameter", "RunResult"):
        assert classes[name] == {n for n in dir(getattr(_core, name)) if not n.startswith("_")}, name


def test_run_shows_every_parameter_with_its_default():
    signature = inspect.signature(tirvanox.run)
    shown = {name: p.default for name, p in signature.parameters.items()}
    assert shown == {**{p.name: p.default for p in tirvanox.parameters()}, "threads": None}
    assert "must be whole number from 1 to 5" in tirvanox.run.__doc__
