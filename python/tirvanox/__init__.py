"""tirvanox: the rotation curve of a spiral galaxy, modelled exactly.

The model spreads the galaxy's mass over a spherical bulge and a flattened
disk and integrates their pull cell by cell; this package calls the same C++
computation the ``tirvanox`` program runs, so every number is the double the
program's batch command (``tirvanox run``) exports.

    >>> import tirvanox
    >>> result = tirvanox.run(radial_divisions=3)
    >>> result.model_speed_kms[:3]          # km/s at 1000, 2000, 3000 ly
    >>> result.to_csv()                      # the batch command's CSV, byte for byte

``parameters()`` lists the model's parameters with their defaults and entry
rules; ``run`` computes one model, ``sweep`` many, ``graph_png`` draws the
rotation graph screen, ``convergence`` says how far the model's grid is from
its continuum limit, ``fit`` fits the model's masses (and a dark halo) to a
measured rotation curve. The computing calls release the GIL, and Ctrl+C stops
them within a ring of the integration with KeyboardInterrupt.
"""
from __future__ import annotations

import inspect as _inspect
import os as _os
from typing import Mapping, Optional, Sequence, Tuple, Union

from . import _core
from ._core import (DEFAULT_CELL_BUDGET, DEFAULT_LEVELS, Convergence, Fit, Parameter, RunError, RunResult,
                    __version__, commit, parameter, parameters, slurm_shard)

__all__ = ["Convergence", "DEFAULT_CELL_BUDGET", "DEFAULT_LEVELS", "Fit", "Parameter", "RunError", "RunResult",
           "__version__", "commit", "convergence", "fit", "graph_png", "parameter", "parameters", "run",
           "slurm_shard", "sweep"]


def run(*, threads: Optional[int] = None, **parameters: float) -> RunResult:
    """Compute the model (the simulation of display 1) for the given parameters.

    Parameters are given by name (``tirvanox.parameters()`` lists them with
    their defaults); the others keep their defaults. A value is taken only if
    its entry rule stores it unchanged: a value the menu would clamp or cut to
    a whole number raises ValueError with the rule, e.g. ``disk_type=2.5`` ->
    "disk_type=2.5: must be whole number from 1 to 5", as ``tirvanox run``
    refuses it (``parameter(name).rule(value)`` gives the value the menu would
    store). An unknown name raises TypeError.

    threads: computing threads of the integration, 1 to 256 as the command
    line's --threads (None: all cores). The result is the same, bit for bit,
    with any number.

    Returns an immutable RunResult: the 70 rows as NumPy arrays, the summary,
    the calibration passes and the manifest. Raises RunError when the run ends
    in a run-time error of the model, and KeyboardInterrupt on Ctrl+C (the run
    stops within a ring; nothing goes on computing).
    """
    return _core._run(parameters, threads)


def sweep(*, shard: Union[None, str, Tuple[int, int]] = None, jobs: Optional[int] = None,
          threads: Optional[int] = None, **axes: Union[float, Sequence[float], str]) -> list[RunResult]:
    """Run the model over every combination of the given parameter values.

    Each keyword names a parameter and gives its values: a sequence of
    numbers, one number, or the command line's text "FROM:TO:COUNT" (COUNT
    evenly spaced values, the ends exactly as given). The runs are the
    product of all axes, the first axis varying slowest, numbered from 1 in
    the order of ``tirvanox run --sweep`` with the same axes in the same
    order. Every value is checked as run() checks it, before any run starts.

    shard: "I/N" or (I, N): only the runs whose number minus one leaves I
    when divided by N, as ``--shard I/N`` takes them (``slurm_shard()`` gives
    a job-array task's shard). jobs: runs at once (None: one per core).
    threads: computing threads of each run (None: the cores shared out
    between the jobs, as the command line shares them).

    Returns the RunResult of each run taken, in run order, with its
    ``run_number``. A run that ends in a run-time error is kept with its
    ``error`` set, and the others go on. Ctrl+C stops every run within a ring
    and raises KeyboardInterrupt.
    """
    return _core._sweep(axes, shard, jobs, threads)


def graph_png(result: Union[RunResult, Fit], path: Union[None, str, "_os.PathLike[str]"] = None,
              *, threads: Optional[int] = None) -> bytes:
    """The rotation graph screen of a completed run as PNG bytes, exactly the
    headless snapshot of that screen (and the batch command's ``--png``); of
    a Fit, with the measured points and the fitted total drawn on it as
    ``tirvanox run --data FILE --fit --png`` draws them.

    The graph is drawn by running the model again for the result's
    parameters (the same parameters give the same run, bit for bit). With a
    path, the bytes are also written there. Raises ValueError for a run that
    did not complete.
    """
    if isinstance(result, Fit):
        data = _core._fit_graph_png(result, threads)
    else:
        data = _core._graph_png(result, threads)
    if path is not None:
        with open(path, "wb") as file:
            file.write(data)
    return data


def convergence(*, levels: int = DEFAULT_LEVELS, cell_budget: float = DEFAULT_CELL_BUDGET,
                one_at_a_time: bool = True, threads: Optional[int] = None, **parameters: float) -> Convergence:
    """How far the model's curve is from its continuum limit: the run on the
    chosen grid (the parameters, checked as run() checks them) and on
    ``levels - 1`` refinements, each with radial and vertical divisions
    doubled and the angle step halved, each calibrated as the run itself is.
    Per distance: every level's speed, the observed order of convergence, the
    Richardson-extrapolated speed and error bars, for the model curve and for
    its bulge and disk parts.

    levels: 1 to 8, the chosen grid included. cell_budget: cells of all runs
    together; a refinement that would pass it is not run, and ``stopped``
    says so. one_at_a_time: also refine each direction alone once, to tell
    which matters most (``directions``), and, with 3 or 4 levels, the angle
    step alone further (``angle_levels``) for the checked bars
    (``*_extrapolated_checked_error_kms``, ``*_chosen_checked_error_kms``).
    threads: computing threads (None: all cores).

    Raises RunError when the chosen grid's own run fails, KeyboardInterrupt
    on Ctrl+C (the refinement stops within a ring).
    """
    return _core._convergence(parameters, levels, cell_budget, one_at_a_time, threads)


def fit(data: Union[str, "_os.PathLike[str]", Mapping[str, Sequence[float]]], *, halo: Optional[str] = None,
        name: str = "arrays", threads: Optional[int] = None, **parameters: float) -> Fit:
    """Run the model and fit it to a measured rotation curve, as
    ``tirvanox run --data FILE --fit [--halo KIND]`` does.

    data: a file the command line's --data reads (the database layout
    ``*_rotmod.dat``, or a plain table with a ``# units: kpc km/s`` line), or
    a mapping of arrays: radius_kpc, speed_kms, error_kms, and optionally the
    database layout's gas_kms (with disk_kms, bulge_kms), read through the
    same reader and its checks (name: the curve's name then).

    The bulge and disk mass scale factors are fitted (closed form, weighted
    least squares, non-negative), with the curve's gas added to v^2 where it
    has one; halo ("nfw", "isothermal" or "burkert") adds a dark halo in
    quadrature, fitted with the factors by nonlinear least squares. The other
    keywords are model parameters, checked as run() checks them.

    Returns an immutable Fit: the values with their errors, chi^2 and the
    residuals, the fitted curves, the run, and the command's CSV and JSON.
    Raises OSError (FileNotFoundError, PermissionError, IsADirectoryError)
    for a file that cannot be opened or read, ValueError for a curve the
    reader refuses (with its file and line, or the index of the point in the
    arrays) or one with too few points inside the model, RunError when the
    model's run fails, KeyboardInterrupt on Ctrl+C.
    """
    return _core._fit(data, halo, name, parameters, threads)


def _keyword_signature(function, leading, return_annotation) -> None:
    """A signature with every model parameter and its default, for help()."""
    keyword = _inspect.Parameter.KEYWORD_ONLY
    listed = list(leading)
    listed += [_inspect.Parameter(p.name, keyword, default=p.default, annotation=float) for p in parameters()]
    listed.append(_inspect.Parameter("threads", keyword, default=None, annotation=Optional[int]))
    function.__signature__ = _inspect.Signature(listed, return_annotation=return_annotation)


_keyword_signature(run, [], RunResult)
_keyword_signature(fit, [
    _inspect.Parameter("data", _inspect.Parameter.POSITIONAL_OR_KEYWORD),
    _inspect.Parameter("halo", _inspect.Parameter.KEYWORD_ONLY, default=None, annotation=Optional[str]),
    _inspect.Parameter("name", _inspect.Parameter.KEYWORD_ONLY, default="arrays", annotation=str),
], Fit)
_keyword_signature(convergence, [
    _inspect.Parameter("levels", _inspect.Parameter.KEYWORD_ONLY, default=DEFAULT_LEVELS, annotation=int),
    _inspect.Parameter("cell_budget", _inspect.Parameter.KEYWORD_ONLY, default=DEFAULT_CELL_BUDGET,
                       annotation=float),
    _inspect.Parameter("one_at_a_time", _inspect.Parameter.KEYWORD_ONLY, default=True, annotation=bool),
], Convergence)
